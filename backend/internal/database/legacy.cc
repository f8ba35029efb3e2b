// The legacy clean-up: what older versions of the back end left behind and
// the current schema cannot live with (foreign keys, retired tables and a
// column, the per-version SOP layout), planned from the catalogue.

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/database/database.h"
#include "internal/database/migrate_internal.h"

namespace database::internal {

namespace {

constexpr const char* kSOPChildTables[] = {"sop_nodes", "sop_edges", "sop_runs"};

// Plans the steps in order, keeping the catalogue as the statements before
// each leave it, so that each step sees what the run will find there.
class LegacyPlan {
 public:
  LegacyPlan(Catalogue& catalogue, std::vector<SchemaStatement>& out)
      : catalogue_(catalogue), out_(out) {}

  void Plan() {
    dropAllForeignKeys();
    for (const char* table : {"knowledge_card_versions", "knowledge_cards"})
      dropTable(table, fmt::format("drop unused table {}", table));
    prepareSingleVersionSchema();
    for (const char* table : {"knowledge_relations", "knowledge_items"})
      dropTable(table, fmt::format("drop legacy table {}", table));
    if (hasColumn("sop_runs", "knowledge_snapshot")) {
      add("drop sop_runs.knowledge_snapshot", "sop_runs",
          "ALTER TABLE sop_runs DROP COLUMN knowledge_snapshot", SchemaEffect::kDataLoss);
      dropColumn("sop_runs", "knowledge_snapshot");
    }
  }

 private:
  void add(std::string step, const std::string& table, std::string sql, SchemaEffect effect,
           std::string addedColumn = "") {
    out_.push_back(SchemaStatement{
        std::move(step), table, std::move(sql), effect, std::move(addedColumn), {}, ""});
  }

  // A data step, sent once per chunk of the table's rows by id.
  void addChunked(std::string step, const std::string& table, std::string sql, SchemaEffect effect,
                  std::string chunkBy) {
    out_.push_back(SchemaStatement{
        std::move(step), table, std::move(sql), effect, "", {}, std::move(chunkBy)});
  }

  bool exists(const std::string& table) { return catalogue_.table(table) != nullptr; }

  bool hasColumn(const std::string& table, std::string_view column) {
    StoredTable* t = catalogue_.table(table);
    return t != nullptr && t->column(column) != nullptr;
  }

  void dropColumn(const std::string& table, std::string_view column) {
    StoredTable* t = catalogue_.table(table);
    std::erase_if(t->columns, [&](const StoredColumn& c) { return SameName(c.name, column); });
  }

  // A column as the server describes one it added with this definition.
  StoredColumn addedColumn(std::string name, bool nullable, std::string dataType,
                           std::string columnType, std::optional<uint64_t> charLength,
                           std::optional<std::string> defaultText) {
    StoredColumn c;
    c.name = std::move(name);
    c.nullable = nullable;
    c.dataType = std::move(dataType);
    c.columnType = std::move(columnType);
    c.charLength = charLength;
    if (defaultText) {
      c.defaultValue =
          catalogue_.server == Server::kMariaDB ? "'" + *defaultText + "'" : *defaultText;
    } else if (nullable && catalogue_.server == Server::kMariaDB) {
      c.defaultValue = "NULL";
    }
    return c;
  }

  void dropAllForeignKeys() {
    for (const auto& [table, constraint] : catalogue_.foreignKeys)
      add(fmt::format("drop foreign key {}.{}", table, constraint), table,
          "ALTER TABLE " + QuoteIdentifier(table) + " DROP FOREIGN KEY " +
              QuoteIdentifier(constraint),
          SchemaEffect::kShortLock);
    catalogue_.foreignKeys.clear();
  }

  void dropTable(const std::string& table, std::string step) {
    if (!exists(table)) return;
    add(std::move(step), table, "DROP TABLE " + QuoteIdentifier(table), SchemaEffect::kDataLoss);
    catalogue_.tables.erase(table);
  }

  void prepareSingleVersionSchema() {
    if (!exists("sops")) return;
    if (!hasColumn("sops", "start_node_key")) {
      add("add sops.start_node_key", "sops",
          "ALTER TABLE sops ADD COLUMN start_node_key VARCHAR(64) NOT NULL DEFAULT 'start'",
          SchemaEffect::kShortLock, "start_node_key");
      catalogue_.table("sops")->columns.push_back(
          addedColumn("start_node_key", false, "varchar", "varchar(64)", 64, "start"));
    }
    const bool versions = exists("sop_versions");
    // The data steps go through their table in chunks by id; a chunk
    // changes only rows still to do, so a stopped step goes on where it
    // stopped. A start node copied again is the same start node.
    if (versions)
      addChunked("copy SOP start nodes", "sops",
                 "UPDATE sops s JOIN sop_versions sv ON sv.id = (SELECT MAX(sv2.id) FROM "
                 "sop_versions sv2 WHERE sv2.sop_id = s.id AND sv2.status = 'published') SET "
                 "s.start_node_key = COALESCE(NULLIF(sv.start_node_key, ''), "
                 "NULLIF(s.start_node_key, ''), 'start') WHERE s.id BETWEEN ? AND ?",
                 SchemaEffect::kDataUpdate, "s.id");

    for (std::string table : kSOPChildTables) {
      if (!exists(table)) continue;
      if (!hasColumn(table, "sop_id")) {
        add(fmt::format("add {}.sop_id", table), table,
            "ALTER TABLE " + table + " ADD COLUMN sop_id BIGINT UNSIGNED NULL",
            SchemaEffect::kShortLock, "sop_id");
        catalogue_.table(table)->columns.push_back(addedColumn(
            "sop_id", true, "bigint",
            catalogue_.server == Server::kMariaDB ? "bigint(20) unsigned" : "bigint unsigned",
            std::nullopt, std::nullopt));
      }
      if (versions && hasColumn(table, "sop_version_id"))
        addChunked(fmt::format("copy {} SOP references", table), table,
                   "UPDATE " + table +
                       " x JOIN sop_versions sv ON sv.id = x.sop_version_id SET x.sop_id = "
                       "sv.sop_id WHERE x.sop_id IS NULL AND x.id BETWEEN ? AND ?",
                   SchemaEffect::kDataUpdate, "x.id");
    }

    // Only the nodes and edges of each SOP's latest published version
    // remain. The alias is the table's first letter, as the statement has
    // always read.
    if (versions) {
      for (const auto& [table, what] :
           {std::pair<std::string, std::string>{"sop_nodes", "nodes"}, {"sop_edges", "edges"}}) {
        if (!hasColumn(table, "sop_version_id")) continue;
        addChunked(fmt::format("remove historical SOP {}", what), table,
                   fmt::format("DELETE {0} FROM {1} {0} JOIN sop_versions sv ON sv.id = "
                               "{0}.sop_version_id WHERE (sv.status <> 'published' OR sv.id <> "
                               "(SELECT MAX(sv2.id) FROM sop_versions sv2 WHERE sv2.sop_id = "
                               "sv.sop_id AND sv2.status = 'published')) AND {0}.id BETWEEN ? "
                               "AND ?",
                               what.front(), table),
                   SchemaEffect::kDataLoss, std::string(1, what.front()) + ".id");
      }
    }
    removeLegacySOPVersionColumns();
  }

  void removeLegacySOPVersionColumns() {
    for (std::string table : kSOPChildTables) {
      StoredTable* t = catalogue_.table(table);
      if (t == nullptr) continue;
      StoredColumn* sopID = t->column("sop_id");
      if (sopID == nullptr) continue;
      // Declared NOT NULL already: nothing to count and nothing to change. A
      // MODIFY would change no row but would still wait for the table and
      // make every query of the application on it wait behind it.
      if (sopID->nullable) {
        // Dropping sop_version_id would lose the only link rows without
        // sop_id have to their SOP: the run stops here while there are any.
        add(fmt::format("check {} SOP references", table), table,
            "SELECT COUNT(*) FROM " + QuoteIdentifier(table) + " WHERE sop_id IS NULL",
            SchemaEffect::kCheck);
        add(fmt::format("make {}.sop_id required", table), table,
            "ALTER TABLE " + QuoteIdentifier(table) +
                " MODIFY COLUMN sop_id BIGINT UNSIGNED NOT NULL",
            SchemaEffect::kRebuild);
        sopID->nullable = false;
        if (catalogue_.server == Server::kMariaDB) sopID->defaultValue.reset();
      }
      if (t->column("sop_version_id") == nullptr) continue;
      std::vector<std::string> indexes;
      for (const auto& [name, index] : t->indexes)
        if (std::any_of(index.columns.begin(), index.columns.end(),
                        [](const std::string& c) { return SameName(c, "sop_version_id"); }))
          indexes.push_back(name);
      for (const std::string& index : indexes) {
        add(fmt::format("drop index {}.{}", table, index), table,
            "ALTER TABLE " + QuoteIdentifier(table) + " DROP INDEX " + QuoteIdentifier(index),
            SchemaEffect::kShortLock);
        t->indexes.erase(index);
      }
      add(fmt::format("drop {}.sop_version_id", table), table,
          "ALTER TABLE " + QuoteIdentifier(table) + " DROP COLUMN sop_version_id",
          SchemaEffect::kDataLoss);
      dropColumn(table, "sop_version_id");
    }
    dropTable("sop_versions", "drop sop_versions");
  }

  Catalogue& catalogue_;
  std::vector<SchemaStatement>& out_;
};

}  // namespace

void PlanLegacySteps(Catalogue& catalogue, std::vector<SchemaStatement>& out) {
  LegacyPlan(catalogue, out).Plan();
}

}  // namespace database::internal
