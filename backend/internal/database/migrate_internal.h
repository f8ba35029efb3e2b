#pragma once

// The catalogue interpretation of schema synchronisation, exposed for tests:
// how a column as information_schema.COLUMNS describes it is compared with
// its declaration. MySQL 8.0 and MariaDB describe the same column
// differently; these functions hide the difference.

#include <cstdint>
#include <optional>
#include <string>

#include "internal/model/table.h"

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

}  // namespace database::internal
