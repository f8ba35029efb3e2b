#include "internal/database/migrate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/config/config.h"
#include "internal/database/database.h"
#include "internal/database/database_testing.h"
#include "internal/database/migrate_internal.h"
#include "internal/model/table.h"
#include "internal/model/tenancy.h"
#include "internal/testsupport/mysql_fixture.h"

namespace database {
namespace {

using internal::NeedsModify;
using internal::Server;
using internal::StoredColumn;
using internal::StoredDefault;
using internal::StoredIndex;
using internal::StoredTable;

// ---- Catalogue interpretation, for both servers ----

model::ColumnDef declared(model::ColumnKind kind, int size = 0) {
  model::ColumnDef d;
  d.name = "c";
  d.kind = kind;
  d.size = size;
  return d;
}

// A catalogue row: data type, column type, char length, numeric and
// datetime precision, nullability, default (nullopt = SQL NULL).
StoredColumn stored(std::string dataType, std::string columnType, std::optional<uint64_t> chars,
                    std::optional<uint64_t> numeric, std::optional<uint64_t> datetime,
                    bool nullable, std::optional<std::string> def = std::nullopt) {
  StoredColumn c;
  c.name = "c";
  c.dataType = std::move(dataType);
  c.columnType = std::move(columnType);
  c.charLength = chars;
  c.numericPrecision = numeric;
  c.datetimePrecision = datetime;
  c.nullable = nullable;
  c.defaultValue = std::move(def);
  return c;
}

TEST(CatalogueTest, StoredDefaults) {
  static const struct {
    Server server;
    std::optional<std::string> raw;
    std::optional<std::string> want;
  } kCases[] = {
      {Server::kMariaDB, std::nullopt, std::nullopt},
      {Server::kMariaDB, "NULL", std::nullopt},  // nullable column without default
      {Server::kMariaDB, "'NULL'", "NULL"},
      {Server::kMariaDB, "'start'", "start"},
      {Server::kMariaDB, "'it''s'", "it's"},
      {Server::kMariaDB, "''", ""},
      {Server::kMariaDB, "0", "0"},
      {Server::kMariaDB, "current_timestamp(3)", "current_timestamp(3)"},
      {Server::kMySQL, std::nullopt, std::nullopt},
      {Server::kMySQL, "start", "start"},
      {Server::kMySQL, "NULL", "NULL"},  // MySQL says "no default" with SQL NULL only
      {Server::kMySQL, "", ""},
  };
  for (const auto& c : kCases) {
    StoredColumn col;
    col.defaultValue = c.raw;
    EXPECT_EQ(c.want, StoredDefault(col, c.server))
        << (c.server == Server::kMariaDB ? "MariaDB " : "MySQL ") << c.raw.value_or("<NULL>");
  }
}

TEST(CatalogueTest, ColumnsMatchingTheirDeclarationAreLeftAlone) {
  using K = model::ColumnKind;
  auto json = [](bool nullable, std::optional<std::string> def) {
    auto c = stored("longtext", "longtext", 4294967295u, {}, {}, nullable, std::move(def));
    c.jsonCheck = true;
    return c;
  };
  static const struct {
    const char* what;
    Server server;
    model::ColumnDef decl;
    StoredColumn have;
  } kCases[] = {
      // MySQL 8.0: no display widths, json is json, no default is SQL NULL.
      {"8.0 ref", Server::kMySQL, declared(K::kRef),
       stored("bigint", "bigint unsigned", {}, 20, {}, false)},
      {"8.0 optref", Server::kMySQL, declared(K::kOptRef),
       stored("bigint", "bigint unsigned", {}, 20, {}, true)},
      {"8.0 int", Server::kMySQL, declared(K::kInt), stored("bigint", "bigint", {}, 19, {}, false)},
      {"8.0 flag", Server::kMySQL, declared(K::kFlag),
       stored("tinyint", "tinyint(1)", {}, 3, {}, false)},
      {"8.0 varchar", Server::kMySQL, declared(K::kText, 64),
       stored("varchar", "varchar(64)", 64, {}, {}, false)},
      {"8.0 text", Server::kMySQL, declared(K::kLongText),
       stored("text", "text", 65535, {}, {}, false)},
      {"8.0 json", Server::kMySQL, declared(K::kJSON), stored("json", "json", {}, {}, {}, false)},
      {"8.0 optjson", Server::kMySQL, declared(K::kOptJSON),
       stored("json", "json", {}, {}, {}, true)},
      {"8.0 time", Server::kMySQL, declared(K::kTime),
       stored("datetime", "datetime(3)", {}, {}, 3, false)},
      {"8.0 opttime", Server::kMySQL, declared(K::kOptTime),
       stored("datetime", "datetime(3)", {}, {}, 3, true)},
      // MariaDB: display widths, json as longtext with a check, bare NULL.
      {"maria ref", Server::kMariaDB, declared(K::kRef),
       stored("bigint", "bigint(20) unsigned", {}, 20, {}, false)},
      {"maria optref", Server::kMariaDB, declared(K::kOptRef),
       stored("bigint", "bigint(20) unsigned", {}, 20, {}, true, "NULL")},
      {"maria int", Server::kMariaDB, declared(K::kInt),
       stored("bigint", "bigint(20)", {}, 19, {}, false)},
      {"maria flag", Server::kMariaDB, declared(K::kFlag),
       stored("tinyint", "tinyint(1)", {}, 3, {}, false)},
      {"maria varchar", Server::kMariaDB, declared(K::kText, 191),
       stored("varchar", "varchar(191)", 191, {}, {}, false)},
      {"maria json", Server::kMariaDB, declared(K::kJSON), json(false, std::nullopt)},
      {"maria optjson", Server::kMariaDB, declared(K::kOptJSON), json(true, "NULL")},
      {"maria opttime", Server::kMariaDB, declared(K::kOptTime),
       stored("datetime", "datetime(3)", {}, {}, 3, true, "NULL")},
      // Stored nullable, declared NOT NULL: left nullable.
      {"nullable kept", Server::kMariaDB, declared(K::kText, 24),
       stored("varchar", "varchar(24)", 24, {}, {}, true, "NULL")},
  };
  for (const auto& c : kCases) EXPECT_FALSE(NeedsModify(c.decl, c.have, c.server)) << c.what;
}

TEST(CatalogueTest, DriftedColumnsAreRedefined) {
  using K = model::ColumnKind;
  auto withComment = stored("varchar", "varchar(64)", 64, {}, {}, false);
  withComment.comment = "old";
  static const struct {
    const char* what;
    Server server;
    model::ColumnDef decl;
    StoredColumn have;
  } kCases[] = {
      {"narrow varchar", Server::kMariaDB, declared(K::kText, 64),
       stored("varchar", "varchar(32)", 32, {}, {}, false)},
      {"narrow varchar 8.0", Server::kMySQL, declared(K::kText, 64),
       stored("varchar", "varchar(32)", 32, {}, {}, false)},
      {"text for varchar", Server::kMariaDB, declared(K::kText, 128),
       stored("text", "text", 65535, {}, {}, false)},
      {"int for bigint", Server::kMySQL, declared(K::kInt),
       stored("int", "int", {}, 10, {}, false)},
      {"datetime(0)", Server::kMySQL, declared(K::kOptTime),
       stored("datetime", "datetime", {}, {}, 0, true)},
      {"not null, declared null", Server::kMySQL, declared(K::kOptRef),
       stored("bigint", "bigint unsigned", {}, 20, {}, false)},
      {"quoted default", Server::kMariaDB, declared(K::kText, 64),
       stored("varchar", "varchar(64)", 64, {}, {}, false, "'start'")},
      {"bare default 8.0", Server::kMySQL, declared(K::kText, 64),
       stored("varchar", "varchar(64)", 64, {}, {}, false, "start")},
      {"empty default", Server::kMariaDB, declared(K::kText, 64),
       stored("varchar", "varchar(64)", 64, {}, {}, false, "''")},
      {"numeric default", Server::kMariaDB, declared(K::kInt),
       stored("bigint", "bigint(20)", {}, 19, {}, false, "0")},
      {"comment", Server::kMySQL, declared(K::kText, 64), withComment},
      {"longtext without json check", Server::kMariaDB, declared(K::kJSON),
       stored("longtext", "longtext", 4294967295u, {}, {}, false)},
      {"longtext on 8.0", Server::kMySQL, declared(K::kJSON),
       stored("longtext", "longtext", 4294967295u, {}, {}, false)},
  };
  for (const auto& c : kCases) EXPECT_TRUE(NeedsModify(c.decl, c.have, c.server)) << c.what;

  // The primary key is never redefined.
  model::ColumnDef id = declared(K::kID);
  EXPECT_FALSE(
      NeedsModify(id, stored("int", "int(11)", {}, 10, {}, false, "'1'"), Server::kMariaDB));
}

// The tenants table as MySQL 8.0's catalogue describes it once created.
StoredTable storedTenants() {
  auto col = [](std::string name, std::string dataType, std::string columnType,
                std::optional<uint64_t> chars, bool nullable) {
    StoredColumn c =
        stored(std::move(dataType), std::move(columnType), chars, {}, {}, nullable, std::nullopt);
    c.name = std::move(name);
    if (c.dataType == "datetime") c.datetimePrecision = 3;
    return c;
  };
  StoredTable t;
  t.columns = {
      col("id", "bigint", "bigint unsigned", {}, false),
      col("created_at", "datetime", "datetime(3)", {}, true),
      col("updated_at", "datetime", "datetime(3)", {}, true),
      col("name", "varchar", "varchar(128)", 128, false),
      col("slug", "varchar", "varchar(64)", 64, false),
      col("status", "varchar", "varchar(24)", 24, false),
  };
  t.indexes["idx_tenants_slug"] = StoredIndex{true, {"slug"}};
  return t;
}

TEST(ReconcileTest, NamesAreComparedAsTheServerComparesThem) {
  const model::Schema& tenants = model::TableOf<model::Tenant>().schema();
  auto upper = [](std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
  };
  static const struct {
    const char* what;
    std::function<void(StoredTable&)> change;
    std::vector<std::string> want;
  } kCases[] = {
      {"as created", [](StoredTable&) {}, {}},
      {"columns in other letter case",
       [&](StoredTable& t) {
         for (auto& c : t.columns) c.name = upper(c.name);
         t.indexes.begin()->second.columns = {"Slug"};
       },
       {}},
      {"index name in other letter case",
       [](StoredTable& t) {
         t.indexes.clear();
         t.indexes["IDX_Tenants_Slug"] = StoredIndex{true, {"SLUG"}};
       },
       {}},
      {"a surplus unique index in other letter case is still surplus",
       [](StoredTable& t) {
         t.indexes["Slug"] = StoredIndex{true, {"SLUG"}};
       },
       {"ALTER TABLE `tenants` DROP INDEX `Slug`"}},
      {"a column really missing is added",
       [](StoredTable& t) { t.columns.pop_back(); },
       {"ALTER TABLE `tenants` ADD COLUMN `status` varchar(24) NOT NULL"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    StoredTable table = storedTenants();
    c.change(table);
    std::vector<SchemaStatement> planned;
    internal::PlanTable(tenants, table, Server::kMySQL, Now(), planned);
    std::vector<std::string> sent;
    for (const auto& s : planned) sent.push_back(s.SQL);
    EXPECT_EQ(c.want, sent);
  }
}

// ---- Against a real server ----

std::string readFile(const std::string& name) {
  std::ifstream in(std::string(DATABASE_TESTDATA) + "/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string text(const model::Value& v) {
  if (std::holds_alternative<std::monostate>(v)) return "NULL";
  if (const auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (const auto* u = std::get_if<uint64_t>(&v)) return std::to_string(*u);
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return "?";
}

class MigrateTest : public testsupport::MySQLTest {
 protected:
  // A fresh, empty database for one test.
  std::unique_ptr<testsupport::ScratchDatabase> fresh() {
    auto s = testsupport::ScratchDatabase::Create(Config(), Log(), testsupport::Migrate::kNo);
    if (!s) ADD_FAILURE() << s.error().Text();
    return s ? std::move(*s) : nullptr;
  }

  static void load(database::DB& db, const std::string& file) {
    auto done = db.ExecRaw(readFile(file));
    ASSERT_TRUE(done) << done.error().Text();
  }

  // Rows as "a,b;c,d".
  static std::string rows(Session& db, const std::string& sql) {
    auto r = db.Query(sql);
    if (!r) return "error: " + r.error().Text();
    std::string out;
    for (const auto& row : r->Values) {
      if (!out.empty()) out += ";";
      for (size_t i = 0; i < row.size(); ++i) out += (i ? "," : "") + text(row[i]);
    }
    return out;
  }

  // Everything the catalogue says about the schema, and a checksum of the
  // data, as text; equal snapshots mean nothing changed.
  static std::string snapshot(database::DB& db) {
    std::string s = rows(db,
                         "SELECT TABLE_NAME, COLUMN_NAME, ORDINAL_POSITION, COLUMN_TYPE, "
                         "IS_NULLABLE, COALESCE(COLUMN_DEFAULT, '<none>'), COLUMN_COMMENT "
                         "FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
                         "ORDER BY TABLE_NAME, ORDINAL_POSITION");
    s += "\n" + rows(db,
                     "SELECT TABLE_NAME, INDEX_NAME, NON_UNIQUE, SEQ_IN_INDEX, COLUMN_NAME "
                     "FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() "
                     "ORDER BY TABLE_NAME, INDEX_NAME, SEQ_IN_INDEX");
    s += "\n" + rows(db,
                     "SELECT TABLE_NAME, CONSTRAINT_NAME, CONSTRAINT_TYPE FROM "
                     "information_schema.TABLE_CONSTRAINTS WHERE CONSTRAINT_SCHEMA = DATABASE() "
                     "ORDER BY TABLE_NAME, CONSTRAINT_NAME");
    for (const char* t : {"sops", "sop_nodes", "sop_edges", "sop_runs", "tenants"})
      s += "\n" + rows(db, std::string("SELECT COUNT(*), COALESCE(SUM(CRC32(CONCAT_WS('|', "
                                       "id, updated_at))), 0) FROM ") +
                               t);
    return s;
  }

  // Checks that every table of the current schema is there with exactly the
  // declared columns (in order when inOrder), nullability and indexes.
  static void expectCurrentSchema(database::DB& db, bool inOrder) {
    Server server = db.IsMariaDB() ? Server::kMariaDB : Server::kMySQL;
    auto cols = db.Query(
        "SELECT TABLE_NAME, COLUMN_NAME, COLUMN_DEFAULT, IS_NULLABLE, DATA_TYPE, "
        "CHARACTER_MAXIMUM_LENGTH, COLUMN_TYPE, NUMERIC_PRECISION, DATETIME_PRECISION "
        "FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
        "ORDER BY TABLE_NAME, ORDINAL_POSITION");
    ASSERT_TRUE(cols) << cols.error().Text();
    auto checks = rows(db,
                       "SELECT CONCAT(TABLE_NAME, '.', CONSTRAINT_NAME) FROM "
                       "information_schema.CHECK_CONSTRAINTS WHERE CONSTRAINT_SCHEMA = "
                       "DATABASE() AND CHECK_CLAUSE = CONCAT('json_valid(`', CONSTRAINT_NAME, "
                       "'`)')");
    std::map<std::string, std::vector<StoredColumn>> stored;
    for (const auto& r : cols->Values) {
      StoredColumn c;
      c.name = text(r[1]);
      if (!std::holds_alternative<std::monostate>(r[2])) c.defaultValue = text(r[2]);
      c.nullable = text(r[3]) == "YES";
      c.dataType = text(r[4]);
      if (!std::holds_alternative<std::monostate>(r[5])) c.charLength = std::stoull(text(r[5]));
      c.columnType = text(r[6]);
      if (!std::holds_alternative<std::monostate>(r[7]))
        c.numericPrecision = std::stoull(text(r[7]));
      if (!std::holds_alternative<std::monostate>(r[8]))
        c.datetimePrecision = std::stoull(text(r[8]));
      c.jsonCheck =
          (";" + checks + ";").find(";" + text(r[0]) + "." + c.name + ";") != std::string::npos;
      stored[text(r[0])].push_back(c);
    }
    std::set<std::string> want;
    for (const model::Schema* t : model::AllTables()) {
      want.insert(t->name);
      SCOPED_TRACE(t->name);
      auto& have = stored[t->name];
      ASSERT_EQ(t->columns.size(), have.size());
      std::set<std::string> declaredIndexes;  // sorted by name, as read back below
      for (size_t i = 0; i < t->columns.size(); ++i) {
        const auto& d = t->columns[i];
        const StoredColumn* c = nullptr;
        for (const auto& h : have)
          if (h.name == d.name) c = &h;
        ASSERT_NE(nullptr, c) << d.name;
        if (inOrder) {
          EXPECT_EQ(d.name, have[i].name);
        }
        EXPECT_EQ(d.Nullable(), c->nullable) << d.name;
        EXPECT_FALSE(NeedsModify(d, *c, server)) << d.name << " stored as " << c->columnType;
        if (d.IsJSON()) {
          EXPECT_TRUE(c->dataType == "json" || c->jsonCheck) << d.name;
        }
        if (d.index != model::Index::kNone)
          declaredIndexes.insert(d.indexName + (d.index == model::Index::kUnique ? ",0," : ",1,") +
                                 d.name);
      }
      std::string indexes;
      for (const auto& i : declaredIndexes) indexes += (indexes.empty() ? "" : ";") + i;
      EXPECT_EQ(indexes, rows(db,
                              "SELECT INDEX_NAME, NON_UNIQUE, COLUMN_NAME FROM "
                              "information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() AND "
                              "TABLE_NAME = '" +
                                  t->name +
                                  "' AND INDEX_NAME <> 'PRIMARY' "
                                  "ORDER BY INDEX_NAME, SEQ_IN_INDEX"));
    }
    std::set<std::string> have;
    for (const auto& [name, c] : stored) have.insert(name);
    EXPECT_EQ(want, have);
  }

  // The statements other than catalogue reads that a run of AutoMigrate
  // sends, from the server's general log; nullopt when the account may not
  // switch it on.
  static std::optional<std::string> writesOf(database::DB& db) {
    // The general log is the server's, shared by every test process that
    // ctest runs at the same time: one of them at a time switches it.
    auto guard = db.Acquire();
    if (!guard) return "error: " + guard.error().Text();
    auto locked = guard->Query("SELECT GET_LOCK('seed-test-general-log', 120)");
    if (!locked) return "error: " + locked.error().Text();
    auto writes = loggedWritesOf(db);
    (void)guard->Query("SELECT RELEASE_LOCK('seed-test-general-log')");
    return writes;
  }

  static std::optional<std::string> loggedWritesOf(database::DB& db) {
    if (!db.ExecRaw("SET GLOBAL log_output = 'TABLE'")) return std::nullopt;
    if (!db.ExecRaw("TRUNCATE TABLE mysql.general_log")) return std::nullopt;
    if (!db.ExecRaw("SET GLOBAL general_log = 'ON'")) return std::nullopt;
    auto done = AutoMigrate(db);
    (void)db.ExecRaw("SET GLOBAL general_log = 'OFF'");
    EXPECT_TRUE(done) << done.error().Text();
    auto logged = db.Query(
        "SELECT CONVERT(argument USING utf8mb4) FROM mysql.general_log WHERE command_type IN "
        "('Query', 'Execute') AND CONVERT(argument USING utf8mb4) NOT LIKE "
        "'%information_schema.%' AND CONVERT(argument USING utf8mb4) NOT LIKE 'SET GLOBAL%' "
        // The session lock_wait_timeout set around each schema change.
        "AND CONVERT(argument USING utf8mb4) NOT LIKE '%lock_wait_timeout%' "
        // Only this database's connections: other suites may share the server.
        "AND thread_id IN (SELECT ID FROM information_schema.PROCESSLIST WHERE DB = "
        "DATABASE()) ORDER BY event_time");
    if (!logged) return "error: " + logged.error().Text();
    // A statement logged twice in a row is one statement (a server logs a
    // prepared statement again when it re-prepares it after its table
    // changed; the layer prepares none, but the check holds either way).
    // A data step is one statement sent per chunk, each with its range of
    // ids (and a bound time written in), after reading where the chunk
    // ends: shown as the plan shows it, once.
    static const std::regex kBound("(TIMESTAMP)?'[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:.]+'");
    static const std::regex kRange("BETWEEN [0-9]+ AND [0-9]+$");
    static const std::regex kChunkEnd(
        "SELECT (MIN|MAX)\\(`id`\\) FROM .*|SELECT `id` FROM .* OFFSET [0-9]+");
    std::string out, last;
    for (const auto& row : logged->Values) {
      std::string sql = text(row[0]);
      if (std::regex_match(sql, kChunkEnd)) continue;
      sql = std::regex_replace(std::regex_replace(sql, kBound, "?"), kRange, "BETWEEN ? AND ?");
      if (sql == last) continue;
      out += (out.empty() ? "" : ";") + sql;
      last = sql;
    }
    return out;
  }

  // What the server counted of schema changes and writes on one session
  // since it began, by counter.
  static std::map<std::string, int64_t> changeCounters(Session& conn) {
    std::map<std::string, int64_t> out;
    auto r = conn.Query(
        "SHOW SESSION STATUS WHERE Variable_name IN ('Com_alter_table', 'Com_create_table', "
        "'Com_create_index', 'Com_drop_table', 'Com_drop_index', 'Com_insert', 'Com_update', "
        "'Com_update_multi', 'Com_delete', 'Com_delete_multi')");
    EXPECT_TRUE(r) << r.error().Text();
    if (!r) return out;
    for (const auto& row : r->Values) out[text(row[0])] = std::stoll(text(row[1]));
    EXPECT_EQ(10u, out.size());
    return out;
  }

  // The counters that moved between before and after, as "name+n;…".
  static std::string moved(const std::map<std::string, int64_t>& before,
                           const std::map<std::string, int64_t>& after) {
    std::string out;
    for (const auto& [name, n] : after) {
      auto was = before.find(name);
      int64_t delta = n - (was == before.end() ? 0 : was->second);
      if (delta != 0) out += (out.empty() ? "" : ";") + name + "+" + std::to_string(delta);
    }
    return out;
  }
};

// Besides catalogue reads, a run on an up-to-date database sends nothing.
constexpr const char* kFixedPointWrites = "";

TEST_F(MigrateTest, EmptyDatabaseGetsTheCurrentSchemaAndStaysAtAFixedPoint) {
  auto scratch = fresh();
  ASSERT_NE(nullptr, scratch);
  database::DB& db = scratch->DB();
  // On an empty database only the 27 CREATE TABLE statements change anything.
  auto created = writesOf(db);
  if (created) {
    int tables = 0;
    for (size_t at = 0; (at = created->find("CREATE TABLE ", at)) != std::string::npos; ++at)
      ++tables;
    EXPECT_EQ(27, tables);
    EXPECT_EQ(26, std::count(created->begin(), created->end(), ';')) << "other writes";
    EXPECT_EQ(0u, created->rfind("CREATE TABLE `tenants` (`id` bigint unsigned AUTO_INCREMENT "
                                 "NOT NULL, `created_at` datetime(3) NULL, ",
                                 0))
        << *created;
  } else {
    auto done = AutoMigrate(db);
    ASSERT_TRUE(done) << done.error().Text();
  }
  expectCurrentSchema(db, true);

  // Later runs change nothing and issue the same statements every time.
  std::string before = snapshot(db);
  uint64_t start = db.GetStats().Statements;
  ASSERT_TRUE(AutoMigrate(db));
  uint64_t second = db.GetStats().Statements - start;
  ASSERT_TRUE(AutoMigrate(db));
  uint64_t third = db.GetStats().Statements - start - second;
  EXPECT_EQ(second, third);
  EXPECT_EQ(before, snapshot(db));

  auto writes = writesOf(db);
  if (!writes) GTEST_SKIP() << "general log not available";
  EXPECT_EQ(kFixedPointWrites, *writes);
}

TEST_F(MigrateTest, LegacyDatabaseIsCollapsedToOneVersionPerSOP) {
  auto scratch = fresh();
  ASSERT_NE(nullptr, scratch);
  database::DB& db = scratch->DB();
  load(db, "legacy.sql");
  auto done = AutoMigrate(db);
  ASSERT_TRUE(done) << done.error().Text();

  EXPECT_EQ("", rows(db,
                     "SELECT CONSTRAINT_NAME FROM information_schema.TABLE_CONSTRAINTS WHERE "
                     "CONSTRAINT_SCHEMA = DATABASE() AND CONSTRAINT_TYPE = 'FOREIGN KEY'"));
  EXPECT_EQ("", rows(db,
                     "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = "
                     "DATABASE() AND (TABLE_NAME LIKE 'knowledge%' OR TABLE_NAME = "
                     "'sop_versions')"));
  EXPECT_EQ("", rows(db,
                     "SELECT CONCAT(TABLE_NAME, '.', COLUMN_NAME) FROM information_schema.COLUMNS "
                     "WHERE TABLE_SCHEMA = DATABASE() AND COLUMN_NAME IN ('sop_version_id', "
                     "'knowledge_snapshot')"));
  EXPECT_EQ("1,greet;2,start;3,start", rows(db, "SELECT id, start_node_key FROM sops ORDER BY id"));
  EXPECT_EQ("4,1;5,1;6,1;8,3", rows(db, "SELECT id, sop_id FROM sop_nodes ORDER BY id"));
  EXPECT_EQ("3,1;4,1;7,3", rows(db, "SELECT id, sop_id FROM sop_edges ORDER BY id"));
  EXPECT_EQ("1,1;2,1;3,1;4,2", rows(db, "SELECT id, sop_id FROM sop_runs ORDER BY id"));
  // json compared as a value: MySQL normalises the stored text.
  EXPECT_EQ(nlohmann::json::parse(R"({"stage_key":"symptom"})"),
            nlohmann::json::parse(rows(db, "SELECT config FROM sop_nodes WHERE id = 5")));
  // The legacy tables keep their column order (sop_id was added last); all
  // else is the current schema, start_node_key without its 'start' default.
  expectCurrentSchema(db, false);

  std::string before = snapshot(db);
  ASSERT_TRUE(AutoMigrate(db));
  EXPECT_EQ(before, snapshot(db));
}

TEST_F(MigrateTest, RunWithoutSOPIsRefusedUntilItsSOPIsSet) {
  auto scratch = fresh();
  ASSERT_NE(nullptr, scratch);
  database::DB& db = scratch->DB();
  load(db, "legacy.sql");
  ASSERT_TRUE(db.ExecRaw(
      "SET FOREIGN_KEY_CHECKS = 0; INSERT INTO sop_runs (id, tenant_id, sop_version_id, "
      "operator_id, external_ref, current_node_key, status, answers, input, derived, outputs, "
      "script_state, result) VALUES (5, 1, 999, 7, 'run-orphan', 'start', 'running', '{}', "
      "'{}', '{}', '{}', '{}', ''); SET FOREIGN_KEY_CHECKS = 1"));

  auto done = AutoMigrate(db);
  ASSERT_FALSE(done);
  EXPECT_EQ("cannot remove sop_runs.sop_version_id: 1 rows have no sop_id", done.error().Text());
  // Nodes and edges are converted; runs and sop_versions are left.
  EXPECT_EQ("sop_runs.sop_version_id",
            rows(db,
                 "SELECT CONCAT(TABLE_NAME, '.', COLUMN_NAME) FROM information_schema.COLUMNS "
                 "WHERE TABLE_SCHEMA = DATABASE() AND COLUMN_NAME = 'sop_version_id'"));
  EXPECT_EQ("sop_nodes,NO;sop_edges,NO;sop_runs,YES",
            rows(db,
                 "SELECT TABLE_NAME, IS_NULLABLE FROM information_schema.COLUMNS WHERE "
                 "TABLE_SCHEMA = DATABASE() AND COLUMN_NAME = 'sop_id' AND TABLE_NAME <> "
                 "'sop_versions' ORDER BY "
                 "FIELD(TABLE_NAME, 'sop_nodes', 'sop_edges', 'sop_runs')"));
  EXPECT_EQ("6", rows(db, "SELECT COUNT(*) FROM sop_versions"));
  EXPECT_EQ("4,5,6,8", rows(db, "SELECT GROUP_CONCAT(id ORDER BY id) FROM sop_nodes"));

  ASSERT_TRUE(db.Exec("UPDATE sop_runs SET sop_id = 1 WHERE id = 5"));
  done = AutoMigrate(db);
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ("1,1;2,1;3,1;4,2;5,1", rows(db, "SELECT id, sop_id FROM sop_runs ORDER BY id"));
  EXPECT_EQ("", rows(db,
                     "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = "
                     "DATABASE() AND TABLE_NAME = 'sop_versions'"));
  expectCurrentSchema(db, false);
}

TEST_F(MigrateTest, DriftedColumnsAndUniqueIndexesAreReconciled) {
  auto scratch = fresh();
  ASSERT_NE(nullptr, scratch);
  database::DB& db = scratch->DB();
  load(db, "legacy_drift.sql");
  auto done = AutoMigrate(db);
  ASSERT_TRUE(done) << done.error().Text();

  auto describe = [&](const std::string& table) {
    return rows(db,
                "SELECT COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, COALESCE(COLUMN_DEFAULT, "
                "'<none>'), COLUMN_COMMENT FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = "
                "DATABASE() AND TABLE_NAME = '" +
                    table +
                    "' AND COLUMN_NAME IN ('name', "
                    "'slug', 'status', 'display_name', 'created_at', 'updated_at', 'sort_order', "
                    "'validation') ORDER BY ORDINAL_POSITION");
  };
  // Widened, default and comment gone; the nullable status stays nullable.
  std::string nullDefault = db.IsMariaDB() ? "NULL" : "<none>";
  EXPECT_EQ("created_at,datetime(3),YES," + nullDefault + ",;updated_at,datetime(3),YES," +
                nullDefault +
                ",;name,varchar(128),NO,<none>,;slug,varchar(64),NO,<none>,;"
                "status,varchar(24),YES," +
                nullDefault + ",",
            describe("tenants"));
  EXPECT_EQ("1,default", rows(db, "SELECT id, slug FROM tenants"));
  std::string bigint = db.IsMariaDB() ? "bigint(20)" : "bigint";
  EXPECT_EQ("created_at,datetime(3),YES," + nullDefault + ",;updated_at,datetime(3),YES," +
                nullDefault + ",;sort_order," + bigint + ",NO,<none>,;validation," +
                (db.IsMariaDB() ? "longtext" : "json") + ",NO,<none>,",
            describe("scenario_fields"));
  // Surplus unique indexes are replaced by the declared ones.
  EXPECT_EQ("tenants,idx_tenants_slug,0;users,idx_users_username,0",
            rows(db,
                 "SELECT TABLE_NAME, INDEX_NAME, NON_UNIQUE FROM information_schema.STATISTICS "
                 "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME IN ('tenants', 'users') AND "
                 "INDEX_NAME <> 'PRIMARY' ORDER BY TABLE_NAME, INDEX_NAME"));

  std::string before = snapshot(db);
  ASSERT_TRUE(AutoMigrate(db));
  EXPECT_EQ(before, snapshot(db));
}

TEST_F(MigrateTest, RequiredDateTimeColumnsAddedToTablesWithRowsGetSoundValues) {
  auto scratch = fresh();
  ASSERT_NE(nullptr, scratch);
  database::DB& db = scratch->DB();
  ASSERT_TRUE(AutoMigrate(db));
  // Tables of an older back end: rows, and no expiry or availability time.
  auto legacy = db.ExecRaw(
      "INSERT INTO refresh_tokens (created_at, tenant_id, user_id, token_hash, expires_at) "
      "VALUES ('2024-05-06 07:08:09.123', 1, 1, 'a', NOW()), (NULL, 1, 1, 'b', NOW());"
      "INSERT INTO multitable_outbox (created_at, tenant_id, resource, resource_id, action, "
      "payload, dedupe_key, status, attempts, available_at, last_error) VALUES "
      "('2024-05-06 07:08:09.123', 1, 'r', 1, 'a', '{}', 'd', 'pending', 0, NOW(), '');"
      "ALTER TABLE refresh_tokens DROP COLUMN expires_at;"
      "ALTER TABLE multitable_outbox DROP COLUMN available_at");
  ASSERT_TRUE(legacy) << legacy.error().Text();
  auto before = std::chrono::floor<std::chrono::seconds>(Now());
  auto done = AutoMigrate(db);
  ASSERT_TRUE(done) << done.error().Text();

  EXPECT_EQ("multitable_outbox,available_at,NO;refresh_tokens,expires_at,NO",
            rows(db,
                 "SELECT TABLE_NAME, COLUMN_NAME, IS_NULLABLE FROM information_schema.COLUMNS "
                 "WHERE TABLE_SCHEMA = DATABASE() AND COLUMN_NAME IN ('expires_at', "
                 "'available_at') AND TABLE_NAME <> 'public_run_sessions' ORDER BY TABLE_NAME"));
  // A row keeps the time it was created; one without gets the time of the run.
  EXPECT_EQ("2024-05-06 07:08:09.123",
            rows(db, "SELECT CAST(expires_at AS CHAR) FROM refresh_tokens WHERE token_hash = 'a'"));
  EXPECT_EQ("2024-05-06 07:08:09.123",
            rows(db, "SELECT CAST(available_at AS CHAR) FROM multitable_outbox"));
  auto fresh = First<model::RefreshToken>(db, "token_hash = ?", "b");
  ASSERT_TRUE(fresh) << fresh.error().Text();
  EXPECT_GE(fresh->ExpiresAt, before);
  EXPECT_LE(fresh->ExpiresAt, Now());
  EXPECT_EQ("0",
            rows(db,
                 "SELECT (SELECT COUNT(*) FROM refresh_tokens WHERE expires_at < '1971-01-01') "
                 "+ (SELECT COUNT(*) FROM multitable_outbox WHERE available_at < "
                 "'1971-01-01')"));
  expectCurrentSchema(db, false);

  std::string settled = snapshot(db);
  ASSERT_TRUE(AutoMigrate(db));
  EXPECT_EQ(settled, snapshot(db));
}

TEST_F(MigrateTest, FailedStatementAnywhereFailsTheRun) {
  // A legacy database synchronised with one statement failing, for every
  // statement of the run in turn: the run reports the failure, whether it
  // was a change or a catalogue read, and a catalogue read's error carries
  // the step it guarded.
  auto scratch = fresh();
  ASSERT_NE(nullptr, scratch);
  database::DB& db = scratch->DB();
  load(db, "legacy.sql");
  const std::string injected = "injected failure at statement ";
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    uint64_t start = db.GetStats().Statements;
    testing::FailStatement(db, n);
    auto done = AutoMigrate(db);
    if (db.GetStats().Statements - start < n) {
      // The run was shorter than n: nothing was injected.
      testing::FailStatement(db, 0);
      ASSERT_TRUE(done) << done.error().Text();
      // The catalogue is read in four queries; the rest are the changes.
      ASSERT_GT(n, 15u) << "a run has more statements than that";
      break;
    }
    ASSERT_FALSE(done) << "the run succeeded although statement " << n << " failed";
    std::string text = done.error().Text();
    EXPECT_NE(std::string::npos, text.find(injected + std::to_string(start + n))) << text;
    auto failed = testsupport::JSONLines(LogText());
    ASSERT_FALSE(failed.empty());
    std::string sql = failed.back()["sql"];
    bool catalogueRead = sql.find("information_schema") != std::string::npos ||
                         sql.find("WHERE sop_id IS NULL") != std::string::npos;
    if (catalogueRead) {
      EXPECT_NE(0u, text.find(injected)) << "unwrapped catalogue error for " << sql;
    }
  }
  expectCurrentSchema(db, false);
}

TEST_F(MigrateTest, RunThatLosesToAnotherNodesSchemaChangeStartsOver) {
  // On a cluster node a catalogue read or a change fails with 1213 when a
  // schema change replicated from another node gets in its way. Here that
  // failure is injected at statement n of a legacy database's run: the run
  // starts over and completes.
  for (uint64_t n : {1, 4, 12, 25}) {
    SCOPED_TRACE(n);
    auto scratch = fresh();
    ASSERT_NE(nullptr, scratch);
    database::DB& db = scratch->DB();
    load(db, "legacy.sql");
    uint64_t start = db.GetStats().Statements;
    testing::FailStatement(db, n, kErrDeadlock);
    auto done = AutoMigrate(db);
    ASSERT_TRUE(done) << done.error().Text();
    EXPECT_GT(db.GetStats().Statements - start, n + 30) << "no second run";
    expectCurrentSchema(db, false);
  }
}

TEST_F(MigrateTest, UpToDateDatabaseGetsNoSchemaChange) {
  // Counted by the server on the synchronisation's own connection: work of
  // other sessions on the same server (other test binaries) cannot blur it.
  auto scratch = fresh();
  ASSERT_NE(nullptr, scratch);
  database::DB& db = scratch->DB();
  ASSERT_TRUE(AutoMigrate(db));
  auto conn = db.Acquire();
  ASSERT_TRUE(conn) << conn.error().Text();

  auto before = changeCounters(*conn);
  auto done = AutoMigrate(*conn);
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ("", moved(before, changeCounters(*conn)));

  // The counters do see a change: a nullable sop_id is declared NOT NULL,
  // once, and nothing else is touched.
  ASSERT_TRUE(db.ExecRaw("ALTER TABLE sop_runs MODIFY COLUMN sop_id BIGINT UNSIGNED NULL"));
  before = changeCounters(*conn);
  done = AutoMigrate(*conn);
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ("Com_alter_table+1", moved(before, changeCounters(*conn)));
  EXPECT_EQ("NO", rows(db,
                       "SELECT IS_NULLABLE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = "
                       "DATABASE() AND TABLE_NAME = 'sop_runs' AND COLUMN_NAME = 'sop_id'"));
  before = changeCounters(*conn);
  ASSERT_TRUE(AutoMigrate(*conn));
  EXPECT_EQ("", moved(before, changeCounters(*conn)));
}

TEST_F(MigrateTest, TableHeldByAnotherSessionIsWaitedForWithinBounds) {
  // A session of the application holds sop_runs in an open transaction
  // while synchronisation must declare sop_runs.sop_id NOT NULL. The
  // application's other queries on the table wait one attempt at most; the
  // run goes on once the table is free, or gives up at the total bound.
  using Clock = std::chrono::steady_clock;
  using namespace std::chrono_literals;
  // The total leaves room for a first attempt that a loaded machine ends
  // late, and a second one after it.
  const SchemaLockWait wait{1s, 5000ms};
  auto scratch = fresh();
  ASSERT_NE(nullptr, scratch);
  database::DB& db = scratch->DB();
  ASSERT_TRUE(AutoMigrate(db));
  ASSERT_TRUE(
      db.Exec("INSERT INTO sop_runs (tenant_id, sop_id, operator_id, external_ref, "
              "current_node_key, status, answers, input, derived, outputs, script_state, "
              "result) VALUES (1, 1, 1, 'r', 'start', 'running', '{}', '{}', '{}', '{}', "
              "'{}', '')"));
  // Whether the server can name the holder depends on a plugin; the first
  // case runs without it, the second with it when it can be installed.
  (void)db.ExecRaw("UNINSTALL SONAME 'metadata_lock_info'");

  static const struct {
    const char* what;
    bool freed;  // the holder commits 2s after the run began
  } kCases[] = {{"held throughout", false}, {"freed after 2s", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    bool named = false;
    if (c.freed) named = static_cast<bool>(db.ExecRaw("INSTALL SONAME 'metadata_lock_info'"));
    ASSERT_TRUE(db.ExecRaw("ALTER TABLE sop_runs MODIFY COLUMN sop_id BIGINT UNSIGNED NULL"));
    auto holder = db.Acquire();
    ASSERT_TRUE(holder) << holder.error().Text();
    ASSERT_TRUE(holder->ExecRaw("BEGIN"));
    ASSERT_TRUE(holder->Query("SELECT COUNT(*) FROM sop_runs"));
    const std::string holderID = rows(*holder, "SELECT CONNECTION_ID()");

    const std::string logBefore = LogText();
    std::optional<errors::Result<>> result;
    Clock::time_point ended;
    const auto start = Clock::now();
    std::thread run([&] {
      result = AutoMigrate(db, wait);
      ended = Clock::now();
    });
    // Once the ALTER waits for the table, an application query queues
    // behind it.
    bool waiting = false;
    while (!waiting && Clock::now() - start < 5s) {
      waiting = rows(db,
                     "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = DATABASE() "
                     "AND STATE = 'Waiting for table metadata lock' AND INFO LIKE 'ALTER%'") == "1";
      if (!waiting) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(waiting) << "the ALTER never waited";
    {
      auto app = db.Acquire();
      ASSERT_TRUE(app) << app.error().Text();
      const auto asked = Clock::now();
      EXPECT_TRUE(app->Query("SELECT COUNT(*) FROM sop_runs"));
      EXPECT_LT(Clock::now() - asked, wait.attempt + 1s) << "the application's query waited";
    }
    if (c.freed) {
      // Freed 2s after the run began, and never before the run has named
      // who holds the table: on a loaded machine the first attempt may end
      // after that.
      while (LogText().find("waiting for table lock", logBefore.size()) == std::string::npos &&
             Clock::now() - start < 20s)
        std::this_thread::sleep_for(20ms);
      std::this_thread::sleep_until(start + 2s);
      ASSERT_TRUE(holder->ExecRaw("COMMIT"));
    }
    run.join();
    if (!c.freed) {
      ASSERT_TRUE(holder->ExecRaw("ROLLBACK"));
    }
    ASSERT_TRUE(result.has_value());

    const std::string nullable =
        rows(db,
             "SELECT IS_NULLABLE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
             "AND TABLE_NAME = 'sop_runs' AND COLUMN_NAME = 'sop_id'");
    const std::string log = LogText().substr(logBefore.size());
    std::vector<nlohmann::json> warnings;
    for (const auto& line : testsupport::JSONLines(log))
      if (line["msg"] == "waiting for table lock") warnings.push_back(line);
    ASSERT_EQ(1u, warnings.size()) << log;
    EXPECT_EQ("sop_runs", warnings[0]["table"]);
    // The holder, and whoever else holds the table at that moment (the
    // application's query that queued behind the attempt, say).
    const std::string holders = warnings[0]["holder"];
    if (named) {
      EXPECT_TRUE(std::regex_match(
          holders, std::regex("connections? ([0-9]+, )*" + holderID + "(, [0-9]+)*")))
          << holders;
    } else {
      EXPECT_EQ("unknown", holders);
    }
    if (c.freed) {
      EXPECT_TRUE(*result) << result->error().Text();
      EXPECT_EQ("NO", nullable);
      EXPECT_GE(ended - start, 2s);
    } else {
      ASSERT_FALSE(*result);
      EXPECT_TRUE(std::regex_match(
          result->error().Text(),
          std::regex("make sop_runs\\.sop_id required: another session holds table sop_runs; "
                     "gave up after [0-9]+\\.[0-9]s: Lock wait timeout exceeded; try restarting "
                     "transaction")))
          << result->error().Text();
      EXPECT_EQ("YES", nullable);
      EXPECT_GE(ended - start, wait.total - wait.attempt - SchemaLockWait::kRetryPause);
      // The bound counts from the first attempt; the catalogue reads before
      // it come on top.
      EXPECT_LE(ended - start, wait.total + 2s);
    }
    // The connection's own lock_wait_timeout is back for whatever runs on
    // it next.
    auto conn = db.Acquire();
    ASSERT_TRUE(conn);
    EXPECT_EQ(rows(*conn, "SELECT @@GLOBAL.lock_wait_timeout"),
              rows(*conn, "SELECT @@SESSION.lock_wait_timeout"));
  }
  (void)db.ExecRaw("UNINSTALL SONAME 'metadata_lock_info'");
}

TEST_F(MigrateTest, RequiredTimeColumnLeftHalfAddedIsFinishedByTheNextRun) {
  // A required time column is added to a table with rows as NULL, filled,
  // then made NOT NULL. A run that fails at any of its statements is
  // finished by the next one.
  auto scratch = fresh();
  ASSERT_NE(nullptr, scratch);
  database::DB& db = scratch->DB();
  ASSERT_TRUE(AutoMigrate(db));
  ASSERT_TRUE(db.ExecRaw(
      "INSERT INTO refresh_tokens (created_at, tenant_id, user_id, token_hash, expires_at) "
      "VALUES ('2024-05-06 07:08:09.123', 1, 1, 'a', NOW()), (NULL, 1, 1, 'b', NOW());"
      "INSERT INTO public_run_sessions (created_at, tenant_id, run_id, token_hash, expires_at) "
      "VALUES ('2024-05-07 07:08:09.456', 1, 1, 'p', '2024-05-07 07:08:09.456');"
      "INSERT INTO multitable_outbox (created_at, tenant_id, resource, resource_id, action, "
      "payload, dedupe_key, status, attempts, available_at, last_error) VALUES "
      "('2024-05-08 07:08:09.789', 1, 'r', 1, 'a', '{}', 'd', 'pending', 0, "
      "'2024-05-08 07:08:09.789', '')"));
  const std::string values =
      "SELECT CONCAT_WS(',', (SELECT CAST(expires_at AS CHAR) FROM refresh_tokens WHERE "
      "token_hash = 'a'), (SELECT expires_at > NOW() - INTERVAL 1 HOUR FROM refresh_tokens WHERE "
      "token_hash = 'b'), (SELECT CAST(expires_at AS CHAR) FROM public_run_sessions), (SELECT "
      "CAST(available_at AS CHAR) FROM multitable_outbox))";
  const std::string wantValues =
      "2024-05-06 07:08:09.123,1,2024-05-07 07:08:09.456,2024-05-08 07:08:09.789";
  const std::string nullable =
      "SELECT GROUP_CONCAT(IS_NULLABLE) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = "
      "DATABASE() AND COLUMN_NAME IN ('expires_at', 'available_at') AND TABLE_NAME IN "
      "('refresh_tokens', 'public_run_sessions', 'multitable_outbox')";

  // refresh_tokens.expires_at added by a run that fails at statement n, for
  // every n, then by a run that completes.
  static const std::regex kStep(
      "(ALTER TABLE `refresh_tokens` (ADD|MODIFY) COLUMN|UPDATE `refresh_tokens` SET) "
      "`expires_at`.*");
  std::set<std::string> failedAt;
  bool dropped = false;
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    if (!dropped) {
      ASSERT_TRUE(db.ExecRaw("ALTER TABLE refresh_tokens DROP COLUMN expires_at"));
    }
    dropped = true;
    const std::string logBefore = LogText();
    uint64_t start = db.GetStats().Statements;
    testing::FailStatement(db, n);
    auto done = AutoMigrate(db);
    if (db.GetStats().Statements - start < n) {
      testing::FailStatement(db, 0);
      ASSERT_TRUE(done) << done.error().Text();
      break;
    }
    ASSERT_FALSE(done);
    auto failed = testsupport::JSONLines(LogText().substr(logBefore.size()));
    ASSERT_FALSE(failed.empty());
    const std::string sql = failed.back()["sql"];
    std::smatch m;
    const bool step = std::regex_match(sql, m, kStep);
    if (step) failedAt.insert(m[1].str());
    // Until the ADD, nothing has changed: the next n starts from here.
    if (!step && failedAt.empty()) continue;

    done = AutoMigrate(db);
    ASSERT_TRUE(done) << done.error().Text();
    EXPECT_EQ("NO,NO,NO", rows(db, nullable)) << "after failing " << sql;
    EXPECT_EQ(wantValues, rows(db, values)) << "after failing " << sql;
    dropped = false;
  }
  EXPECT_EQ(std::set<std::string>({"ALTER TABLE `refresh_tokens` ADD COLUMN",
                                   "ALTER TABLE `refresh_tokens` MODIFY COLUMN",
                                   "UPDATE `refresh_tokens` SET"}),
            failedAt);

  // The other two as a stopped run leaves them after the ADD, with the
  // values gone.
  ASSERT_TRUE(
      db.ExecRaw("ALTER TABLE public_run_sessions MODIFY COLUMN expires_at datetime(3) NULL;"
                 "UPDATE public_run_sessions SET expires_at = NULL;"
                 "ALTER TABLE multitable_outbox MODIFY COLUMN available_at datetime(3) NULL;"
                 "UPDATE multitable_outbox SET available_at = NULL"));
  ASSERT_TRUE(AutoMigrate(db));
  EXPECT_EQ("NO,NO,NO", rows(db, nullable));
  EXPECT_EQ(wantValues, rows(db, values));
  expectCurrentSchema(db, false);
}

// A data step on a big table: the fill of a time column a stopped run left
// nullable, over 262,144 rows. A run that stops half-way and runs again
// leaves the rows one run would, and row locks last one chunk.
TEST_F(MigrateTest, DataStepsOnABigTableLockOneChunkAndResume) {
  auto scratch = fresh();
  ASSERT_NE(nullptr, scratch);
  database::DB& db = scratch->DB();
  ASSERT_TRUE(AutoMigrate(db));
  ASSERT_TRUE(
      db.ExecRaw("INSERT INTO refresh_tokens (created_at, tenant_id, user_id, token_hash, "
                 "expires_at) VALUES ('2024-05-06 07:08:09.123', 1, 1, 't1', NOW())"));
  for (int i = 0; i < 18; ++i)
    ASSERT_TRUE(db.ExecRaw(
        "SET @m = (SELECT MAX(id) FROM refresh_tokens); INSERT INTO refresh_tokens (created_at, "
        "tenant_id, user_id, token_hash, expires_at) SELECT created_at + INTERVAL id SECOND, "
        "tenant_id, user_id, CONCAT('t', id + @m), expires_at FROM refresh_tokens"));
  ASSERT_EQ("262144", rows(db, "SELECT COUNT(*) FROM refresh_tokens"));
  const std::string halfAdded =
      "ALTER TABLE refresh_tokens MODIFY COLUMN expires_at datetime(3) NULL; UPDATE "
      "refresh_tokens SET expires_at = NULL";
  // Every row has its created_at: one run gives each row exactly that.
  const std::string filled =
      "SELECT COUNT(*), SUM(expires_at IS NULL), SUM(CRC32(CONCAT_WS('|', id, expires_at))) = "
      "SUM(CRC32(CONCAT_WS('|', id, created_at))) FROM refresh_tokens";
  const std::string oneRun = "262144,0,1";
  const SchemaDataSteps steps{2000, std::chrono::milliseconds(500)};

  // A run stopped half-way by a failed statement.
  ASSERT_TRUE(db.ExecRaw(halfAdded));
  testing::FailStatement(db, 100);
  ASSERT_FALSE(AutoMigrate(db, {}, steps));
  testing::FailStatement(db, 0);
  const std::string left = rows(db, "SELECT SUM(expires_at IS NULL) FROM refresh_tokens");
  EXPECT_LT(0, std::stoll(left));
  EXPECT_GT(200000, std::stoll(left)) << "the run did not stop half-way";

  // Run again while the application holds, in a transaction, a token
  // some chunks past where the stopped run got to: the chunk that reaches
  // it waits, holding the rows of that chunk only, and a write to a row an
  // earlier chunk filled goes through.
  const std::string held = rows(
      db, "SELECT id FROM refresh_tokens WHERE expires_at IS NULL ORDER BY id LIMIT 1 OFFSET "
          "10000");
  ASSERT_NE("", held) << "the stopped run left too few rows to do";
  const std::string early = rows(
      db, "SELECT id FROM refresh_tokens WHERE expires_at IS NOT NULL ORDER BY id LIMIT 1");
  auto holder = db.Acquire();
  ASSERT_TRUE(holder) << holder.error().Text();
  ASSERT_TRUE(holder->ExecRaw("BEGIN"));
  ASSERT_TRUE(holder->Query("SELECT id FROM refresh_tokens WHERE id = " + held + " FOR UPDATE"));
  std::optional<errors::Result<>> result;
  const std::string logBefore = LogText();
  std::thread run([&] { result = AutoMigrate(db, {}, steps); });
  auto app = db.Acquire();
  ASSERT_TRUE(app) << app.error().Text();
  ASSERT_TRUE(app->ExecRaw("SET SESSION innodb_lock_wait_timeout = 2"));
  // The run has reached the held row when its chunk's UPDATE has been
  // running for a while (the server shows that chunk's transaction, when
  // it lists it, waiting for the lock).
  const std::string stuck =
      "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = DATABASE() AND ID <> "
      "CONNECTION_ID() AND INFO LIKE 'UPDATE `refresh_tokens`%' AND TIME >= 1";
  bool reached = false;
  for (int i = 0; i < 600 && !reached; ++i) {
    reached = rows(*app, stuck) == "1";
    if (!reached) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(reached) << "the fill never reached the held row";
  if (reached) {
    const std::string waiting = rows(
        *app, "SELECT MAX(trx_rows_locked) FROM information_schema.INNODB_TRX WHERE trx_state = "
              "'LOCK WAIT' AND trx_query LIKE 'UPDATE `refresh_tokens`%'");
    // InnoDB counts a few records beyond the range's rows.
    if (waiting != "" && waiting != "NULL")
      EXPECT_LE(std::stoull(waiting), 2 * steps.rowsPerChunk) << "rows the waiting run holds";
    const auto asked = std::chrono::steady_clock::now();
    auto wrote = app->ExecRaw("UPDATE refresh_tokens SET revoked_at = NOW(3) WHERE id = " + early);
    EXPECT_TRUE(wrote) << wrote.error().Text();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
  }
  EXPECT_TRUE(holder->ExecRaw("COMMIT"));
  run.join();
  ASSERT_TRUE(result && *result) << (result ? result->error().Text() : "");
  // The rows one uninterrupted run leaves.
  EXPECT_EQ(oneRun, rows(db, filled));
  // A long step says how far it got.
  EXPECT_NE(std::string::npos, LogText().find("synchronising data", logBefore.size()));
  EXPECT_EQ("NO", rows(db,
                       "SELECT IS_NULLABLE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = "
                       "DATABASE() AND TABLE_NAME = 'refresh_tokens' AND COLUMN_NAME = "
                       "'expires_at'"));
}

// A statement the client stops waiting for (the read timeout) is stopped
// on the server too, and the error names the table and the setting.
TEST_F(MigrateTest, StatementOutlastingTheReadTimeoutIsStoppedOnTheServer) {
  using namespace std::chrono_literals;
  auto scratch = fresh();
  ASSERT_NE(nullptr, scratch);
  database::DB& db = scratch->DB();
  ASSERT_TRUE(AutoMigrate(db));
  ASSERT_TRUE(db.ExecRaw(
      "INSERT INTO refresh_tokens (created_at, tenant_id, user_id, token_hash, expires_at) "
      "VALUES (NOW(3), 1, 1, 'a', NOW(3)); ALTER TABLE refresh_tokens MODIFY COLUMN expires_at "
      "datetime(3) NULL; UPDATE refresh_tokens SET expires_at = NULL"));
  // The application holds the token while the fill would write it.
  auto holder = db.Acquire();
  ASSERT_TRUE(holder) << holder.error().Text();
  ASSERT_TRUE(holder->ExecRaw("BEGIN"));
  ASSERT_TRUE(holder->Query("SELECT id FROM refresh_tokens FOR UPDATE"));

  config::DatabaseConfig impatient = scratch->Config();
  impatient.ReadTimeout = 1s;
  auto quick = Open(impatient, Log());
  ASSERT_TRUE(quick) << quick.error().Text();
  auto done = AutoMigrate(*quick);
  ASSERT_FALSE(done);
  EXPECT_TRUE(std::regex_match(
      done.error().Text(),
      std::regex("the statement on table refresh_tokens got no answer within the read timeout, "
                 "stopped on the server \\(KILL QUERY [0-9]+\\); raise database.read_timeout "
                 "\\(APP_DATABASE_READ_TIMEOUT\\) to give it longer: .*Lost connection.*")))
      << done.error().Text();
  // Nothing of the run is left waiting behind the application's lock.
  std::string left;
  for (int i = 0; i < 50; ++i) {
    left = rows(db,
                "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = DATABASE() AND "
                "INFO LIKE 'UPDATE `refresh_tokens`%'");
    if (left == "0") break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ("0", left);
  ASSERT_TRUE(holder->ExecRaw("ROLLBACK"));
  ASSERT_TRUE(AutoMigrate(db));
  EXPECT_EQ("0", rows(db, "SELECT COUNT(*) FROM refresh_tokens WHERE expires_at IS NULL"));
}

// ---- The drift test: what the plan shows is what the run sends ----

// One way a seeded database can differ from the current schema, and how it
// is put back where synchronisation does not (a view, a legacy layout).
struct Drift {
  Drift(std::string w, std::string s, std::string c = "", bool p = true)
      : what(std::move(w)), sql(std::move(s)), cleanup(std::move(c)), planned(p) {}
  std::string what;
  std::string sql;      // makes the drift, on an up-to-date database
  std::string cleanup;  // after the run, when the run leaves something
  bool planned;         // false: nothing to plan (what the run does not count)
};

// A definition of another type than the declared one, with the declared
// nullability.
std::string otherType(const model::ColumnDef& c) {
  const std::string null = c.Nullable() ? " NULL" : " NOT NULL";
  switch (c.kind) {
    case model::ColumnKind::kRef:
    case model::ColumnKind::kOptRef:
    case model::ColumnKind::kInt:
      return "int" + null;
    case model::ColumnKind::kFlag:
      return "smallint" + null;
    case model::ColumnKind::kText:
      return "varchar(" + std::to_string(c.size + 10) + ")" + null;
    case model::ColumnKind::kLongText:
      return "mediumtext" + null;
    case model::ColumnKind::kJSON:
    case model::ColumnKind::kOptJSON:
      return "text" + null;
    case model::ColumnKind::kTime:
    case model::ColumnKind::kOptTime:
      return "datetime" + null;
    case model::ColumnKind::kID:
      break;
  }
  return "";
}

// Every kind of drift synchronisation repairs, generated from the table
// descriptions and the legacy steps.
std::vector<Drift> drifts() {
  std::vector<Drift> out;
  auto q = [](const std::string& name) { return QuoteIdentifier(name); };
  std::set<model::ColumnKind> retyped;
  for (const model::Schema* t : model::AllTables()) {
    for (const model::ColumnDef& c : t->columns) {
      if (c.IsPrimaryKey()) continue;
      const std::string column = t->name + "." + c.name;
      // One column of each kind stored as another type, and one of each
      // nullable kind stored NOT NULL (on tables without rows).
      if (t->name != "refresh_tokens" && retyped.insert(c.kind).second) {
        out.push_back(
            {"column " + column + " of another type",
             "ALTER TABLE " + q(t->name) + " MODIFY COLUMN " + q(c.name) + " " + otherType(c)});
        if (c.Nullable())
          out.push_back({"column " + column + " stored NOT NULL",
                         "ALTER TABLE " + q(t->name) + " MODIFY COLUMN " + q(c.name) + " " +
                             c.Type() + " NOT NULL"});
      }
      // A required time column a stopped run left nullable, with rows
      // still to fill.
      if (c.IsTime() && !c.Nullable())
        out.push_back(
            {"column " + column + " half added", "ALTER TABLE " + q(t->name) + " MODIFY COLUMN " +
                                                     q(c.name) + " " + c.Type() + " NULL; UPDATE " +
                                                     q(t->name) + " SET " + q(c.name) + " = NULL"});
    }
  }
  out.push_back({"a stored default and comment",
                 "ALTER TABLE tenants MODIFY COLUMN name varchar(128) NOT NULL DEFAULT 'x' "
                 "COMMENT 'c'"});
  out.push_back(
      {"a surplus unique index on a unique column", "CREATE UNIQUE INDEX slug ON tenants (slug)"});
  out.push_back({"a foreign key",
                 "ALTER TABLE sop_runs ADD CONSTRAINT `fk_runs``tenant` FOREIGN "
                 "KEY (tenant_id) REFERENCES tenants (id)"});
  for (const char* table :
       {"knowledge_card_versions", "knowledge_cards", "knowledge_relations", "knowledge_items"})
    out.push_back({std::string("retired table ") + table,
                   std::string("CREATE TABLE ") + table +
                       " (id bigint unsigned NOT NULL AUTO_INCREMENT PRIMARY KEY, title "
                       "varchar(32) NOT NULL); INSERT INTO " +
                       table + " (title) VALUES ('a')"});
  out.push_back({"retired column sop_runs.knowledge_snapshot",
                 "ALTER TABLE sop_runs ADD COLUMN knowledge_snapshot json NULL"});
  out.push_back({"sop_runs.sop_id left nullable",
                 "ALTER TABLE sop_runs MODIFY COLUMN sop_id BIGINT UNSIGNED NULL"});
  // What the run does not count as drift.
  out.push_back({"column and index names in other letter case",
                 "ALTER TABLE tenants CHANGE COLUMN slug SLUG varchar(64) NOT NULL; ALTER TABLE "
                 "tenants RENAME INDEX idx_tenants_slug TO IDX_Tenants_Slug",
                 "ALTER TABLE tenants CHANGE COLUMN SLUG slug varchar(64) NOT NULL; ALTER TABLE "
                 "tenants RENAME INDEX IDX_Tenants_Slug TO idx_tenants_slug",
                 false});
  out.push_back({"a view named like a retired table",
                 "CREATE VIEW knowledge_items AS SELECT id, name FROM tenants",
                 "DROP VIEW knowledge_items", false});
  // From here on without rows: a NOT NULL column added again to a table
  // with rows gets the type's empty value, which a unique index or a json
  // check refuses.
  out.back().cleanup +=
      "; DELETE FROM refresh_tokens; DELETE FROM public_run_sessions; DELETE FROM "
      "multitable_outbox";
  // Each column and each index missing: the k-th column (index) of every
  // table at once, which keeps the cases few and covers every one.
  for (size_t k = 1;; ++k) {
    std::string columns, indexes, names;
    size_t index = 0;
    for (const model::Schema* t : model::AllTables()) {
      if (k < t->columns.size()) {
        const model::ColumnDef& c = t->columns[k];
        columns += "ALTER TABLE " + q(t->name) + " DROP COLUMN " + q(c.name) + ";";
        names += " " + t->name + "." + c.name;
      }
      std::vector<const model::ColumnDef*> indexed;
      for (const model::ColumnDef& c : t->columns)
        if (c.index != model::Index::kNone) indexed.push_back(&c);
      if (k <= indexed.size()) {
        indexes +=
            "ALTER TABLE " + q(t->name) + " DROP INDEX " + q(indexed[k - 1]->indexName) + ";";
        ++index;
      }
    }
    if (columns.empty() && indexes.empty()) break;
    if (!columns.empty()) out.push_back({"columns missing:" + names, columns});
    if (!indexes.empty())
      out.push_back(
          {"index " + std::to_string(k) + " of " + std::to_string(index) + " tables missing",
           indexes});
  }
  // Each table missing, one at a time.
  for (const model::Schema* t : model::AllTables())
    out.push_back({"table " + t->name + " missing", "DROP TABLE " + q(t->name)});
  // Last: the legacy layout replaces the SOP tables.
  out.push_back({"per-version SOP layout", readFile("legacy.sql")});
  return out;
}

// The statements of a plan as the general log shows them: a data step
// once, or not at all on a table without rows (it is sent once per chunk).
std::string plannedWrites(const SchemaPlan& plan, Session* db = nullptr) {
  std::string out;
  for (const SchemaStatement& s : plan.Statements) {
    if (!s.ChunkBy.empty() && db != nullptr) {
      auto n = db->Query("SELECT COUNT(*) FROM " + QuoteIdentifier(s.Table));
      if (n && text(n->Values.at(0).at(0)) == "0") continue;
    }
    out += (out.empty() ? "" : ";") + s.SQL;
  }
  return out;
}

std::vector<std::string> plannedSQL(const SchemaPlan& plan) {
  std::vector<std::string> out;
  for (const SchemaStatement& s : plan.Statements) out.push_back(s.SQL);
  return out;
}

TEST_F(MigrateTest, EveryDriftIsPlannedAsTheRunRepairsIt) {
  auto scratch = fresh();
  ASSERT_NE(nullptr, scratch);
  database::DB& db = scratch->DB();
  ASSERT_TRUE(AutoMigrate(db));
  // A database in use: rows where a time column is filled. One row each,
  // so that a unique column added again (as '') is still unique.
  ASSERT_TRUE(db.ExecRaw(
      "INSERT INTO refresh_tokens (created_at, tenant_id, user_id, token_hash, expires_at) "
      "VALUES (NULL, 1, 1, 'b', NOW());"
      "INSERT INTO public_run_sessions (created_at, tenant_id, run_id, token_hash, expires_at) "
      "VALUES ('2024-05-07 07:08:09.456', 1, 1, 'p', NOW());"
      "INSERT INTO multitable_outbox (created_at, tenant_id, resource, resource_id, action, "
      "payload, dedupe_key, status, attempts, available_at, last_error) VALUES "
      "('2024-05-08 07:08:09.789', 1, 'r', 1, 'a', '{}', 'd', 'pending', 0, NOW(), '')"));
  auto reviewed = PlanSchema(db);
  ASSERT_TRUE(reviewed) << reviewed.error().Text();
  ASSERT_TRUE(reviewed->UpToDate()) << plannedWrites(*reviewed);

  for (const Drift& d : drifts()) {
    SCOPED_TRACE(d.what);
    auto drifted = db.ExecRaw(d.sql);
    ASSERT_TRUE(drifted) << drifted.error().Text();
    auto plan = PlanSchema(db);
    ASSERT_TRUE(plan) << plan.error().Text();
    EXPECT_EQ(d.planned, !plan->UpToDate()) << plannedWrites(*plan);

    // A plan made before the drift no longer applies.
    auto check = CheckSchemaPlan(db, plannedSQL(*reviewed));
    if (d.planned) {
      ASSERT_FALSE(check);
      EXPECT_EQ(0u, check.error().Text().find("the schema statements changed since the plan: "
                                              "statement 1 was nothing, now \"" +
                                              plan->Statements[0].SQL + "\""))
          << check.error().Text();
    } else {
      EXPECT_TRUE(check) << check.error().Text();
    }

    const std::string planned = plannedWrites(*plan, &db);
    auto writes = writesOf(db);
    if (!writes) {
      GTEST_SKIP() << "general log not available";
    }
    EXPECT_EQ(planned, *writes);

    auto after = PlanSchema(db);
    ASSERT_TRUE(after) << after.error().Text();
    EXPECT_TRUE(after->UpToDate()) << plannedWrites(*after);
    if (!d.cleanup.empty()) {
      ASSERT_TRUE(db.ExecRaw(d.cleanup));
    }
  }
  expectCurrentSchema(db, false);
}

}  // namespace
}  // namespace database
