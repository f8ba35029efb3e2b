// seed-pet-doctor puts the pet-doctor consultation scenario, its script
// package and its SOP into the back end's database. It is run by an operator
// from the back end's source tree: the configuration comes from ./configs
// and APP_* variables, the knowledge files from ../docs.
//
// Exit statuses: 0 on success or when the usage listing or the version was
// asked for, 1 on any failure after the options were parsed, 2 on an option
// error.

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "internal/cli/flags.h"
#include "internal/config/config.h"
#include "internal/database/database.h"
#include "internal/database/migrate.h"
#include "internal/knowledge/files.h"
#include "internal/logger/logger.h"
#include "internal/seeding/saved_plan.h"
#include "internal/seeding/seed.h"
#include "internal/seeding/startup.h"
#include "internal/version/version.h"
#include "scripts/seed-pet-doctor/command_line.h"

namespace petdoctor {
namespace {

// Flushes the logger when the run returns normally. Fatal log lines flush
// and end the process themselves, so they never reach this.
class FlushOnReturn {
 public:
  explicit FlushOnReturn(const logger::Logger& log) : log_(log) {}
  FlushOnReturn(const FlushOnReturn&) = delete;
  FlushOnReturn& operator=(const FlushOnReturn&) = delete;
  ~FlushOnReturn() {
    // A terminal may refuse to sync; nothing is lost that was not already
    // written.
    (void)log_.Flush();
  }

 private:
  const logger::Logger& log_;
};

// Runs the command and returns its exit status. Until the logger exists,
// failures are plain lines on standard error.
int run(int argc, const char* const* argv) {
  cli::FlagSet flags(argc > 0 ? argv[0] : "seed-pet-doctor");
  Options options;
  DefineOptions(flags, options);

  auto parsed = flags.Parse(cli::ArgsOf(argc, argv));
  if (!parsed) {
    fmt::print(stderr, "{}\n{}", parsed.error().Text(), flags.Usage());
    return 2;
  }
  if (*parsed == cli::ParseOutcome::kHelp) {
    fmt::print(stderr, "{}", flags.Usage());
    return 0;
  }
  if (options.version) {
    fmt::print("seed-pet-doctor {}\n", version::Text());
    return 0;
  }

  auto loaded = config::Load(
      {.Environment = options.environment, .ConfigDir = options.configDir, .ConfigFile = ""});
  if (!loaded) {
    fmt::print(stderr, "load configuration: {}\n", loaded.error().Text());
    return 1;
  }
  const config::Config& cfg = *loaded;

  auto log = logger::New(cfg.App.Env, cfg.App.Name + "-seed");
  if (!log) {
    fmt::print(stderr, "create logger: {}\n", log.error().Text());
    return 1;
  }
  FlushOnReturn flushOnReturn(*log);
  // The logs of a deployment say which build ran.
  log->Info("seed-pet-doctor starting", {logger::String("version", version::Text())});
  // Options after a stray word are not read: say so, or "seed-pet-doctor
  // now -env prod" would run in development without a word.
  if (!flags.Args().empty()) {
    std::string ignored;
    for (const std::string& arg : flags.Args()) ignored += (ignored.empty() ? "" : " ") + arg;
    log->Warn("ignoring arguments after the options", {logger::String("arguments", ignored)});
  }
  seeding::warnUnprofiledEnvironment(cfg, *log);

  // A saved plan is read before anything is touched: a file that is not
  // one ends the run here.
  std::optional<seeding::SavedPlan> savedPlan;
  if (!options.planFile.empty()) {
    auto read = seeding::ReadSavedPlan(options.planFile);
    if (!read) log->Fatal("apply saved plan", {logger::Error(read.error())});
    savedPlan = std::move(*read);
  }

  // From here on failures are fatal log lines: the logger writes and flushes
  // the entry and ends the process with status 1.
  auto db = seeding::openDatabase(cfg.Database, *log);
  if (!db)
    log->Fatal("connect database", {logger::Error(seeding::explainNodeNotReady(db.error()))});
  db->SetRowsPerStatement(cfg.Seed.RowsPerStatement);

  // One run at a time per database, from before the schema is touched until
  // the seeding transaction has ended. A run that dies leaves the lock to
  // the server, which frees it with the connection.
  auto lock = seeding::acquireSeedingLock(*db, cfg.Database.Name, *log);
  if (!lock) {
    log->Fatal("acquire seeding lock",
               {logger::Error(seeding::explainClusterFailure(*db, lock.error()))});
  }

  // Everything from here runs on the lock's own connection: the run never
  // needs a second one, whatever the pool's limit (and the lock's session
  // is never idle for long while the run works).
  database::Conn& conn = lock->Connection();

  // Schema changes take effect statement by statement, outside any
  // transaction; a later run continues where a failed one stopped. Each
  // waits for its table only as long as the configuration allows.
  const database::SchemaLockWait lockWait{
      std::chrono::duration_cast<std::chrono::seconds>(cfg.Database.DDLLockWaitTimeout),
      std::chrono::duration_cast<std::chrono::milliseconds>(cfg.Database.DDLLockWaitTotal)};
  if (auto migrated = database::AutoMigrate(conn, lockWait); !migrated) {
    log->Fatal("synchronize database schema",
               {logger::Error(seeding::explainClusterFailure(*db, migrated.error()))});
  }

  // With a saved plan, the run first makes sure it starts from what the
  // plan was made from (reading the knowledge files once, and building
  // from the bytes it compared); a refusal is its own fatal line.
  bool refused = false;
  std::optional<seeding::KnowledgeSnapshot> knowledgeRead;  // the files read once
  seeding::SeedCheck check;
  if (savedPlan)
    check = seeding::SavedPlanCheck(*savedPlan, cfg.Database.Name, options.files, refused,
                                    knowledgeRead);
  auto seeded = seeding::seed(conn, options.files, check);
  knowledgeRead.reset();  // before any way out: a fatal line does not unwind
  if (!seeded) {
    log->Fatal(refused ? "apply saved plan" : "seed pet doctor scenario",
               {logger::Error(seeding::explainClusterFailure(*db, seeded.error()))});
  }
  // The seeding is committed; a lock that cannot be released is freed when
  // the process ends its connection.
  (void)lock->Release();
  log->Info("pet doctor scenario is ready");
  return 0;
}

}  // namespace
}  // namespace petdoctor

int main(int argc, char** argv) { return petdoctor::run(argc, argv); }
