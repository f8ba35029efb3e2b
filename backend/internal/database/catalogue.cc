// The catalogue as schema synchronisation reads it, and how a stored column
// is compared with its declaration on either server.

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/database/database.h"
#include "internal/database/migrate_internal.h"

namespace database::internal {

namespace {

using errors::Error;
using errors::Result;

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: std::tolower is undefined for a negative char, which a byte
  // outside ASCII can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The numbers written in a type or definition: "varchar(64) NOT NULL" → 64.
std::vector<uint64_t> numbersIn(std::string_view s) {
  std::vector<uint64_t> out;
  for (size_t i = 0; i < s.size();) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) {
      ++i;
      continue;
    }
    // The inner loop moves i past the whole run of digits, so the outer loop has no step of its
    // own. "decimal(10,2)" yields 10 and 2 as separate numbers.
    uint64_t n = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])))
      n = n * 10 + static_cast<uint64_t>(s[i++] - '0');
    out.push_back(n);
  }
  return out;
}

// The precision a declared type states: 3 for datetime(3), none otherwise.
std::optional<uint64_t> declaredPrecision(const model::ColumnDef& d) {
  if (d.IsTime()) return 3;
  return std::nullopt;
}

// Only a string gives text. NULL gives nullopt, and so does a number, which is not converted.
std::optional<std::string> toText(const model::Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return std::nullopt;
}

}  // namespace

// Keeps NULL apart from failure: NULL is a success holding an empty optional, while a negative
// number, malformed text or a value of another type is an Error. Numbers that arrive as text are
// accepted too.
Result<std::optional<uint64_t>> toUint(const model::Value& v) {
  if (std::holds_alternative<std::monostate>(v)) return std::optional<uint64_t>();
  if (const auto* u = std::get_if<uint64_t>(&v)) return std::optional<uint64_t>(*u);
  if (const auto* i = std::get_if<int64_t>(&v)) {
    if (*i < 0) return Error::New(fmt::format("negative number {} in the catalogue", *i));
    return std::optional<uint64_t>(static_cast<uint64_t>(*i));
  }
  if (const auto* s = std::get_if<std::string>(&v)) {
    uint64_t n = 0;
    const char* end = s->data() + s->size();
    // For an unsigned target from_chars takes no sign and no leading space, and it stops at the
    // first character that is not a digit. Comparing ptr with end is therefore what rejects "12a",
    // where 12 has been parsed without an error code.
    auto [ptr, ec] = std::from_chars(s->data(), end, n);
    if (ec == std::errc::result_out_of_range)
      return Error::New(fmt::format("number {} in the catalogue is out of range", *s));
    if (ec != std::errc() || ptr != end || s->empty())
      return Error::New(fmt::format("not a number in the catalogue: \"{}\"", *s));
    return std::optional<uint64_t>(n);
  }
  return Error::New("not a number in the catalogue");
}

// NULL becomes empty text here, so a field where the two differ has to go through toText instead.
std::string textOr(const model::Value& v) { return toText(v).value_or(""); }

Server ServerOf(const Session& session) {
  return session.IsMariaDB() ? Server::kMariaDB : Server::kMySQL;
}

// Gives the default as plain text on both servers, or nullopt when there is none. An empty string
// default is still a default: MariaDB's two bare quotes come back as an engaged optional holding
// "".
std::optional<std::string> StoredDefault(const StoredColumn& c, Server server) {
  if (!c.defaultValue) return std::nullopt;
  const std::string& v = *c.defaultValue;
  if (server == Server::kMySQL) return v;
  // MariaDB: a nullable column without default reads as the bare word NULL;
  // a string literal is quoted with '' doubling; numbers and functions are
  // bare.
  if (v == "NULL") return std::nullopt;
  // The bare word NULL was handled before this, so a quoted 'NULL' stays a real default with the
  // text NULL. The size test keeps a lone quote from serving as both opening and closing quote.
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') {
    std::string out;
    for (size_t i = 1; i + 1 < v.size(); ++i) {
      out += v[i];
      // Skips the second quote of a doubled pair: 'it''s' becomes it's. The bound i + 2 < v.size()
      // keeps the closing quote from being taken as the second half of a pair.
      if (v[i] == '\'' && i + 2 < v.size() && v[i + 1] == '\'') ++i;
    }
    return out;
  }
  return v;
}

std::string StoredDataType(const StoredColumn& c) {
  std::string t = lower(c.dataType);
  if (t == "longtext" && c.jsonCheck) return "json";
  return t;
}

// Returns true at the first difference that calls for altering the column. A primary key column is
// never reported, whatever differs.
bool NeedsModify(const model::ColumnDef& declared, const StoredColumn& stored, Server server) {
  if (declared.IsPrimaryKey()) return false;
  const std::string definition = lower(declared.Definition());
  const std::string declaredType = lower(declared.Type());
  const std::string dataType = StoredDataType(stored);

  // A different kind of type. tinyint and bool are the same to the server.
  bool sameKind = startsWith(definition, dataType) ||
                  (dataType == "tinyint" && startsWith(definition, "bool")) ||
                  (dataType == "bool" && startsWith(definition, "tinyint"));
  // The kind is tested as a prefix, so stored "varchar" fits the definition "varchar(64) not
  // null", while stored "int" does not fit "bigint" and the column is modified.
  if (!sameKind) return true;

  // MariaDB's json is longtext with a check; its COLUMN_TYPE says longtext.
  std::string storedType = lower(stored.columnType);
  // Without this, a MariaDB json column would keep longtext as its stored type and never count as
  // identical to a declared json.
  if (dataType == "json") storedType = "json";
  bool identical = storedType == declaredType;
  if (!identical) {
    // Width: only numbers written in the declaration count, so bigint's
    // display width (bigint(20) on MariaDB) and precision never do.
    uint64_t size = declared.size > 0 ? static_cast<uint64_t>(declared.size) : 0;
    if (stored.charLength && *stored.charLength > 0 && size > 0 && *stored.charLength != size)
      return true;
    // The second length test needs exactly one number in the definition and a stored character
    // length. "varchar(64)" against a stored 32 is modified; "decimal(10,2)" has two numbers and
    // is passed over.
    auto numbers = numbersIn(definition);
    if (numbers.size() == 1 && stored.charLength && numbers[0] != *stored.charLength) return true;
    auto precision = declaredPrecision(declared);
    // The datetime precision wins over the numeric one. For a time column defined as datetime(3)
    // and stored with precision 0, 3 differs from 0 and 3 is among the written numbers, so it is
    // modified. Defined as plain datetime, it is left alone.
    std::optional<uint64_t> storedPrecision =
        stored.datetimePrecision ? stored.datetimePrecision : stored.numericPrecision;
    if (precision && storedPrecision && *storedPrecision != *precision &&
        std::find(numbers.begin(), numbers.end(), *precision) != numbers.end())
      return true;
  }

  // This goes one way only: a stored NOT NULL is loosened when the declaration allows NULL, but a
  // stored nullable column under a NOT NULL declaration is no reason to modify.
  if (!stored.nullable && declared.Nullable()) return true;
  // Declarations carry no default and no comment.
  if (StoredDefault(stored, server)) return true;
  if (!stored.comment.empty()) return true;
  return false;
}

// The sizes are compared first because std::equal is given no end for b and would otherwise read
// past a shorter one.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Folds case exactly as SameName does, so names equal there are equivalent here. Change both
// together, or lookups by order and by scan will disagree.
bool NameLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) <
           std::tolower(static_cast<unsigned char>(y));
  });
}

// The pointer refers into the columns vector, so adding a column may invalidate it.
const StoredColumn* StoredTable::column(std::string_view name) const {
  for (const auto& c : columns)
    if (SameName(c.name, name)) return &c;
  return nullptr;
}

StoredColumn* StoredTable::column(std::string_view name) {
  for (auto& c : columns)
    if (SameName(c.name, name)) return &c;
  return nullptr;
}

StoredTable* Catalogue::table(const std::string& name) {
  auto t = tables.find(name);
  return t == tables.end() ? nullptr : &t->second;
}

// Tables are read first because the column, index and check rows attach to entries that already
// exist. Columns come before constraints because the json mark is set on a stored column. A failed
// query or an unreadable number returns an error, never a partial catalogue.
Result<Catalogue> ReadCatalogue(Session& db) {
  Catalogue out;
  out.server = ServerOf(db);
  // The first number that cannot be read ends the reading.
  std::optional<Error> bad;
  auto number = [&](const model::Value& v, std::string_view what,
                    const std::string& where) -> std::optional<uint64_t> {
    auto n = toUint(v);
    // n may succeed and still hold an empty optional, for NULL. A failure also returns nullopt,
    // but is remembered in bad, which is tested after each loop that reads numbers.
    if (n) return *n;
    if (!bad) bad = errors::Wrap(n.error(), fmt::format("{} of {}", what, where));
    return std::nullopt;
  };

  auto tables = db.Query(
      "SELECT TABLE_NAME, TABLE_ROWS, DATA_LENGTH, INDEX_LENGTH FROM information_schema.TABLES "
      "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_TYPE = 'BASE TABLE'");
  if (!tables) return tables.error();
  for (const auto& r : tables->Values) {
    const std::string name = textOr(r[0]);
    StoredTable& t = out.tables[name];
    // A NULL count or length is taken as 0.
    t.size.Rows = number(r[1], "TABLE_ROWS", name).value_or(0);
    t.size.Bytes = number(r[2], "DATA_LENGTH", name).value_or(0) +
                   number(r[3], "INDEX_LENGTH", name).value_or(0);
  }
  if (bad) return *bad;

  auto columns = db.Query(
      "SELECT TABLE_NAME, COLUMN_NAME, COLUMN_DEFAULT, IS_NULLABLE, DATA_TYPE, "
      "CHARACTER_MAXIMUM_LENGTH, COLUMN_TYPE, COLUMN_KEY, EXTRA, COLUMN_COMMENT, "
      "NUMERIC_PRECISION, NUMERIC_SCALE, DATETIME_PRECISION FROM information_schema.COLUMNS "
      "WHERE TABLE_SCHEMA = DATABASE() ORDER BY TABLE_NAME, ORDINAL_POSITION");
  if (!columns) return columns.error();
  for (const auto& r : columns->Values) {
    StoredTable* t = out.table(textOr(r[0]));
    if (t == nullptr) continue;  // a view
    StoredColumn c;
    c.name = textOr(r[1]);
    const std::string where = textOr(r[0]) + "." + c.name;
    // toText rather than textOr, so that no default stays distinct from an empty string default.
    c.defaultValue = toText(r[2]);
    c.nullable = textOr(r[3]) == "YES";
    c.dataType = textOr(r[4]);
    c.charLength = number(r[5], "CHARACTER_MAXIMUM_LENGTH", where);
    c.columnType = textOr(r[6]);
    c.columnKey = textOr(r[7]);
    c.extra = textOr(r[8]);
    c.comment = textOr(r[9]);
    c.numericPrecision = number(r[10], "NUMERIC_PRECISION", where);
    c.numericScale = number(r[11], "NUMERIC_SCALE", where);
    c.datetimePrecision = number(r[12], "DATETIME_PRECISION", where);
    t->columns.push_back(std::move(c));
  }
  if (bad) return *bad;

  auto stats = db.Query(
      "SELECT TABLE_NAME, INDEX_NAME, NON_UNIQUE, COLUMN_NAME FROM information_schema.STATISTICS "
      "WHERE TABLE_SCHEMA = DATABASE() AND INDEX_NAME <> 'PRIMARY' "
      "ORDER BY TABLE_NAME, INDEX_NAME, SEQ_IN_INDEX");
  if (!stats) return stats.error();
  for (const auto& r : stats->Values) {
    StoredTable* t = out.table(textOr(r[0]));
    if (t == nullptr) continue;
    std::string indexName = textOr(r[1]);
    auto nonUnique = number(r[2], "NON_UNIQUE", textOr(r[0]) + "." + indexName);
    // There is one row per indexed column, sorted by SEQ_IN_INDEX, so an index on (a, b) is built
    // from two rows with its columns in key order.
    auto& index = t->indexes[indexName];
    // NON_UNIQUE is 0 for a unique index; a NULL is treated as not unique.
    index.unique = nonUnique.value_or(1) == 0;
    index.columns.push_back(textOr(r[3]));
  }
  if (bad) return *bad;

  // Foreign keys, and on MariaDB the json_valid checks that mark a json
  // column stored as longtext, named after the column. MySQL 8.0 stores
  // json as json, and its CHECK_CONSTRAINTS has no TABLE_NAME. The foreign
  // keys are read from KEY_COLUMN_USAGE: MariaDB's TABLE_CONSTRAINTS shows
  // nothing to an account that may only read, and the plan is made by one.
  constexpr std::string_view kForeignKeys =
      "SELECT DISTINCT TABLE_NAME, CONSTRAINT_NAME, 'FOREIGN KEY' FROM "
      "information_schema.KEY_COLUMN_USAGE WHERE CONSTRAINT_SCHEMA = DATABASE() AND "
      "REFERENCED_TABLE_NAME IS NOT NULL";
  // KEY_COLUMN_USAGE has a row per key column, so DISTINCT reduces a composite foreign key to one.
  // The literal third column tells the two kinds of row apart in the loop below.
  const std::string constraintsSQL =
      out.server == Server::kMariaDB
          ? std::string(kForeignKeys) +
                " UNION ALL SELECT TABLE_NAME, CONSTRAINT_NAME, 'CHECK' FROM "
                "information_schema.CHECK_CONSTRAINTS WHERE CONSTRAINT_SCHEMA = DATABASE() AND "
                "LEVEL = 'Column' AND CHECK_CLAUSE = CONCAT('json_valid(`', CONSTRAINT_NAME, "
                "'`)') ORDER BY 1, 2"
          : std::string(kForeignKeys) + " ORDER BY 1, 2";
  auto constraints = db.Query(constraintsSQL);
  if (!constraints) return constraints.error();
  for (const auto& r : constraints->Values) {
    std::string table = textOr(r[0]), name = textOr(r[1]);
    if (textOr(r[2]) == "FOREIGN KEY") {
      if (!table.empty() && !name.empty()) out.foreignKeys.emplace_back(table, name);
      continue;
    }
    // The query admits only checks whose clause names the constraint itself, so name is also the
    // column's name. The mark set here is what lets StoredDataType report longtext as json.
    if (StoredTable* t = out.table(table))
      if (StoredColumn* c = t->column(name)) c->jsonCheck = true;
  }
  return out;
}

}  // namespace database::internal
