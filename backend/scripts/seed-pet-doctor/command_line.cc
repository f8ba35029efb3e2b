#include "scripts/seed-pet-doctor/command_line.h"

#include <string_view>

#include "internal/config/config.h"

namespace petdoctor {

void DefineOptions(cli::FlagSet& flags, Options& options) {
  flags.StringVar(&options.configDir, "config-dir", "configs", "configuration directory");
  flags.StringVar(&options.environment, "env", "", "runtime environment");
  knowledge::DefineKnowledgeOptions(flags, options.files);
  flags.BoolVar(&options.version, "version", "print the version and exit");
}

std::vector<cli::Item> ConfigurationEnvironment(bool all) {
  std::vector<cli::Item> items = {
      {"APP_ENV",
       "The environment when -env is not given: development (the default; also dev and "
       "local), test, prod (also production), or another name, which runs on config.yml "
       "alone with a warning. test and prod read config.test.yml or config.prod.yml on top "
       "of config.yml, and must have it."},
      {"APP_DATABASE_HOST, APP_DATABASE_PORT", "The database server (default 127.0.0.1 and 3306)."},
      {"APP_DATABASE_NAME, APP_DATABASE_USER", "The database and the account."},
      {"APP_DATABASE_PASSWORD",
       "The account's password; required in production. Never put it in configs/."},
      {"APP_DATABASE_TLS_CA",
       "A PEM file of the authorities that sign the server's certificate: TLS is then "
       "required and the certificate verified."},
      {"APP_DATABASE_CONNECT_WAIT",
       "How long to retry the first connection while the server is still starting, as a "
       "duration (30s, 2m); default 0, a single attempt."},
      {"APP_AUTH_JWT_SECRET", "The back end's token secret, at least 16 bytes."},
  };
  if (!all) return items;
  // An item may name several variables: "APP_DATABASE_HOST, APP_DATABASE_PORT".
  auto described = [&](std::string_view env) {
    for (const cli::Item& item : items) {
      for (std::string_view names = item.name;;) {
        const size_t comma = names.find(", ");
        if (names.substr(0, comma) == env) return true;
        if (comma == std::string_view::npos) break;
        names.remove_prefix(comma + 2);
      }
    }
    return false;
  };
  std::vector<cli::Item> rest;
  for (const config::SettingName& s : config::Settings()) {
    if (described(s.Env)) continue;
    std::string text = "Sets " + std::string(s.Key);
    if (!s.Default.empty()) text += " (default " + std::string(s.Default) + ")";
    rest.push_back({std::string(s.Env), text + "."});
  }
  items.insert(items.end(), rest.begin(), rest.end());
  items.push_back(
      {"NO_COLOR", "Set to any text but the empty one: log lines without colour codes."});
  return items;
}

std::vector<cli::ValueHint> CommonHints() {
  std::vector<cli::ValueHint> hints = {
      {"config-dir", cli::ValueKind::kDirectory, {}},
      {"env", cli::ValueKind::kWord, {"development", "test", "prod"}},
  };
  for (const knowledge::KnowledgeOption& o : knowledge::kKnowledgeOptions) {
    hints.push_back({std::string(o.name), cli::ValueKind::kFile, {}});
  }
  return hints;
}

cli::Manual SeedManual() {
  cli::FlagSet flags("seed-pet-doctor");
  Options options;
  DefineOptions(flags, options);

  cli::Manual m;
  m.command.name = "seed-pet-doctor";
  m.command.summary = "seed the pet-doctor consultation scenario into the back end's database";
  m.command.synopsis = "[options]";
  m.command.description = {
      "seed-pet-doctor brings the database of the conversation back end up to date and puts "
      "one complete, ready-to-use scenario into it: the pet-doctor consultation, with its input "
      "fields, rules, schemas, SOP graph and the script package built from the eight knowledge "
      "files.",
      "It reads the configuration from config.yml in the configuration directory (and "
      "config.test.yml or config.prod.yml for those environments) and the APP_* variables, "
      "synchronises the schema, then seeds everything in one transaction: a run stores all of "
      "it or nothing, and every run can be repeated. Runs against one database never overlap: "
      "a run waits up to 30 seconds for another to end.",
      "The default tenant (slug default) and its active administrator must exist; the back "
      "end's own set-up makes them. Log lines go to standard output: JSON lines in production, "
      "console lines otherwise. The first line gives the version.",
      "Parsing stops at the first argument that is not an option; what follows is ignored, "
      "with a warning in the log.",
  };
  m.command.options = flags.Options();
  m.exitStatuses = {
      {"0", "The scenario is seeded, or -h or -version was given."},
      {"1", "Any failure after the options were parsed; nothing of the run is stored."},
      {"2", "An option error."},
  };
  m.environment = ConfigurationEnvironment(true);
  m.files = {
      {"configs/config.yml",
       "The base configuration, relative to the working directory "
       "(see -config-dir); it must exist."},
      {"configs/config.test.yml, configs/config.prod.yml",
       "The profiles of the test and prod environments."},
      {"../docs/", "The eight knowledge files (see their options)."},
      {"/usr/share/seed-pet-doctor/",
       "The sample configuration (backend/configs/) and the knowledge files (docs/), laid out "
       "so that the command runs with its defaults from backend/."},
  };
  m.examples = {
      {"cd backend\nAPP_DATABASE_PASSWORD=... APP_AUTH_JWT_SECRET=... seed-pet-doctor -env prod",
       "Seed the production database from the back end's tree:"},
      {"APP_DATABASE_CONNECT_WAIT=60s seed-pet-doctor -env prod",
       "Started together with the database server, wait up to a minute for it:"},
      {"pet-knowledge plan -env prod", "See first what a run would change:"},
  };
  m.hints = CommonHints();
  m.seeAlso = {"pet-knowledge(1)"};
  return m;
}

}  // namespace petdoctor
