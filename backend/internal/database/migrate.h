#pragma once

// Schema synchronisation: brings a database, empty or left behind by an
// older version of the back end, to the current 27 tables.
//
// It works in two halves that cannot disagree: PlanSchema reads the
// catalogue and returns, in order, every statement synchronisation would
// send; AutoMigrate makes that plan and sends exactly those statements. The
// operator's plan shows the same list before a run.

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/result.h"
#include "internal/model/value.h"

namespace database {

class DB;
class Conn;
class Session;

// How a schema change waits for a table that other sessions are using.
// A change needs the table to itself for a moment, and while it waits for
// that, every new query of the application on the table queues behind it.
// So each attempt asks for the table with a short session lock_wait_timeout
// (set once before the first statement of a synchronisation and restored
// after its last), and when that runs out, the change steps back for
// kRetryPause, letting the queued queries run, and tries again; it gives up
// when another attempt could not end within total.
struct SchemaLockWait {
  // One attempt's lock_wait_timeout; the servers take whole seconds, at
  // least one.
  std::chrono::seconds attempt{2};
  // The time from the first attempt after which no attempt is made.
  std::chrono::milliseconds total{60000};

  static constexpr std::chrono::milliseconds kRetryPause{500};
};

// How the data steps of synchronisation (filling a time column added to a
// table with rows, copying the legacy SOP references and start nodes,
// deleting the legacy SOP versions' nodes and edges) go through a table:
// in chunks of at most rowsPerChunk rows by primary-key range, each chunk
// its own short transaction, so that an application write waits for one
// chunk at most. Each chunk touches only the rows still to do, so a step
// that stopped half-way goes on where it stopped. A step that runs longer
// than progressEvery writes a progress line "synchronising data" at that
// interval.
struct SchemaDataSteps {
  uint64_t rowsPerChunk = 5000;
  std::chrono::milliseconds progressEvery{5000};
};

// What one statement of synchronisation does to a live database.
enum class SchemaEffect {
  kCreateTable,  // a new table: no other session waits
  kShortLock,    // the table to itself for a moment (a change of definition only)
  kIndexBuild,   // an index built over every row; writes go on meanwhile
  kRebuild,      // the table copied with the new definition; writes may wait
  kDataUpdate,   // rows updated in place
  kCheck,        // a count only: the run stops here when rows would lose their SOP
  kDataLoss,     // a table or column dropped, or rows deleted: their data is gone
};

// The word the plan uses for an effect: "new table", "short exclusive
// lock", "index build", "table rebuild", "data update", "check", "drop that
// loses data".
std::string_view EffectWord(SchemaEffect effect);

// One statement of synchronisation, exactly as the run sends it.
struct SchemaStatement {
  // The context of its error ("drop unused table knowledge_cards"); empty
  // for the statements of the current tables, whose errors come unchanged.
  std::string Step;
  std::string Table;
  // The SQL text. A "?" stands for the time of the run (the value a time
  // column added to a table with rows gets where created_at is empty).
  std::string SQL;
  SchemaEffect Effect = SchemaEffect::kShortLock;
  // The column an ADD COLUMN adds to an existing table; empty otherwise.
  std::string AddedColumn;
  // The values bound to the "?" of SQL.
  std::vector<model::Value> Values;
  // For a data step: the primary key it goes through the table by, as the
  // statement names it ("`id`", "x.id"). SQL then ends in "BETWEEN ? AND
  // ?", the chunk's first and last id, bound after Values; the run sends it
  // once per chunk.
  std::string ChunkBy;
};

// A table's size as the catalogue estimates it (information_schema.TABLES:
// TABLE_ROWS, DATA_LENGTH + INDEX_LENGTH); InnoDB's row count is an
// estimate and may lag.
struct TableSize {
  uint64_t Rows = 0;
  uint64_t Bytes = 0;
};

// What synchronisation would do to a database.
struct SchemaPlan {
  // In the order the run sends them.
  std::vector<SchemaStatement> Statements;
  // Every base table the catalogue lists (views are not tables here).
  std::map<std::string, TableSize> Tables;

  bool UpToDate() const { return Statements.empty(); }
  // The names of Tables.
  std::set<std::string> TableNames() const;
  // True when a statement drops a table or column or deletes rows.
  bool LosesData() const;
  // The tables of the current schema that would be created.
  std::vector<std::string> MissingTables() const;
  // "table.column" of every column that would be added to an existing table.
  std::vector<std::string> MissingColumns() const;
};

// PlanSchema reads the catalogue of the session's database (one query each
// for its tables, columns, indexes and constraints) and returns the
// statements AutoMigrate would send, in order:
//   1. every foreign key of the database is dropped;
//   2. the retired tables knowledge_card_versions and knowledge_cards are
//      dropped;
//   3. the per-version SOP layout (sop_versions referred to by sop_nodes,
//      sop_edges and sop_runs through sop_version_id) is collapsed into one
//      version per SOP referred to through sop_id: sops get start_node_key
//      from their latest published version, nodes and edges of any other
//      version are deleted, runs are kept; sop_id is counted for NULLs and
//      declared NOT NULL only while the catalogue says it is nullable;
//   4. the retired knowledge_relations and knowledge_items tables and
//      sop_runs.knowledge_snapshot are dropped;
//   5. every missing table of model::AllTables() is created, missing
//      columns and indexes are added, and columns whose type, width,
//      precision, nullability (NOT NULL stored where NULL is declared),
//      default or comment differ are redefined. Nothing is dropped here.
//      Column and index names match in any letter case, as on the servers.
//      A NOT NULL datetime column is added as NULL, given each row's
//      created_at (the time of the run where that is NULL) and then made
//      NOT NULL, so no row ever holds a zero date; such a column found
//      nullable (a run that stopped after adding or filling it) is filled
//      and made NOT NULL.
// On an up-to-date database the list is empty. It reads only and works
// inside a read-only transaction.
//
// Errors: "read the schema catalogue: <cause>"; a number in the catalogue
// that is negative or beyond 64 bits is such a failure.
errors::Result<SchemaPlan> PlanSchema(Session& session);

// CheckSchemaPlan compares the statements of a plan made earlier (their
// SQL, in order) with those PlanSchema makes now, so that a run applies
// only the schema changes that were reviewed. It reads only.
//
// Errors, naming the first difference: "the schema statements changed
// since the plan: statement N was \"<then>\", now \"<now>\"" (a statement
// the plan had and the run no longer needs reads now "nothing"; a new one
// reads was "nothing"); the catalogue's as PlanSchema says. When they are
// the same, the plan made now (for AutoMigrate to send).
errors::Result<SchemaPlan> CheckSchemaPlan(Session& session,
                                           const std::vector<std::string>& planned);

// AutoMigrate brings the connected database to the current schema, outside
// any transaction: it makes the plan PlanSchema makes and sends its
// statements in order. Every statement takes effect at once, and a later
// run continues where a failed one stopped. On an up-to-date database
// nothing but the catalogue reads runs: no DDL, no write, no session
// setting.
//
// Every schema change waits for its table as wait says. While it waits it
// writes one warn line "waiting for table lock" (fields "table", "holder":
// the connection ids of the sessions that hold the table, or "unknown" when
// the server cannot tell, "attempt" and "total"). When total is reached the
// statement fails with "another session holds table T (connection N);
// gave up after S.Ss: <the server's 1205 error>" (without the parenthesis
// when the holder is unknown), inside its step's context.
//
// Errors: the first failure, with its step's context ("drop foreign key
// sop_runs.fk: …", "cannot remove sop_runs.sop_version_id: 1 rows have no
// sop_id"); a failing statement of step 5 is returned as the data layer
// reported it; the catalogue's as PlanSchema says.
//
// On a cluster node a catalogue read or a schema change fails at once with
// 1213 when a schema change replicated from another node gets in its way.
// The whole synchronisation, plan included, then runs again, up to three
// times in all, a moment apart.
//
// Everything runs on one connection: conn's, or one AutoMigrate(db) takes
// from db's pool for the synchronisation. With checked given (the plan
// CheckSchemaPlan just compared on conn), its first attempt sends that plan
// instead of reading the catalogue again.
errors::Result<> AutoMigrate(Conn& conn, const SchemaLockWait& wait = {},
                             const SchemaDataSteps& steps = {},
                             const SchemaPlan* checked = nullptr);
errors::Result<> AutoMigrate(DB& db, const SchemaLockWait& wait = {},
                             const SchemaDataSteps& steps = {});

}  // namespace database
