#pragma once

// The catalogue interpretation of schema synchronisation, exposed for tests:
// how a column as information_schema.COLUMNS describes it is compared with
// its declaration. MySQL 8.0 and MariaDB describe the same column
// differently; these functions hide the difference.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/result.h"
#include "internal/model/table.h"
#include "internal/model/value.h"

namespace database::internal {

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

// Which server wrote the catalogue.
enum class Server { kMySQL, kMariaDB };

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

  // The column of that name in any letter case, or nullptr.
  const StoredColumn* column(std::string_view name) const;
};

// Runs one statement of the reconciliation: DDL without values, or a
// statement with values bound to its "?".
using RunStatement =
    std::function<errors::Result<>(const std::string& sql, std::vector<model::Value> values)>;

// Brings one existing table to its declaration (step 5 for a table that
// exists): adds missing columns (a NOT NULL datetime column as NULL first,
// filled with each row's created_at, or the current time where that is
// NULL, then NOT NULL; such a column found nullable gets the fill and the
// NOT NULL it missed), redefines drifted ones, reconciles unique indexes
// and creates missing indexes, through run, keeping stored up to date. The
// first failing statement's error is returned as run reported it.
errors::Result<> ReconcileTable(const model::Schema& schema, StoredTable& stored, Server server,
                                const RunStatement& run);

}  // namespace database::internal
