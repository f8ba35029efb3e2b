/*
 * Defines the options of the seed-pet-doctor command and builds the manual that describes them.
 * DefineOptions is the single place where flags are bound to an Options value, and SeedManual
 * calls it on a local flag set, so the manual's option list follows the definitions without a
 * second copy. The remaining sections are prose written here or shared entries from the seeding
 * namespace. That prose states behaviour such as exit statuses and search order, so a change to
 * the behaviour needs a matching edit here.
 */
#include "scripts/seed-pet-doctor/command_line.h"

#include <string_view>

#include "internal/seeding/manual.h"

namespace petdoctor {

// Registers each flag with the address of a field in options, so options must outlive any parsing
// done through flags.
void DefineOptions(cli::FlagSet& flags, Options& options) {
  // The fallback depends on the working directory, so the help text spells it out instead of
  // registering one fixed path as the default.
  flags.StringVar(&options.configDir, "config-dir", "",
                  "configuration directory (default: configs when the working directory has "
                  "one, else /etc/seed-pet-doctor)");
  flags.StringVar(&options.environment, "env", "", "runtime environment");
  // These two calls add flags whose names are not spelled out here; a new flag in this function
  // must not reuse one of them.
  knowledge::DefineKnowledgeOptions(flags, options.files);
  knowledge::DefineDocsOption(flags, options.docsDir);
  flags.StringVar(&options.planFile, "plan", "",
                  "apply only this plan saved by pet-knowledge plan -out; refused when anything "
                  "it was made from changed");
  flags.BoolVar(&options.version, "version", "print the version and exit");
}

// Nothing is parsed here: options exists only to give DefineOptions fields to bind.
cli::Manual SeedManual() {
  cli::FlagSet flags("seed-pet-doctor");
  Options options;
  DefineOptions(flags, options);

  cli::Manual m;
  m.command.name = "seed-pet-doctor";
  m.command.summary = "seed the pet-doctor consultation scenario into the back end's database";
  m.command.synopsis = "[options]";
  // Each comma ends a paragraph, while adjacent literals join into one string. Dropping a comma
  // between paragraphs would still compile and silently merge them, and each continued literal
  // needs its trailing space to keep words apart.
  m.command.description = {
      "seed-pet-doctor brings the database of the conversation back end up to date and puts "
      "one complete, ready-to-use scenario into it: the pet-doctor consultation, with its input "
      "fields, rules, schemas, SOP graph and the script package built from the eight knowledge "
      "files.",
      "It reads the configuration from config.yml in the configuration directory (and "
      "config.test.yml or config.prod.yml for those environments) and the APP_* variables, "
      "the knowledge files from -docs, seed.knowledge_dir or ../docs, "
      "synchronises the schema, then seeds everything in one transaction: a run stores all of "
      "it or nothing, and every run can be repeated. Runs against one database never overlap: "
      "a run waits up to 30 seconds for another to end.",
      "The configuration directory is -config-dir; without it, configs under the working "
      "directory when there is one (the back end's tree), else /etc/seed-pet-doctor (the "
      "installed tool). The knowledge files not named by their own option are read from the "
      "folder -docs names, else from the setting seed.knowledge_dir (APP_SEED_KNOWLEDGE_DIR), "
      "else from ../docs under the working directory.",
      "The default tenant (slug default) and its active administrator must exist; the back "
      "end's own set-up makes them (for a trial database, "
      "/usr/share/doc/seed-pet-doctor/examples/demo-owner.sql). Log lines go to standard "
      "output: JSON lines in production, console lines otherwise. The first line gives the "
      "version; the last, \"pet doctor scenario is ready\", says what the run changed "
      "(changes, in the words of pet-knowledge plan, and schema_statements).",
      "When the connection is lost while COMMIT runs, the run reconnects and looks for the "
      "audit row its transaction wrote: found, the run was committed (exit status 0, with a "
      "warning); missing, nothing of it was kept (exit status 1). When it cannot look (the "
      "server does not answer), it says that the outcome is unknown and exits 4.",
      "The command takes options only: an argument that is not an option (and anything after "
      "a lone --) is an option error, before any file is read or the database is reached.",
      "With -plan FILE the run applies a plan that pet-knowledge plan -out FILE saved, and only "
      "that plan: inside its transaction, before its first write, it compares the database's "
      "name, the default tenant and its administrator, the tool's version, the knowledge files' "
      "bytes and the stored rows the plan read with what it now finds. When anything differs it "
      "stops with the fatal line \"apply saved plan\" saying what changed, writes nothing and "
      "exits 1.",
  };
  // Must come after DefineOptions, which fills the flag set.
  m.command.options = flags.Options();
  // Statuses 1 and 4 make different promises: 1 says nothing was stored, 4 says nobody knows. For
  // a connection lost during COMMIT, finding the audit row gives 0, finding it missing gives 1,
  // and being unable to look gives 4.
  m.exitStatuses = {
      {"0", "The scenario is seeded, or -h or -version was given."},
      {"1",
       "Any failure after the options were parsed, a saved plan refused included; nothing of "
       "the run is stored."},
      {"2", "An option error, an argument that is not an option included."},
      {"4",
       "The connection was lost while COMMIT ran, and the run could not find out whether the "
       "server committed it (the log line \"seeding outcome unknown\" says why). Run "
       "pet-knowledge plan: nothing to change means the run was committed, and running again "
       "is safe either way."},
  };
  m.environment = seeding::ConfigurationEnvironment(true);
  // Relative entries are resolved against the working directory, not against the configuration
  // directory.
  m.files = {
      {"/etc/seed-pet-doctor/config.yml",
       "The installed configuration, read when -config-dir is not given and the working "
       "directory has no configs; it must exist. Secrets stay empty there."},
      {"/etc/seed-pet-doctor/config.test.yml, /etc/seed-pet-doctor/config.prod.yml",
       "The profiles of the test and prod environments."},
      {"configs/config.yml",
       "The base configuration of the back end's tree, relative to the working directory."},
      {"/usr/share/seed-pet-doctor/docs/",
       "The eight knowledge files the package ships (seed.knowledge_dir of the installed "
       "configuration)."},
      {"../docs/", "The eight knowledge files of the back end's tree."},
      {"/usr/share/doc/seed-pet-doctor/examples/demo-owner.sql",
       "The default tenant and an administrator who cannot log in, for a trial database."},
  };
  // Each entry holds the command first and its caption second, with \n separating commands that
  // run in sequence. In the second example, cd backend comes first so that configs means
  // backend/configs and ../docs means the folder beside backend.
  m.examples = {
      {"APP_DATABASE_PASSWORD=... APP_AUTH_JWT_SECRET=... seed-pet-doctor -env prod",
       "Seed the production database with the configuration in /etc/seed-pet-doctor:"},
      {"cd backend\nseed-pet-doctor -docs ../docs",
       "From the back end's tree, with its configs and knowledge files:"},
      {"APP_DATABASE_CONNECT_WAIT=60s seed-pet-doctor -env prod",
       "Started together with the database server, wait up to a minute for it:"},
      {"pet-knowledge plan -env prod", "See first what a run would change:"},
      {"pet-knowledge plan -env prod -out reviewed.json\nseed-pet-doctor -env prod -plan "
       "reviewed.json",
       "Save the plan, review it, then apply exactly that plan:"},
  };
  // Assign the shared hints before appending; doing it afterwards would discard the two entries
  // added below.
  m.hints = seeding::CommonHints();
  // Hints refer to a flag by its name without the dash, so renaming -plan in DefineOptions means
  // changing this string too.
  m.hints.push_back({"plan", cli::ValueKind::kFile, {}});
  m.hints.push_back({"docs", cli::ValueKind::kDirectory, {}});
  m.seeAlso = {"pet-knowledge(1)"};
  return m;
}

}  // namespace petdoctor
