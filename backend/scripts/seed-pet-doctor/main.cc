// seed-pet-doctor puts the pet-doctor consultation scenario, its script
// package and its SOP into the back end's database. It is run by an operator
// from the back end's source tree (the configuration from ./configs, the
// knowledge files from ../docs) or, installed, from anywhere (the
// configuration from /etc/seed-pet-doctor, the knowledge files from -docs
// or seed.knowledge_dir); APP_* variables override the files.
//
// Exit statuses: 0 on success or when the usage listing or the version was
// asked for, 1 on any failure after the options were parsed, 2 on an option
// error, 4 when the connection was lost while COMMIT ran and the run could
// not find out whether the server committed.

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/cli/flags.h"
#include "internal/config/config.h"
#include "internal/database/database.h"
#include "internal/database/migrate.h"
#include "internal/knowledge/files.h"
#include "internal/logger/logger.h"
#include "internal/model/table.h"
#include "internal/seeding/desired.h"
#include "internal/seeding/planned_run.h"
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

// The schema statements this connection's session has run so far, as the
// server counts them (both MySQL and MariaDB keep these per session).
errors::Result<int64_t> schemaStatements(database::Session& session) {
  auto rows = session.Query(
      "SHOW SESSION STATUS WHERE Variable_name IN ('Com_create_table', 'Com_alter_table',"
      " 'Com_drop_table', 'Com_rename_table', 'Com_create_index', 'Com_drop_index')");
  if (!rows) return rows.error();
  int64_t total = 0;
  for (const auto& row : rows->Values) {
    if (row.size() < 2) continue;
    if (const auto* n = std::get_if<std::string>(&row[1])) {
      total += std::strtoll(n->c_str(), nullptr, 10);
    } else if (const auto* i = std::get_if<int64_t>(&row[1])) {
      total += *i;
    } else if (const auto* u = std::get_if<uint64_t>(&row[1])) {
      total += static_cast<int64_t>(*u);
    }
  }
  return total;
}

// Counts of one kind of record, in the plan's words.
struct kindCounts {
  std::string kind;
  size_t created = 0, updated = 0, deleted = 0;
};

// "field 2 updated; script 3 created, 1 deleted", or "nothing" (what every
// run does anyway, new ids and updated_at, is not a change).
std::string changesText(const std::vector<kindCounts>& kinds) {
  std::string out;
  for (const kindCounts& k : kinds) {
    std::string parts;
    for (const auto& [n, word] : {std::pair{k.created, "created"}, std::pair{k.updated, "updated"},
                                  std::pair{k.deleted, "deleted"}}) {
      if (n == 0) continue;
      parts += fmt::format("{}{} {}", parts.empty() ? "" : ", ", n, word);
    }
    if (parts.empty()) continue;
    out += (out.empty() ? "" : "; ") + k.kind + " " + parts;
  }
  return out.empty() ? "nothing" : out;
}

std::vector<kindCounts> countsOf(const seeding::PlannedRun& planned) {
  std::vector<kindCounts> out;
  for (const seeding::SeededKind& kind : seeding::SeededKinds()) {
    kindCounts k{kind.Kind};
    for (const seeding::RecordPlan& r : planned.Records) {
      if (r.Kind != kind.Kind) continue;
      if (r.What == seeding::Change::kCreate) ++k.created;
      if (r.What == seeding::Change::kUpdate) ++k.updated;
      if (r.What == seeding::Change::kDelete) ++k.deleted;
    }
    out.push_back(k);
  }
  return out;
}

// A saved plan's summary: the run applied exactly that plan.
std::vector<kindCounts> countsOf(const nlohmann::ordered_json& plan) {
  std::vector<kindCounts> out;
  if (!plan.is_object() || !plan.contains("summary") || !plan["summary"].is_array()) return out;
  for (const nlohmann::ordered_json& s : plan["summary"]) {
    auto count = [&](const char* key) {
      return s.contains(key) && s[key].is_number_integer() ? s[key].get<size_t>() : size_t{0};
    };
    out.push_back(
        {s.value("kind", std::string()), count("created"), count("updated"), count("deleted")});
  }
  return out;
}

// Whether the run stopped because the default tenant or its administrator
// is missing: an operator's set-up step, not a fault of the tool.
bool missingOwner(const errors::Error& e) {
  if (!e.IsNotFound()) return false;
  for (const errors::Error* link = &e; link != nullptr; link = link->Cause()) {
    const std::string text = link->Text();
    if (text.starts_with("find default tenant: ") || text.starts_with("find administrator: "))
      return true;
  }
  return false;
}

// Where the package keeps the SQL that makes a trial database's owner.
constexpr const char* kDemoOwnerSQL = "/usr/share/doc/seed-pet-doctor/examples/demo-owner.sql";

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

  // The knowledge files not named one by one: -docs, the setting, else
  // ../docs.
  const knowledge::KnowledgeFolder folder =
      knowledge::UseKnowledgeFolder(flags, options.docsDir, cfg.Seed.KnowledgeDir, options.files);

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
  auto schemaBefore = schemaStatements(conn);

  // A saved plan applies only to what it was made from, schema included:
  // anything else is refused before the first statement that changes
  // anything.
  std::optional<database::SchemaPlan> checkedSchema;
  if (savedPlan) {
    auto same =
        seeding::CheckSavedPlanBeforeChanges(conn, *savedPlan, cfg.Database.Name, options.files);
    if (!same) {
      log->Fatal("apply saved plan",
                 {logger::Error(seeding::explainClusterFailure(*db, same.error()))});
    }
    checkedSchema = std::move(*same);
  }

  // Schema changes take effect statement by statement, outside any
  // transaction; a later run continues where a failed one stopped. Each
  // waits for its table only as long as the configuration allows.
  const database::SchemaLockWait lockWait{
      std::chrono::duration_cast<std::chrono::seconds>(cfg.Database.DDLLockWaitTimeout),
      std::chrono::duration_cast<std::chrono::milliseconds>(cfg.Database.DDLLockWaitTotal)};
  // Data steps go through big tables in short transactions of this many rows.
  const database::SchemaDataSteps dataSteps{static_cast<uint64_t>(cfg.Database.SyncChunkRows)};
  if (auto migrated = database::AutoMigrate(conn, lockWait, dataSteps,
                                            checkedSchema ? &*checkedSchema : nullptr);
      !migrated) {
    log->Fatal("synchronize database schema",
               {logger::Error(seeding::explainClusterFailure(*db, migrated.error()))});
  }

  // With a saved plan, the run first makes sure it starts from what the
  // plan was made from (reading the knowledge files once, and building
  // from the bytes it compared); a refusal is its own fatal line.
  bool refused = false;
  seeding::SeedCheck check;
  // What the run changes, in the plan's words: the saved plan it applies,
  // or the same plan worked out inside the transaction before the first
  // write (the run and the plan come from one description).
  seeding::PlannedRun planned;
  std::optional<std::string> notCounted;  // why the changes could not be counted
  if (savedPlan) {
    check = seeding::SavedPlanCheck(*savedPlan, cfg.Database.Name, options.files, refused);
  } else {
    // Counting is not the run's business: where the plan cannot be made
    // (a stored row it cannot decode, which the run replaces anyway) the
    // run goes on, and its steps fail where they would have failed.
    check = [&planned, &notCounted, &options](
                database::Session& tx,
                std::optional<knowledge::KnowledgeContents>&) -> errors::Result<> {
      std::set<std::string> tables;  // the schema is synchronised by now
      for (const model::Schema* t : model::AllTables()) tables.insert(t->name);
      if (auto made = seeding::PlanRun(tx, tables, options.files, planned); !made)
        notCounted = made.error().Text();
      return {};
    };
  }
  // The ready line says what the run changed.
  auto changes = [&] {
    return logger::String("changes", notCounted ? "not counted: " + *notCounted
                                                : changesText(savedPlan ? countsOf(savedPlan->Plan)
                                                                        : countsOf(planned)));
  };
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
      log->Info("pet doctor scenario is ready", {changes()});
      return 0;
    }
    seeded = errors::Wrap(seeded.error(),
                          "the server did not commit the run; nothing of this run was kept");
  }
  if (!seeded) {
    if (!refused && missingOwner(seeded.error())) {
      // The back end's own set-up creates the default tenant and its
      // administrator; seeding never does. An expected step, so one line.
      log->WithoutStack().Fatal(
          "seed pet doctor scenario",
          {logger::Error(seeded.error()),
           logger::String("hint", std::string("the back end's set-up creates the default tenant "
                                              "and its administrator; for a trial database, "
                                              "apply ") +
                                      kDemoOwnerSQL + " and run again")});
    }
    logger::Logger::Fields fields = {
        logger::Error(seeding::explainClusterFailure(*db, seeded.error()))};
    // A knowledge file that is not there: say where it was looked for and
    // how to point elsewhere.
    if (seeded.error().Text().find("no such file or directory") != std::string::npos) {
      if (auto found = knowledge::FindKnowledgeFiles(flags, options.files, folder,
                                                     knowledge::FolderSetting::kRead);
          !found)
        fields.push_back(logger::String("hint", found.error().Text()));
    }
    log->Fatal(refused ? "apply saved plan" : "seed pet doctor scenario", std::move(fields));
  }
  // The seeding is committed; a lock that cannot be released is freed when
  // the process ends its connection.
  auto schemaAfter = schemaStatements(conn);
  (void)lock->Release();
  logger::Logger::Fields ready = {changes()};
  // A server that will not tell leaves the count out rather than guess.
  if (schemaBefore && schemaAfter)
    ready.push_back(logger::Int64("schema_statements", *schemaAfter - *schemaBefore));
  log->Info("pet doctor scenario is ready", std::move(ready));
  return 0;
}

}  // namespace
}  // namespace petdoctor

int main(int argc, char** argv) { return petdoctor::run(argc, argv); }
