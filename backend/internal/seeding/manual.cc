/*
 * Builds the lists that a command's manual and its completion are made from, afresh on each call
 * and with no shared state. The most used variables are worded by hand, so their texts and
 * defaults must be kept in step with the configuration by hand. The other settings come from
 * config::Settings() and the file options from knowledge::kKnowledgeOptions, so an entry added to
 * either table appears here by itself.
 */
#include "internal/seeding/manual.h"

#include <string_view>

#include "internal/config/config.h"
#include "internal/knowledge/files.h"

namespace seeding {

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
      {"APP_SEED_KNOWLEDGE_DIR",
       "The folder of the eight knowledge files under their usual names (seed.knowledge_dir), "
       "for the files not named by their option when -docs is not given; otherwise ../docs "
       "under the working directory."},
      {"APP_AUTH_JWT_SECRET",
       "The back end's token secret, at least 16 bytes; seed-pet-doctor requires it, "
       "pet-knowledge plan and status do not read it."},
  };
  if (!all) return items;
  // An item may name several variables: "APP_DATABASE_HOST, APP_DATABASE_PORT".
  auto described = [&](std::string_view env) {
    for (const cli::Item& item : items) {
      // Walks the names of one item as a view, copying nothing: for "APP_DATABASE_HOST,
      // APP_DATABASE_PORT" the comma is at 17, so 17 characters are compared, 19 dropped, and the
      // second name compared next.
      for (std::string_view names = item.name;;) {
        const size_t comma = names.find(", ");
        if (names.substr(0, comma) == env) return true;
        // The last or only name has been compared by now, since substr with npos takes the whole
        // remainder; going on would add 2 to npos and wrap around.
        if (comma == std::string_view::npos) break;
        names.remove_prefix(comma + 2);
      }
    }
    return false;
  };
  // Kept apart from items while looping, so that described searches the hand-written entries only.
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

}  // namespace seeding
