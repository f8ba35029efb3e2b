// seed-pet-doctor puts the pet-doctor consultation scenario, its script
// package and its SOP into the back end's database. It is run by an operator
// from the back end's source tree: the configuration comes from ./configs
// and APP_* variables, the knowledge files from ../docs.
//
// Exit statuses: 0 on success or when the usage listing or the version was
// asked for, 1 on any failure after the options were parsed, 2 on an option
// error, 4 when the connection was lost while COMMIT ran and the run could
// not find out whether the server committed.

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

// The run's COMMIT went unanswered and the outcome could not be found.
constexpr int kExitOutcomeUnknown = 4;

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
  // The command takes no word of its own. A stray one would stop the
  // parser and leave the options after it unread ("seed-pet-doctor apply
  // -plan reviewed.json" would seed without the plan), so it is refused
  // before anything is read or connected.
  if (!flags.Args().empty()) {
    fmt::print(stderr, "unexpected argument: {}\n{}", flags.Args().front(), flags.Usage());
    return 2;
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
  seeding::SeedCheck check;
  if (savedPlan)
    check = seeding::SavedPlanCheck(*savedPlan, cfg.Database.Name, options.files, refused);
  std::optional<seeding::PendingCommit> pending;
  auto seeded = seeding::seed(conn, options.files, check, &pending);
  if (!seeded && pending) {
    // COMMIT went out and its answer did not come back: the server may
    // have committed. Never report "nothing kept" without looking. The
    // lock went with the lost connection.
    lock->Abandon();
    auto outcome = seeding::LookForCommit(*db, *pending);
    if (!outcome) {
      log->Error("seeding outcome unknown",
                 {logger::String("error",
                                 "the connection was lost while COMMIT ran, and whether the "
                                 "server committed the run cannot be told (" +
                                     outcome.error().Text() +
                                     "); run pet-knowledge plan: nothing to change means the "
                                     "run was committed"),
                  logger::NamedError("commit_error", seeded.error())});
      return kExitOutcomeUnknown;
    }
    if (*outcome == seeding::CommitOutcome::kCommitted) {
      log->Warn("the connection was lost while COMMIT ran; the server committed the run",
                {logger::Error(seeded.error())});
      log->Info("pet doctor scenario is ready");
      return 0;
    }
    seeded = errors::Wrap(seeded.error(),
                          "the server did not commit the run; nothing of this run was kept");
  }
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
