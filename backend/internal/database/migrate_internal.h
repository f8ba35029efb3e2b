#pragma once

// What the files of schema synchronisation share, exposed for tests: the
// catalogue as read (catalogue.cc), how a stored column is compared with
// its declaration, the legacy steps (legacy.cc) and the reconciliation of
// one table (reconcile.cc), each of which appends the statements it would
// send to a plan and keeps the catalogue as those statements would leave
// it. MySQL 8.0 and MariaDB describe the same column differently; these
// functions hide the difference.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/database/database.h"
#include "internal/database/migrate.h"
#include "internal/errors/result.h"
#include "internal/model/table.h"
#include "internal/model/value.h"

namespace database::internal {

// A number the server reports (the catalogue, a count, an id): integers
// arrive as either integer kind, or as text on some servers'
// information_schema views. NULL is no number; a negative number or one
// beyond 64 bits is an error, never clamped.
errors::Result<std::optional<uint64_t>> toUint(const model::Value& v);
// A text the server reports, "" for NULL or anything else.
std::string textOr(const model::Value& v);

// One row of information_schema.COLUMNS, as read.
struct StoredColumn {
  std::string name;
  std::optional<std::string> defaultValue;  // COLUMN_DEFAULT; nullopt is SQL NULL
  bool nullable = false;                    // IS_NULLABLE = 'YES'
  std::string dataType;                     // DATA_TYPE
  std::optional<uint64_t> charLength;       // CHARACTER_MAXIMUM_LENGTH
  std::string columnType;                   // COLUMN_TYPE
  std::string columnKey;                    // COLUMN_KEY
  std::string extra;                        // EXTRA
  std::string comment;                      // COLUMN_COMMENT
  std::optional<uint64_t> numericPrecision;
  std::optional<uint64_t> numericScale;
  std::optional<uint64_t> datetimePrecision;
  // MariaDB only: the column carries the json_valid CHECK that marks a json
  // column stored as longtext.
  bool jsonCheck = false;
};

// Which server wrote the catalogue: the one place where the two servers'
// ways of describing a schema are told apart.
enum class Server { kMySQL, kMariaDB };

// The flavour of the session's server, as found when its pool made its
// first connection.
Server ServerOf(const Session& session);

// The stored default as a plain value, or nullopt when the column has none.
// MariaDB writes defaults as expressions ('start' quoted with '' doubling,
// the bare word NULL for "no default" on nullable columns); MySQL 8.0 writes
// the bare value and SQL NULL for none.
std::optional<std::string> StoredDefault(const StoredColumn& c, Server server);

// The stored data type with MariaDB's json alias resolved: a longtext column
// with its json_valid check is "json".
std::string StoredDataType(const StoredColumn& c);

// True when the stored column must be redefined with MODIFY COLUMN to match
// its declaration: a different type, a different varchar width or datetime
// precision, NOT NULL stored where NULL is declared, a stored default or a
// stored comment (declarations have neither). A stored nullable column
// declared NOT NULL is left as it is. Never true for the primary key.
bool NeedsModify(const model::ColumnDef& declared, const StoredColumn& stored, Server server);

// True when a and b name the same column or index: the servers compare
// column and index names without regard to letter case.
bool SameName(std::string_view a, std::string_view b);

// Orders names as the servers compare them (ASCII letters case-blind).
struct NameLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

// One index as information_schema.STATISTICS lists it.
struct StoredIndex {
  bool unique = false;
  std::vector<std::string> columns;  // in index order
};

// One table as the catalogue describes it.
struct StoredTable {
  std::vector<StoredColumn> columns;
  std::map<std::string, StoredIndex, NameLess> indexes;  // PRIMARY left out
  TableSize size;

  // The column of that name in any letter case, or nullptr.
  const StoredColumn* column(std::string_view name) const;
  StoredColumn* column(std::string_view name);
};

// The whole database as the catalogue describes it.
struct Catalogue {
  Server server = Server::kMySQL;
  // Base tables by name; views are left out. Table names are compared
  // exactly, as the servers do on the file systems they run on here.
  std::map<std::string, StoredTable> tables;
  // (table, constraint) of every foreign key, ordered by table and name.
  std::vector<std::pair<std::string, std::string>> foreignKeys;

  StoredTable* table(const std::string& name);
};

// Reads the catalogue of the session's database: one query each for the
// tables, the columns, the indexes and the constraints. Errors: the
// server's; a number that is negative or beyond 64 bits.
errors::Result<Catalogue> ReadCatalogue(Session& session);

// Appends the legacy clean-up (steps 1 to 4 of PlanSchema) to out and
// leaves catalogue as those statements leave the database.
void PlanLegacySteps(Catalogue& catalogue, std::vector<SchemaStatement>& out);

// Appends what brings one existing table to its declaration (step 5 for a
// table that exists): adds missing columns (a NOT NULL datetime column as
// NULL first, filled with each row's created_at, or now where that is NULL,
// then NOT NULL; such a column found nullable gets the fill and the NOT
// NULL it missed), redefines drifted ones, reconciles unique indexes and
// creates missing indexes, keeping stored as those statements leave it.
void PlanTable(const model::Schema& schema, StoredTable& stored, Server server, model::Time now,
               std::vector<SchemaStatement>& out);

// The CREATE TABLE statement of a table of the current schema.
std::string CreateTableSQL(const model::Schema& schema);

// Runs the statements of a plan on one connection under the lock-wait
// policy of SchemaLockWait (lock_wait.cc). The session's lock_wait_timeout
// is shortened once, before the first statement, and put back by Finish.
class SchemaStatementRunner {
 public:
  SchemaStatementRunner(Session& conn, const SchemaLockWait& wait, const SchemaDataSteps& steps);
  ~SchemaStatementRunner();
  SchemaStatementRunner(const SchemaStatementRunner&) = delete;
  SchemaStatementRunner& operator=(const SchemaStatementRunner&) = delete;

  // Sends one statement, a schema change or a data statement, stepping
  // back and trying again while another session holds its table; a data
  // step (ChunkBy) once per chunk of the table's ids, each chunk on its
  // own (autocommit), with a progress line now and then. Errors:
  // the statement's; "another session holds table T[ (connection N)]; gave
  // up after S.Ss: <cause>"; a failure to read or set lock_wait_timeout. A
  // statement the client stopped waiting for (the read timeout) is stopped
  // on the server with KILL QUERY from a connection of its own, and its
  // error says so and names the setting to raise.
  errors::Result<ExecResult> Run(const SchemaStatement& statement);

  // Puts the session's lock_wait_timeout back, when Run changed it.
  // Errors: the server's.
  errors::Result<> Finish();

 private:
  std::string holders(std::string_view table);
  errors::Error stopped(const SchemaStatement& statement, errors::Error cause);
  errors::Result<ExecResult> runOnce(const SchemaStatement& statement,
                                     const std::vector<model::Value>& values);
  errors::Result<ExecResult> runChunked(const SchemaStatement& statement);

  Session& conn_;
  SchemaLockWait wait_;
  SchemaDataSteps steps_;
  std::optional<std::string> sessionLockWait_;  // set while shortened
  std::optional<uint64_t> connectionID_;        // the session's, as the server knows it
};

}  // namespace database::internal
