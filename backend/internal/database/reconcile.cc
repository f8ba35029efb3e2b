// Bringing one table of the current schema to its declaration: the
// statements auto-migration sends for it, worked out from the catalogue.

#include <algorithm>
#include <string>
#include <vector>

#include "internal/database/database.h"
#include "internal/database/migrate_internal.h"

namespace database::internal {

namespace {

std::string columnSQL(const model::ColumnDef& c) {
  return QuoteIdentifier(c.name) + " " + c.Definition();
}

class TablePlan {
 public:
  TablePlan(const model::Schema& schema, StoredTable& stored, Server server, model::Time now,
            std::vector<SchemaStatement>& out)
      : schema_(schema), stored_(stored), server_(server), now_(now), out_(out) {}

  void Plan() {
    for (const auto& c : schema_.columns) {
      const StoredColumn* have = stored_.column(c.name);
      if (have == nullptr) {
        addColumn(c);
        continue;
      }
      if (c.IsPrimaryKey()) continue;
      if (isAddedWithFill(c) && have->nullable) {
        // A run stopped after adding the column as NULL, or after filling
        // it: finish the job.
        fillAndRequire(c);
      } else if (NeedsModify(c, *have, server_)) {
        alter("MODIFY COLUMN " + columnSQL(c), modifyEffect(c, *have));
      }
      reconcileUnique(c);
    }
    for (const auto& c : schema_.columns) {
      if (c.index == model::Index::kNone || stored_.indexes.count(c.indexName) > 0) continue;
      createIndex(c);
    }
  }

 private:
  void add(std::string sql, SchemaEffect effect, std::string addedColumn = "",
           std::vector<model::Value> values = {}, std::string chunkBy = "") {
    out_.push_back(SchemaStatement{"", schema_.name, std::move(sql), effect, std::move(addedColumn),
                                   std::move(values), std::move(chunkBy)});
  }

  void alter(const std::string& clause, SchemaEffect effect, std::string addedColumn = "") {
    add("ALTER TABLE " + QuoteIdentifier(schema_.name) + " " + clause, effect,
        std::move(addedColumn));
  }

  // A stored default or comment goes without touching a row; anything else
  // (type, width, nullability) copies the table.
  SchemaEffect modifyEffect(const model::ColumnDef& c, const StoredColumn& have) const {
    StoredColumn bare = have;
    bare.defaultValue.reset();
    bare.comment.clear();
    return NeedsModify(c, bare, server_) ? SchemaEffect::kRebuild : SchemaEffect::kShortLock;
  }

  // A NOT NULL datetime column cannot be added to a table with rows as it
  // is: the rows would need a zero date, which strict servers refuse and
  // lax ones store as garbage. It is added as NULL, the rows get the time
  // they were created (now, for a row without one), and then it becomes
  // NOT NULL. Three statements, so a run may stop between them; the next
  // run finds the column nullable and does the rest.
  static bool isAddedWithFill(const model::ColumnDef& c) { return c.IsTime() && !c.Nullable(); }

  void addColumn(const model::ColumnDef& c) {
    if (!isAddedWithFill(c)) {
      alter("ADD COLUMN " + columnSQL(c) + (c.IsPrimaryKey() ? " PRIMARY KEY" : ""),
            c.IsPrimaryKey() ? SchemaEffect::kRebuild : SchemaEffect::kShortLock, c.name);
    } else {
      alter("ADD COLUMN " + QuoteIdentifier(c.name) + " " + c.Type() + " NULL",
            SchemaEffect::kShortLock, c.name);
      fillAndRequire(c);
    }
    StoredColumn added;
    added.name = c.name;
    added.nullable = c.Nullable();
    stored_.columns.push_back(std::move(added));
  }

  // Gives the rows where the column is NULL their created_at (now where
  // that is NULL too), then declares the column NOT NULL.
  void fillAndRequire(const model::ColumnDef& c) {
    // created_at is declared (and so added) before every other column.
    bool hasCreated = std::any_of(schema_.columns.begin(), schema_.columns.end(),
                                  [](const model::ColumnDef& d) { return d.name == "created_at"; });
    const std::string created = hasCreated ? "COALESCE(`created_at`, ?)" : "?";
    // In chunks by id, each its own transaction, touching only the rows
    // still to fill.
    add("UPDATE " + QuoteIdentifier(schema_.name) + " SET " + QuoteIdentifier(c.name) + " = " +
            created + " WHERE " + QuoteIdentifier(c.name) + " IS NULL AND `id` BETWEEN ? AND ?",
        SchemaEffect::kDataUpdate, "", {now_}, "`id`");
    alter("MODIFY COLUMN " + columnSQL(c), SchemaEffect::kRebuild);
  }

  void dropIndex(const std::string& name) {
    alter("DROP INDEX " + QuoteIdentifier(name), SchemaEffect::kShortLock);
    stored_.indexes.erase(name);
  }

  void createIndex(const model::ColumnDef& c) {
    bool unique = c.index == model::Index::kUnique;
    add(std::string(unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") +
            QuoteIdentifier(c.indexName) + " ON " + QuoteIdentifier(schema_.name) + " (" +
            QuoteIdentifier(c.name) + ")",
        SchemaEffect::kIndexBuild);
    stored_.indexes[c.indexName] = StoredIndex{unique, {c.name}};
  }

  // The declared unique index, made when it is missing. A plain index under
  // its name is replaced: CREATE would fail on the name.
  void ensureDeclaredUnique(const model::ColumnDef& c) {
    if (c.index != model::Index::kUnique) return;
    auto have = stored_.indexes.find(c.indexName);
    if (have != stored_.indexes.end()) {
      if (have->second.unique) return;
      dropIndex(std::string(have->first));
    }
    createIndex(c);
  }

  static bool onlyColumn(const StoredIndex& index, std::string_view column) {
    return index.columns.size() == 1 && SameName(index.columns[0], column);
  }

  void reconcileUnique(const model::ColumnDef& c) {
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
    for (const auto& name : extra) dropIndex(name);
    // Uniqueness is declared only through the named unique index, never as a
    // column constraint, so a uni_ constraint is always surplus.
    auto u = stored_.indexes.find(uni);
    if (u != stored_.indexes.end() && u->second.unique) dropIndex(std::string(u->first));
    ensureDeclaredUnique(c);
  }

  const model::Schema& schema_;
  StoredTable& stored_;
  Server server_;
  model::Time now_;
  std::vector<SchemaStatement>& out_;
};

}  // namespace

void PlanTable(const model::Schema& schema, StoredTable& stored, Server server, model::Time now,
               std::vector<SchemaStatement>& out) {
  TablePlan(schema, stored, server, now, out).Plan();
}

std::string CreateTableSQL(const model::Schema& t) {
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

}  // namespace database::internal
