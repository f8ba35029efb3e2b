#pragma once

// The desired state of the seeding, described once: for every kind of row
// the run writes, which table it lives in, how its rows are keyed, which
// columns the run owns; for every step, the rows it wants stored (records
// filled from the seeded content and the built package); and the lookups by
// which the run finds the stored rows. The run (seed.cc) applies these
// descriptions, the plan (PlanRun) compares the same descriptions with what
// is stored, and pet-knowledge status reads through the same lookups.
//
// The columns compared and written come from the table descriptions of
// internal/model: every column of the table except id, created_at,
// updated_at and the kind's Fixed columns. A column added to a seeded table
// is therefore written and planned as soon as the model and the seeded
// content give it a value.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/database/database.h"
#include "internal/errors/result.h"
#include "internal/model/package.h"
#include "internal/model/scenario.h"
#include "internal/model/table.h"
#include "internal/scriptkit/package_rows.h"

namespace scriptkit {
struct PackageInput;
}

namespace seeding {

// One kind of seeded row.
struct SeededKind {
  std::string Kind;  // "field"
  // The table's description.
  const model::Schema* Table = nullptr;
  // The row's natural key as a plan shows it, "{column}" standing for the
  // column's value (a referenced row's key for a column of Refs):
  // "{script_id}/{option_key}".
  std::string KeyFormat;
  // Columns the plan does not compare: the columns the run finds the row by
  // or sets from what it found (the owner, the parent row), the natural key,
  // and the columns the seeding never writes. Every other column but id,
  // created_at and updated_at is owned by the run: compared by the plan and
  // written by the run.
  std::vector<std::string> Fixed;
  // Reference columns that point at another seeded kind's rows; a plan
  // shows them as that row's key ("#<id>" when it is not stored).
  std::vector<std::pair<std::string, std::string>> Refs;
  // At most one such row, found by its owner whatever its key (the
  // scenario, the package, the SOP).
  bool Single = false;

  // The owned columns, in table order.
  std::vector<std::string> Owned() const;
  // The kind a reference column points at, or nullptr.
  const std::string* RefKind(std::string_view column) const;
  // True for id, created_at and updated_at, which the data layer sets.
  static bool Base(std::string_view column);
};

// The fourteen kinds in the order the run writes them (and a plan lists
// them): scenario, field, rule, package, dimension, value, stage, script,
// option, linkage, adapter, sop, node, edge.
const std::vector<SeededKind>& SeededKinds();
const SeededKind& SeededKindOf(std::string_view kind);
// The kind whose rows are records R.
template <class R>
const SeededKind& SeededKindOf() {
  for (const SeededKind& k : SeededKinds())
    if (k.Table == &model::TableOf<R>().schema()) return k;
  throw std::out_of_range("no seeded kind of " + model::TableOf<R>().Name());
}

// The keys of rows by kind and id, for showing references.
class RowKeys {
 public:
  void Add(const std::string& kind, uint64_t id, std::string key) {
    keys_[kind][id] = std::move(key);
  }
  // The key, "#<id>" for a row not added, null for no reference.
  nlohmann::json Of(const std::string& kind, const nlohmann::json& id) const;
  // The id a key was added under (the first), 0 when none.
  uint64_t IDOf(const std::string& kind, const std::string& key) const;

 private:
  std::map<std::string, std::map<uint64_t, std::string>> keys_;
};

// One owned column's value as a plan compares and shows it: a text, a
// number, a flag, a parsed document, a referenced row's key, or "new" for
// a reference to a row the same run creates.
struct Cell {
  std::string Column;
  nlohmann::json Value;
};

// A row described for comparison: its key, its id (0 for a wanted row) and
// its owned columns.
struct DescribedRow {
  std::string Key;
  uint64_t ID = 0;
  std::vector<Cell> Cells;
};

// A row a step wants stored: the record with the values the run writes,
// and the exact texts of json columns written as texts (kept key order).
template <class R>
struct Wanted {
  R Record;
  database::JSONTexts Texts;
};

namespace detail {
nlohmann::json shownValue(const SeededKind& kind, const model::ColumnDef& column,
                          nlohmann::json value, const RowKeys& keys);
std::string keyText(const SeededKind& kind, const std::map<std::string, nlohmann::json>& shown);
}  // namespace detail

// Describes record r of kind: its owned columns (a text of texts, when
// given, parsed in place of the member) and its key.
template <class R>
DescribedRow Describe(const SeededKind& kind, const R& r, const database::JSONTexts& texts,
                      const RowKeys& keys) {
  DescribedRow out;
  out.ID = r.ID;
  const std::vector<std::string> owned = kind.Owned();
  std::map<std::string, nlohmann::json> shown;
  for (const auto& c : model::TableOf<R>().Columns()) {
    if (SeededKind::Base(c.Name())) continue;
    nlohmann::json value;
    const std::string* text = nullptr;
    for (const auto& [name, t] : texts)
      if (name == c.Name()) text = &t;
    value = text != nullptr ? nlohmann::json::parse(*text) : c.JSON(r);
    value = detail::shownValue(kind, c.def(), std::move(value), keys);
    shown[c.Name()] = value;
    for (const std::string& o : owned)
      if (o == c.Name()) out.Cells.push_back({c.Name(), value});
  }
  out.Key = detail::keyText(kind, shown);
  return out;
}
template <class R>
DescribedRow Describe(const SeededKind& kind, const Wanted<R>& w, const RowKeys& keys) {
  DescribedRow out = Describe(kind, w.Record, w.Texts, keys);
  out.ID = 0;
  return out;
}

// The column names a run's UPDATE of a found row of kind writes, in table
// order: the owned columns and those of also (Fixed ones the update writes
// again), without those of except (written by statements of their own).
std::vector<std::string_view> WrittenColumns(const SeededKind& kind,
                                             const std::vector<std::string>& also = {},
                                             const std::vector<std::string>& except = {});

// ---- The rows each step wants ----

// The scenario of tenantID created by userID: its name, owner and the
// columns of the seeded content. Its input schema is written from the
// stored fields (inputSchemaDocument) and left null here.
Wanted<model::Scenario> WantedScenario(uint64_t tenantID, uint64_t userID);
// The scenario's columns the steps after seedScenario write, each step its
// own: the input schema (written from the stored fields), and the output
// and result schemas (with the rules). seedScenario writes every other
// owned column.
const std::vector<std::string>& InputSchemaColumns();
const std::vector<std::string>& OutputSchemaColumns();
// The input schema document (inputSchemaDocument) of the scenario's fields
// as a run leaves them, ordered by sort_order, then id. stored: every field
// of the scenario under the tenant before the run's field writes; wanted
// and found (by position): the fields the run writes and the stored row
// each updates, none for one it creates. A created field sorts after every
// stored one, in wanted order, as the ids the database gives do; a stored
// field under a key not wanted is deleted. The run calls it with the fields
// it reads back after writing them (nothing wanted), the plan with what is
// stored before: one rule for both.
nlohmann::json InputSchemaAfterRun(std::vector<model::ScenarioField> stored,
                                   const std::vector<Wanted<model::ScenarioField>>& wanted = {},
                                   const std::vector<std::optional<model::ScenarioField>>& found = {});
// The eleven fields, sort_order their position.
std::vector<Wanted<model::ScenarioField>> WantedFields(uint64_t tenantID, uint64_t scenarioID);
// The two rules.
std::vector<Wanted<model::ScenarioRule>> WantedRules(uint64_t tenantID, uint64_t scenarioID);
// The SOP of the scenario.
Wanted<model::SOP> WantedSOP(uint64_t tenantID, uint64_t scenarioID, uint64_t userID);
// Its nodes, the p-th at (0, kNodeSpacingY × p), and its edges.
std::vector<Wanted<model::SOPNode>> WantedNodes(uint64_t tenantID, uint64_t sopID);
std::vector<Wanted<model::SOPEdge>> WantedEdges(uint64_t tenantID, uint64_t sopID);

// The package rows built from a package input, as scriptkit::SavePackage
// stores them: the package row, and the children in input order with
// references between them by ids given here (1, 2, … per kind; Keys holds
// their keys). A package row and children of a package not stored yet
// carry id 0 for the package.
template <class R>
using WantedRows = std::vector<Wanted<R>>;
struct WantedPackage : scriptkit::PackageChildren<WantedRows> {
  Wanted<model::ScriptPackage> Package;
  RowKeys Keys;
};
WantedPackage WantedPackageRows(const scriptkit::PackageInput& input, uint64_t tenantID,
                                uint64_t userID, uint64_t scenarioID, uint64_t packageID);

// Adds to keys the keys of the package's rows that other rows point at
// (the kinds a reference column names), by id.
void AddPackageKeys(const scriptkit::PackageChildren<scriptkit::RowList>& rows, RowKeys& keys);

// ---- What the run records ----

// An audited change a run records: its audit_logs row, and with Queued a
// pending multitable_outbox row carrying the same payload.
struct AuditedChange {
  std::string Action;
  std::string Resource;
  uint64_t ResourceID = 0;  // 0 for a record the run creates
  nlohmann::json Payload;
  bool Queued = false;
};
// The package's replacement, as scriptkit::SavePackage records it.
AuditedChange PackageReplaced(uint64_t packageID, uint64_t scenarioID);
// The SOP's seeding: audited, never queued (seedSOP writes the audit row
// itself).
AuditedChange SOPSeeded(uint64_t sopID);

// ---- How the run finds the stored rows ----

// Lookups on a session as the run makes them: the first row by ascending
// id for a natural key. With existing given, tables not in it read as empty
// (the plan before the schema synchronisation); the run passes none.
class Finder {
 public:
  explicit Finder(database::Session& session, const std::set<std::string>* existing = nullptr)
      : session_(session), existing_(existing) {}

  database::Session& Session() { return session_; }
  template <class R>
  bool Has() const {
    return existing_ == nullptr || existing_->count(model::TableOf<R>().Name()) > 0;
  }

  errors::Result<std::optional<model::Scenario>> Scenario(
      uint64_t tenantID, const std::string& name, uint64_t userID,
      std::source_location where = std::source_location::current());
  // The field of each key (the first by id under "scenario_id = ? AND
  // field_key = ?"), in the order of keys, read with one query.
  errors::Result<std::vector<std::optional<model::ScenarioField>>> FieldsByKey(
      uint64_t scenarioID, const std::vector<std::string>& keys,
      std::source_location where = std::source_location::current());
  // Every field of the scenario under the tenant.
  errors::Result<std::vector<model::ScenarioField>> Fields(
      uint64_t tenantID, uint64_t scenarioID,
      std::source_location where = std::source_location::current());
  // The rule of each key, as FieldsByKey.
  errors::Result<std::vector<std::optional<model::ScenarioRule>>> RulesByKey(
      uint64_t scenarioID, const std::vector<std::string>& keys,
      std::source_location where = std::source_location::current());
  // Every rule of the scenario under the tenant.
  errors::Result<std::vector<model::ScenarioRule>> Rules(
      uint64_t tenantID, uint64_t scenarioID,
      std::source_location where = std::source_location::current());
  errors::Result<std::optional<model::ScriptPackage>> Package(
      uint64_t tenantID, uint64_t scenarioID,
      std::source_location where = std::source_location::current());
  // The rows of one package child table.
  template <class R>
  errors::Result<std::vector<R>> PackageChildren(
      uint64_t tenantID, uint64_t packageID,
      std::source_location where = std::source_location::current()) {
    return find<R>(database::SQL("tenant_id = ? AND package_id = ?", where), tenantID, packageID);
  }
  errors::Result<std::optional<model::SOP>> SOP(
      uint64_t tenantID, uint64_t scenarioID, const std::string& name, uint64_t userID,
      std::source_location where = std::source_location::current());
  errors::Result<std::vector<model::SOPNode>> Nodes(
      uint64_t tenantID, uint64_t sopID,
      std::source_location where = std::source_location::current());
  errors::Result<std::vector<model::SOPEdge>> Edges(
      uint64_t tenantID, uint64_t sopID,
      std::source_location where = std::source_location::current());

 private:
  // The statements carry the caller's place in the code (a step of the
  // run, the plan, status), which the query logger reports.
  template <class R, class... A>
  errors::Result<std::optional<R>> first(database::SQL condition, const A&... args) {
    if (!Has<R>()) return std::optional<R>{};
    auto found = database::First<R>(session_, condition, args...);
    if (found) return std::optional<R>(std::move(*found));
    if (found.error().IsNotFound()) return std::optional<R>{};
    return found.error();
  }
  template <class R, class... A>
  errors::Result<std::vector<std::optional<R>>> firstOfEach(std::string_view column,
                                                            const std::vector<std::string>& keys,
                                                            database::SQL condition,
                                                            const A&... args) {
    if (!Has<R>()) return std::vector<std::optional<R>>(keys.size());
    return database::FirstOfEach<R>(session_, column, keys, condition, args...);
  }
  template <class R, class... A>
  errors::Result<std::vector<R>> find(database::SQL condition, const A&... args) {
    if (!Has<R>()) return std::vector<R>{};
    return database::Find<R>(session_, condition, args...);
  }

  database::Session& session_;
  const std::set<std::string>* existing_;
};

}  // namespace seeding
