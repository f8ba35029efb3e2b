// Schema synchronisation. Steps 1 to 4 clean up after older versions of the
// back end; step 5 creates and completes the tables of the current records.
// Every step checks the catalogue first, so a run that failed half-way is
// finished by the next one and a run on an up-to-date database changes
// nothing.

#include "internal/database/migrate.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/database/database.h"
#include "internal/database/migrate_internal.h"
#include "internal/model/table.h"

namespace database {

namespace internal {

namespace {
std::string lower(std::string_view s) {
  std::string out(s);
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
}  // namespace

std::optional<std::string> StoredDefault(const StoredColumn& c, Server server) {
  if (!c.defaultValue) return std::nullopt;
  const std::string& v = *c.defaultValue;
  if (server == Server::kMySQL) return v;
  // MariaDB: a nullable column without default reads as the bare word NULL;
  // a string literal is quoted with '' doubling; numbers and functions are
  // bare.
  if (v == "NULL") return std::nullopt;
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') {
    std::string out;
    for (size_t i = 1; i + 1 < v.size(); ++i) {
      out += v[i];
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

bool NeedsModify(const model::ColumnDef& declared, const StoredColumn& stored, Server server) {
  if (declared.IsPrimaryKey()) return false;
  const std::string definition = lower(declared.Definition());
  const std::string declaredType = lower(declared.Type());
  const std::string dataType = StoredDataType(stored);

  // A different kind of type. tinyint and bool are the same to the server.
  bool sameKind = startsWith(definition, dataType) ||
                  (dataType == "tinyint" && startsWith(definition, "bool")) ||
                  (dataType == "bool" && startsWith(definition, "tinyint"));
  if (!sameKind) return true;

  // MariaDB's json is longtext with a check; its COLUMN_TYPE says longtext.
  std::string storedType = lower(stored.columnType);
  if (dataType == "json") storedType = "json";
  bool identical = storedType == declaredType;
  if (!identical) {
    // Width: only numbers written in the declaration count, so bigint's
    // display width (bigint(20) on MariaDB) and precision never do.
    uint64_t size = declared.size > 0 ? static_cast<uint64_t>(declared.size) : 0;
    if (stored.charLength && *stored.charLength > 0 && size > 0 && *stored.charLength != size)
      return true;
    auto numbers = numbersIn(definition);
    if (numbers.size() == 1 && stored.charLength && numbers[0] != *stored.charLength) return true;
    auto precision = declaredPrecision(declared);
    std::optional<uint64_t> storedPrecision =
        stored.datetimePrecision ? stored.datetimePrecision : stored.numericPrecision;
    if (precision && storedPrecision && *storedPrecision != *precision &&
        std::find(numbers.begin(), numbers.end(), *precision) != numbers.end())
      return true;
  }

  if (!stored.nullable && declared.Nullable()) return true;
  // Declarations carry no default and no comment.
  if (StoredDefault(stored, server)) return true;
  if (!stored.comment.empty()) return true;
  return false;
}

}  // namespace internal

namespace {

using errors::Error;
using errors::Result;
using internal::Server;
using internal::StoredColumn;
using internal::StoredIndex;
using internal::StoredTable;

Error wrap(Error cause, std::string context) {
  return errors::Wrap(std::move(cause), std::move(context));
}

// Integers from the catalogue arrive as either integer kind, or as text on
// some servers' information_schema views. NULL is no number; a negative
// number or one beyond 64 bits is an error, never clamped.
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
    auto [ptr, ec] = std::from_chars(s->data(), end, n);
    if (ec == std::errc::result_out_of_range)
      return Error::New(fmt::format("number {} in the catalogue is out of range", *s));
    if (ec != std::errc() || ptr != end || s->empty())
      return Error::New(fmt::format("not a number in the catalogue: \"{}\"", *s));
    return std::optional<uint64_t>(n);
  }
  return Error::New("not a number in the catalogue");
}

// The first row's first value of a COUNT(*) query.
Result<uint64_t> countOf(const Rows& rows) {
  if (rows.Values.empty() || rows.Values[0].empty()) return uint64_t{0};
  auto n = toUint(rows.Values[0][0]);
  if (!n) return n.error();
  return n->value_or(0);
}

std::optional<std::string> toText(const model::Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return std::nullopt;
}

std::string textOr(const model::Value& v) { return toText(v).value_or(""); }

// Existence checks. A check whose query fails is an error, which the
// caller wraps in the message of the statement it guards: a catalogue that
// cannot be read says nothing about what exists.
Result<bool> tableExists(Session& db, std::string_view table) {
  auto rows = db.Query(
      "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() "
      "AND TABLE_NAME = ? AND TABLE_TYPE = 'BASE TABLE'",
      table);
  if (!rows) return rows.error();
  auto n = countOf(*rows);
  if (!n) return n.error();
  return *n > 0;
}

Result<bool> columnExists(Session& db, std::string_view table, std::string_view column) {
  auto rows = db.Query(
      "SELECT COUNT(*) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
      "AND TABLE_NAME = ? AND COLUMN_NAME = ?",
      table, column);
  if (!rows) return rows.error();
  auto n = countOf(*rows);
  if (!n) return n.error();
  return *n > 0;
}

Result<> dropAllForeignKeys(Session& db) {
  auto rows = db.Query(
      "SELECT TABLE_NAME AS table_name, CONSTRAINT_NAME AS constraint_name FROM "
      "information_schema.TABLE_CONSTRAINTS WHERE CONSTRAINT_SCHEMA = DATABASE() AND "
      "CONSTRAINT_TYPE = 'FOREIGN KEY'");
  if (!rows) return wrap(rows.error(), "list foreign keys");
  for (const auto& row : rows->Values) {
    std::string table = textOr(row[0]), constraint = textOr(row[1]);
    if (table.empty() || constraint.empty()) continue;
    auto done = db.ExecRaw("ALTER TABLE " + QuoteIdentifier(table) + " DROP FOREIGN KEY " +
                           QuoteIdentifier(constraint));
    if (!done) return wrap(done.error(), fmt::format("drop foreign key {}.{}", table, constraint));
  }
  return {};
}

// Runs sql when the table exists; message is the step's, for a failed check
// as for a failed statement.
Result<> dropTableIfExists(Session& db, std::string_view table, const std::string& message) {
  auto exists = tableExists(db, table);
  if (!exists) return wrap(exists.error(), message);
  if (!*exists) return {};
  auto done = db.ExecRaw("DROP TABLE " + QuoteIdentifier(table));
  if (!done) return wrap(done.error(), message);
  return {};
}

Result<> dropUnusedLegacyTables(Session& db) {
  for (const char* table : {"knowledge_card_versions", "knowledge_cards"}) {
    auto done = dropTableIfExists(db, table, fmt::format("drop unused table {}", table));
    if (!done) return done.error();
  }
  return {};
}

Result<> dropIndexesForColumn(Session& db, const std::string& table, const std::string& column) {
  auto rows = db.Query(
      "SELECT DISTINCT INDEX_NAME AS index_name FROM information_schema.STATISTICS WHERE "
      "TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? AND COLUMN_NAME = ? AND INDEX_NAME <> "
      "'PRIMARY'",
      table, column);
  if (!rows) return wrap(rows.error(), fmt::format("list {}.{} indexes", table, column));
  for (const auto& row : rows->Values) {
    std::string index = textOr(row[0]);
    if (index.empty()) continue;
    auto done = db.ExecRaw("ALTER TABLE " + QuoteIdentifier(table) + " DROP INDEX " +
                           QuoteIdentifier(index));
    if (!done) return wrap(done.error(), fmt::format("drop index {}.{}", table, index));
  }
  return {};
}

constexpr const char* kSOPChildTables[] = {"sop_nodes", "sop_edges", "sop_runs"};

// True when the table exists and has the column.
Result<bool> tableHasColumn(Session& db, std::string_view table, std::string_view column) {
  auto exists = tableExists(db, table);
  if (!exists || !*exists) return exists;
  return columnExists(db, table, column);
}

Result<> removeLegacySOPVersionColumns(Session& db) {
  for (std::string table : kSOPChildTables) {
    auto has = tableHasColumn(db, table, "sop_id");
    if (!has) return wrap(has.error(), fmt::format("check {} SOP references", table));
    if (!*has) continue;
    auto rows =
        db.Query("SELECT COUNT(*) FROM " + QuoteIdentifier(table) + " WHERE sop_id IS NULL");
    if (!rows) return wrap(rows.error(), fmt::format("check {} SOP references", table));
    auto missing = countOf(*rows);
    if (!missing) return wrap(missing.error(), fmt::format("check {} SOP references", table));
    // Dropping sop_version_id now would lose the only link these rows have
    // to their SOP; the operator must set sop_id first.
    if (*missing > 0)
      return Error::New(
          fmt::format("cannot remove {}.sop_version_id: {} rows have no sop_id", table, *missing));
    auto done = db.ExecRaw("ALTER TABLE " + QuoteIdentifier(table) +
                           " MODIFY COLUMN sop_id BIGINT UNSIGNED NOT NULL");
    if (!done) return wrap(done.error(), fmt::format("make {}.sop_id required", table));
    const std::string dropMessage = fmt::format("drop {}.sop_version_id", table);
    auto versioned = columnExists(db, table, "sop_version_id");
    if (!versioned) return wrap(versioned.error(), dropMessage);
    if (*versioned) {
      auto dropped = dropIndexesForColumn(db, table, "sop_version_id");
      if (!dropped) return dropped.error();
      done = db.ExecRaw("ALTER TABLE " + QuoteIdentifier(table) + " DROP COLUMN sop_version_id");
      if (!done) return wrap(done.error(), dropMessage);
    }
  }
  return dropTableIfExists(db, "sop_versions", "drop sop_versions");
}

// Deletes the rows of a child table (sop_nodes or sop_edges) that belong to
// any version other than the latest published one of their SOP.
// The alias is the table's first letter, as the statement has always read.
Result<> removeHistoricalRows(Session& db, std::string_view table, std::string_view what) {
  const char alias = what.front();
  const std::string message = fmt::format("remove historical SOP {}", what);
  auto versioned = columnExists(db, table, "sop_version_id");
  if (!versioned) return wrap(versioned.error(), message);
  if (!*versioned) return {};
  auto done = db.Exec(fmt::format(
      "DELETE {0} FROM {1} {0} JOIN sop_versions sv ON sv.id = {0}.sop_version_id WHERE "
      "sv.status <> 'published' OR sv.id <> (SELECT MAX(sv2.id) FROM sop_versions sv2 "
      "WHERE sv2.sop_id = sv.sop_id AND sv2.status = 'published')",
      alias, table));
  if (!done) return wrap(done.error(), message);
  return {};
}

Result<> prepareSingleVersionSchema(Session& db) {
  auto sops = tableExists(db, "sops");
  if (!sops) return wrap(sops.error(), "check table sops");
  if (!*sops) return {};
  auto fks = dropAllForeignKeys(db);
  if (!fks) return fks.error();

  auto startNode = columnExists(db, "sops", "start_node_key");
  if (!startNode) return wrap(startNode.error(), "add sops.start_node_key");
  if (!*startNode) {
    auto done = db.ExecRaw(
        "ALTER TABLE sops ADD COLUMN start_node_key VARCHAR(64) NOT NULL DEFAULT 'start'");
    if (!done) return wrap(done.error(), "add sops.start_node_key");
  }
  auto versions = tableExists(db, "sop_versions");
  if (!versions) return wrap(versions.error(), "copy SOP start nodes");
  if (*versions) {
    auto done = db.Exec(
        "UPDATE sops s JOIN sop_versions sv ON sv.id = (SELECT MAX(sv2.id) FROM sop_versions "
        "sv2 WHERE sv2.sop_id = s.id AND sv2.status = 'published') SET s.start_node_key = "
        "COALESCE(NULLIF(sv.start_node_key, ''), NULLIF(s.start_node_key, ''), 'start')");
    if (!done) return wrap(done.error(), "copy SOP start nodes");
  }

  for (std::string table : kSOPChildTables) {
    const std::string addMessage = fmt::format("add {}.sop_id", table);
    auto exists = tableExists(db, table);
    if (!exists) return wrap(exists.error(), addMessage);
    if (!*exists) continue;
    auto linked = columnExists(db, table, "sop_id");
    if (!linked) return wrap(linked.error(), addMessage);
    if (!*linked) {
      auto done = db.ExecRaw("ALTER TABLE " + table + " ADD COLUMN sop_id BIGINT UNSIGNED NULL");
      if (!done) return wrap(done.error(), addMessage);
    }
    if (!*versions) continue;
    const std::string copyMessage = fmt::format("copy {} SOP references", table);
    auto versioned = columnExists(db, table, "sop_version_id");
    if (!versioned) return wrap(versioned.error(), copyMessage);
    if (*versioned) {
      auto done = db.Exec("UPDATE " + table +
                          " x JOIN sop_versions sv ON sv.id = x.sop_version_id SET x.sop_id = "
                          "sv.sop_id");
      if (!done) return wrap(done.error(), copyMessage);
    }
  }

  if (*versions) {
    auto nodes = removeHistoricalRows(db, "sop_nodes", "nodes");
    if (!nodes) return nodes.error();
    auto edges = removeHistoricalRows(db, "sop_edges", "edges");
    if (!edges) return edges.error();
  }
  return removeLegacySOPVersionColumns(db);
}

Result<> dropLegacyKnowledgeSchema(Session& db) {
  for (const char* table : {"knowledge_relations", "knowledge_items"}) {
    auto done = dropTableIfExists(db, table, fmt::format("drop legacy table {}", table));
    if (!done) return done.error();
  }
  auto snapshot = tableHasColumn(db, "sop_runs", "knowledge_snapshot");
  if (!snapshot) return wrap(snapshot.error(), "drop sop_runs.knowledge_snapshot");
  if (*snapshot) {
    auto done = db.ExecRaw("ALTER TABLE sop_runs DROP COLUMN knowledge_snapshot");
    if (!done) return wrap(done.error(), "drop sop_runs.knowledge_snapshot");
  }
  return {};
}

// ---- Auto-migration ----

// The whole schema's catalogue in a fixed number of queries, whatever the
// number of tables.
Result<std::map<std::string, StoredTable>> readCatalogue(Session& db, Server server) {
  std::map<std::string, StoredTable> tables;
  auto names = db.Query(
      "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
      "TABLE_TYPE = 'BASE TABLE'");
  if (!names) return names.error();
  for (const auto& row : names->Values) tables[textOr(row[0])];

  auto columns = db.Query(
      "SELECT TABLE_NAME, COLUMN_NAME, COLUMN_DEFAULT, IS_NULLABLE, DATA_TYPE, "
      "CHARACTER_MAXIMUM_LENGTH, COLUMN_TYPE, COLUMN_KEY, EXTRA, COLUMN_COMMENT, "
      "NUMERIC_PRECISION, NUMERIC_SCALE, DATETIME_PRECISION FROM information_schema.COLUMNS "
      "WHERE TABLE_SCHEMA = DATABASE() ORDER BY TABLE_NAME, ORDINAL_POSITION");
  if (!columns) return columns.error();
  // The first number that cannot be read ends the reading.
  std::optional<Error> bad;
  auto number = [&](const model::Value& v, std::string_view what, const std::string& table,
                    const std::string& column) -> std::optional<uint64_t> {
    auto n = toUint(v);
    if (n) return *n;
    if (!bad) bad = wrap(n.error(), fmt::format("{} of {}.{}", what, table, column));
    return std::nullopt;
  };
  for (const auto& r : columns->Values) {
    auto t = tables.find(textOr(r[0]));
    if (t == tables.end()) continue;  // a view
    StoredColumn c;
    c.name = textOr(r[1]);
    c.defaultValue = toText(r[2]);
    c.nullable = textOr(r[3]) == "YES";
    c.dataType = textOr(r[4]);
    c.charLength = number(r[5], "CHARACTER_MAXIMUM_LENGTH", t->first, c.name);
    c.columnType = textOr(r[6]);
    c.columnKey = textOr(r[7]);
    c.extra = textOr(r[8]);
    c.comment = textOr(r[9]);
    c.numericPrecision = number(r[10], "NUMERIC_PRECISION", t->first, c.name);
    c.numericScale = number(r[11], "NUMERIC_SCALE", t->first, c.name);
    c.datetimePrecision = number(r[12], "DATETIME_PRECISION", t->first, c.name);
    t->second.columns.push_back(std::move(c));
  }
  if (bad) return *bad;

  auto stats = db.Query(
      "SELECT TABLE_NAME, INDEX_NAME, NON_UNIQUE, COLUMN_NAME FROM information_schema.STATISTICS "
      "WHERE TABLE_SCHEMA = DATABASE() AND INDEX_NAME <> 'PRIMARY' "
      "ORDER BY TABLE_NAME, INDEX_NAME, SEQ_IN_INDEX");
  if (!stats) return stats.error();
  for (const auto& r : stats->Values) {
    auto t = tables.find(textOr(r[0]));
    if (t == tables.end()) continue;
    std::string indexName = textOr(r[1]);
    auto nonUnique = number(r[2], "NON_UNIQUE", t->first, indexName);
    auto& index = t->second.indexes[indexName];
    index.unique = nonUnique.value_or(1) == 0;
    index.columns.push_back(textOr(r[3]));
  }
  if (bad) return *bad;

  if (server == Server::kMariaDB) {
    // MariaDB stores json as longtext with a json_valid check named after the
    // column. MySQL 8.0's CHECK_CONSTRAINTS has no TABLE_NAME, hence only
    // here.
    auto checks = db.Query(
        "SELECT TABLE_NAME, CONSTRAINT_NAME FROM information_schema.CHECK_CONSTRAINTS WHERE "
        "CONSTRAINT_SCHEMA = DATABASE() AND LEVEL = 'Column' AND CHECK_CLAUSE = "
        "CONCAT('json_valid(`', CONSTRAINT_NAME, '`)')");
    if (!checks) return checks.error();
    std::set<std::pair<std::string, std::string>> json;
    for (const auto& r : checks->Values) json.emplace(textOr(r[0]), internal::lower(textOr(r[1])));
    for (auto& [name, table] : tables)
      for (auto& c : table.columns) c.jsonCheck = json.count({name, internal::lower(c.name)}) > 0;
  }
  return tables;
}

std::string columnSQL(const model::ColumnDef& c) {
  return QuoteIdentifier(c.name) + " " + c.Definition();
}

std::string createTableSQL(const model::Schema& t) {
  std::string sql = "CREATE TABLE " + QuoteIdentifier(t.name) + " (";
  for (const auto& c : t.columns) sql += columnSQL(c) + ", ";
  sql += "PRIMARY KEY (`id`)";
  for (const auto& c : t.columns) {
    if (c.index == model::Index::kNone) continue;
    sql += c.index == model::Index::kUnique ? ", UNIQUE INDEX " : ", INDEX ";
    sql += QuoteIdentifier(c.indexName) + " (" + QuoteIdentifier(c.name) + ")";
  }
  return sql + ")";
}

}  // namespace

namespace internal {

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool NameLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) <
           std::tolower(static_cast<unsigned char>(y));
  });
}

const StoredColumn* StoredTable::column(std::string_view name) const {
  for (const auto& c : columns)
    if (SameName(c.name, name)) return &c;
  return nullptr;
}

namespace {

class TableMigration {
 public:
  TableMigration(const model::Schema& schema, StoredTable& stored, Server server,
                 const RunStatement& run)
      : schema_(schema), stored_(stored), server_(server), run_(run) {}

  Result<> Run() {
    for (const auto& c : schema_.columns) {
      const StoredColumn* have = stored_.column(c.name);
      if (have == nullptr) {
        auto done = addColumn(c);
        if (!done) return done.error();
        continue;
      }
      if (c.IsPrimaryKey()) continue;
      if (NeedsModify(c, *have, server_)) {
        auto done = alter("MODIFY COLUMN " + columnSQL(c));
        if (!done) return done.error();
      }
      auto done = reconcileUnique(c);
      if (!done) return done.error();
    }
    for (const auto& c : schema_.columns) {
      if (c.index == model::Index::kNone || stored_.indexes.count(c.indexName) > 0) continue;
      auto done = createIndex(c);
      if (!done) return done.error();
    }
    return {};
  }

 private:
  Result<> alter(const std::string& clause) {
    return run_("ALTER TABLE " + QuoteIdentifier(schema_.name) + " " + clause, {});
  }

  // A NOT NULL datetime column cannot be added to a table with rows as it
  // is: the rows would need a zero date, which strict servers refuse and
  // lax ones store as garbage. It is added as NULL, the rows get the time
  // they were created (now, for a row without one), and then it becomes
  // NOT NULL.
  Result<> addColumn(const model::ColumnDef& c) {
    if (!c.IsTime() || c.Nullable())
      return alter("ADD COLUMN " + columnSQL(c) + (c.IsPrimaryKey() ? " PRIMARY KEY" : ""));
    auto added = alter("ADD COLUMN " + QuoteIdentifier(c.name) + " " + c.Type() + " NULL");
    if (!added) return added.error();
    // created_at is declared (and so added) before every other column.
    bool hasCreated = std::any_of(schema_.columns.begin(), schema_.columns.end(),
                                  [](const model::ColumnDef& d) { return d.name == "created_at"; });
    const std::string created = hasCreated ? "COALESCE(`created_at`, ?)" : "?";
    auto filled =
        run_("UPDATE " + QuoteIdentifier(schema_.name) + " SET " + QuoteIdentifier(c.name) + " = " +
                 created + " WHERE " + QuoteIdentifier(c.name) + " IS NULL",
             {Now()});
    if (!filled) return filled.error();
    return alter("MODIFY COLUMN " + columnSQL(c));
  }

  Result<> dropIndex(const std::string& name) {
    auto done = alter("DROP INDEX " + QuoteIdentifier(name));
    if (!done) return done.error();
    stored_.indexes.erase(name);
    return {};
  }

  Result<> createIndex(const model::ColumnDef& c) {
    bool unique = c.index == model::Index::kUnique;
    auto done = run_(std::string(unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") +
                         QuoteIdentifier(c.indexName) + " ON " + QuoteIdentifier(schema_.name) +
                         " (" + QuoteIdentifier(c.name) + ")",
                     {});
    if (!done) return done.error();
    stored_.indexes[c.indexName] = StoredIndex{unique, {c.name}};
    return {};
  }

  // The declared unique index, made when it is missing. A plain index under
  // its name is replaced: CREATE would fail on the name.
  Result<> ensureDeclaredUnique(const model::ColumnDef& c) {
    if (c.index != model::Index::kUnique) return {};
    auto have = stored_.indexes.find(c.indexName);
    if (have != stored_.indexes.end()) {
      if (have->second.unique) return {};
      auto dropped = dropIndex(have->first);
      if (!dropped) return dropped.error();
    }
    return createIndex(c);
  }

  static bool onlyColumn(const StoredIndex& index, std::string_view column) {
    return index.columns.size() == 1 && SameName(index.columns[0], column);
  }

  Result<> reconcileUnique(const model::ColumnDef& c) {
    bool leadsUnique = false;
    for (const auto& [name, index] : stored_.indexes)
      if (index.unique && !index.columns.empty() && SameName(index.columns[0], c.name))
        leadsUnique = true;
    if (!leadsUnique) return ensureDeclaredUnique(c);

    const std::string uni = "uni_" + schema_.name + "_" + c.name;
    std::vector<std::string> extra;
    for (const auto& [name, index] : stored_.indexes)
      if (index.unique && onlyColumn(index, c.name) && !SameName(name, c.indexName) &&
          !SameName(name, uni))
        extra.push_back(name);
    for (const auto& name : extra) {
      auto done = dropIndex(name);
      if (!done) return done.error();
    }
    // Uniqueness is declared only through the named unique index, never as a
    // column constraint, so a uni_ constraint is always surplus.
    auto u = stored_.indexes.find(uni);
    if (u != stored_.indexes.end() && u->second.unique) {
      auto done = dropIndex(u->first);
      if (!done) return done.error();
    }
    return ensureDeclaredUnique(c);
  }

  const model::Schema& schema_;
  StoredTable& stored_;
  Server server_;
  const RunStatement& run_;
};

}  // namespace

Result<> ReconcileTable(const model::Schema& schema, StoredTable& stored, Server server,
                        const RunStatement& run) {
  return TableMigration(schema, stored, server, run).Run();
}

}  // namespace internal

namespace {

Result<> autoMigrate(Session& db) {
  Server server = db.IsMariaDB() ? Server::kMariaDB : Server::kMySQL;
  auto catalogue = readCatalogue(db, server);
  if (!catalogue) return wrap(catalogue.error(), "read the schema catalogue");
  // DDL through the text protocol; a statement with values (filling a new
  // column) prepared.
  internal::RunStatement run = [&](const std::string& sql,
                                   std::vector<model::Value> values) -> Result<> {
    if (values.empty()) {
      auto done = db.ExecRaw(sql);
      if (!done) return done.error();
      return {};
    }
    std::vector<Arg> args;
    for (auto& v : values) args.push_back(Arg{std::move(v)});
    auto done = internal::Access::exec(db, sql, std::move(args));
    if (!done) return done.error();
    return {};
  };
  for (const model::Schema* schema : model::AllTables()) {
    auto stored = catalogue->find(schema->name);
    if (stored == catalogue->end()) {
      auto done = db.ExecRaw(createTableSQL(*schema));
      if (!done) return done.error();
      continue;
    }
    auto done = internal::ReconcileTable(*schema, stored->second, server, run);
    if (!done) return done.error();
  }
  return {};
}

// The legacy clean-ups, then the tables.
Result<> synchronise(Session& db) {
  for (auto step : {dropAllForeignKeys, dropUnusedLegacyTables, prepareSingleVersionSchema,
                    dropLegacyKnowledgeSchema}) {
    auto done = step(db);
    if (!done) return done.error();
  }
  return autoMigrate(db);
}

constexpr int kSynchroniseAttempts = 3;
constexpr std::chrono::milliseconds kSynchronisePause{100};

}  // namespace

Result<> AutoMigrate(Session& db) {
  if (db.InTransaction())
    return errors::Error::New("schema synchronisation cannot run inside a transaction");
  for (int attempt = 1;; ++attempt) {
    auto done = synchronise(db);
    const errors::Error* cause = done ? nullptr : done.error().Find(errors::Kind::kDatabase);
    if (cause == nullptr || cause->Number() != kErrDeadlock || attempt == kSynchroniseAttempts) {
      return done;
    }
    // Another node's schema change got in the way: let it finish.
    std::this_thread::sleep_for(kSynchronisePause * attempt);
  }
}

}  // namespace database
