/*
 * Works out which rows a seeding run wants stored, and how to find and name those stored already.
 * A static table describes each kind of row: the format of its readable key, its fixed columns and
 * the columns that refer to other rows. The Wanted functions turn fixed content, or a package
 * input, into records under ids given by the caller. RowKeys translates ids into key texts, so the
 * keys of referenced rows have to be added before the rows that refer to them are described.
 * Finder queries for the stored rows that the wanted ones are set against.
 */
#include "internal/seeding/desired.h"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

#include "internal/audit/audit.h"
#include "internal/scriptkit/handler.h"
#include "internal/scriptkit/input.h"
#include "internal/scriptkit/package_rows.h"
#include "internal/seeding/seeded_content.h"

namespace seeding {

namespace {

using json = nlohmann::json;

template <class R>
const model::Schema* schemaOf() {
  return &model::TableOf<R>().schema();
}

// Gives w the exact texts of its json columns, and its record the documents
// they hold.
template <class R>
void setTexts(Wanted<R>& w, database::JSONTexts texts) {
  // Find's result is used directly, so every name has to be a column of R. The texts are moved
  // into w only after the loop has read them.
  for (const auto& [name, text] : texts)
    (void)model::TableOf<R>().Find(name)->Set(w.Record, model::Value(text));
  w.Texts = std::move(texts);
}

bool contains(const std::vector<std::string>& list, std::string_view name) {
  for (const std::string& s : list)
    if (s == name) return true;
  return false;
}

}  // namespace

bool SeededKind::Base(std::string_view column) {
  return column == "id" || column == "created_at" || column == "updated_at";
}

// Works by exclusion, in table order: a column newly added to a model is owned until it is put in
// Fixed. For the field kind only field_key is fixed, so tenant_id and scenario_id count as owned.
std::vector<std::string> SeededKind::Owned() const {
  std::vector<std::string> out;
  for (const model::ColumnDef& c : Table->columns)
    if (!Base(c.name) && !contains(Fixed, c.name)) out.push_back(c.name);
  return out;
}

const std::string* SeededKind::RefKind(std::string_view column) const {
  for (const auto& [name, kind] : Refs)
    if (name == column) return &kind;
  return nullptr;
}

// A name in braces must be among the values keyText is handed, and the second half of a reference
// must be a kind's name, because ids are filed under it. The package fixes no column, so it owns
// its whole table but the base three.
const std::vector<SeededKind>& SeededKinds() {
  // The package's children and the SOP's graph are found by their owner
  // (tenant_id) and parent (package_id, sop_id), which the run sets; the
  // scenario and the SOP by their owner, name and creator. Columns a run
  // never writes (the scenario's keys and allowed origins, set by the back
  // end) are fixed as well.
  static const std::vector<SeededKind> kKinds = {
      {"scenario",
       schemaOf<model::Scenario>(),
       "{name}",
       {"tenant_id", "scenario_key", "public_key", "allowed_origins", "name", "created_by"},
       {},
       true},
      {"field", schemaOf<model::ScenarioField>(), "{field_key}", {"field_key"}, {}, false},
      {"rule", schemaOf<model::ScenarioRule>(), "{rule_key}", {"rule_key"}, {}, false},
      {"package", schemaOf<model::ScriptPackage>(), "{name}", {}, {}, true},
      {"dimension",
       schemaOf<model::PackageDimension>(),
       "{dim_key}",
       {"tenant_id", "package_id", "dim_key"},
       {},
       false},
      {"value",
       schemaOf<model::DimensionValue>(),
       "{value_key}",
       {"tenant_id", "package_id", "value_key"},
       {{"dimension_id", "dimension"}},
       false},
      {"stage",
       schemaOf<model::PackageStage>(),
       "{stage_key}",
       {"tenant_id", "package_id", "stage_key"},
       {{"primary_dimension_id", "dimension"}},
       false},
      {"script",
       schemaOf<model::StageScript>(),
       "{script_key}",
       {"tenant_id", "package_id", "script_key"},
       {{"stage_id", "stage"}, {"dimension_value_id", "value"}},
       false},
      {"option",
       schemaOf<model::ScriptOption>(),
       "{script_id}/{option_key}",
       {"tenant_id", "package_id", "script_id", "option_key"},
       {{"script_id", "script"}, {"target_dimension_value_id", "value"}},
       false},
      {"linkage",
       schemaOf<model::DimensionLinkage>(),
       "{from_dimension_value_id} -> {to_dimension_value_id}",
       {"tenant_id", "package_id", "from_dimension_value_id", "to_dimension_value_id"},
       {{"from_dimension_value_id", "value"}, {"to_dimension_value_id", "value"}},
       false},
      {"adapter",
       schemaOf<model::PackageAdapter>(),
       "{source_field}={match_value} -> {target_dimension_value_id}",
       {"tenant_id", "package_id", "source_field", "match_value", "target_dimension_value_id"},
       {{"target_dimension_value_id", "value"}},
       false},
      {"sop",
       schemaOf<model::SOP>(),
       "{name}",
       {"tenant_id", "scenario_id", "name", "created_by"},
       {},
       true},
      {"node",
       schemaOf<model::SOPNode>(),
       "{node_key}",
       {"tenant_id", "sop_id", "node_key"},
       {},
       false},
      {"edge",
       schemaOf<model::SOPEdge>(),
       "{source_node_key} -> {target_node_key}",
       {"tenant_id", "sop_id", "source_node_key", "target_node_key"},
       {},
       false},
  };
  return kKinds;
}

const SeededKind& SeededKindOf(std::string_view kind) {
  for (const SeededKind& k : SeededKinds())
    if (k.Kind == kind) return k;
  throw std::out_of_range("no seeded kind " + std::string(kind));
}

// A null reference stays null, a known id gives its key, and an unknown one gives a number sign
// and the id, such as "#17". An id held as a JSON string makes get throw.
json RowKeys::Of(const std::string& kind, const json& id) const {
  if (id.is_null()) return nullptr;
  const uint64_t n = id.get<uint64_t>();
  auto k = keys_.find(kind);
  if (k != keys_.end()) {
    auto it = k->second.find(n);
    if (it != k->second.end()) return it->second;
  }
  return fmt::format("#{}", n);
}

// The map is keyed by id, so the way back is a scan. An unknown kind and an unknown key both give
// 0, which therefore can't serve as a real id.
uint64_t RowKeys::IDOf(const std::string& kind, const std::string& key) const {
  auto k = keys_.find(kind);
  if (k == keys_.end()) return 0;
  for (const auto& [id, name] : k->second)
    if (name == key) return id;
  return 0;
}

namespace detail {

// The order of the tests matters: a column listed in Refs goes through keys even when its value is
// 0, and gives "#0" if no such id was added. Only an unlisted reference column with 0 is shown as
// "new".
json shownValue(const SeededKind& kind, const model::ColumnDef& column, json value,
                const RowKeys& keys) {
  if (const std::string* target = kind.RefKind(column.name)) return keys.Of(*target, value);
  // A reference to a row the same run creates has no id yet.
  if (column.kind == model::ColumnKind::kRef && value == json(0)) return "new";
  return value;
}

// Copies the format and replaces each name in braces. With source_field "input.tags", match_value
// "x" and a target shown as "v", the adapter's "{source_field}={match_value} ->
// {target_dimension_value_id}" gives "input.tags=x -> v". Every opening brace needs a closing one,
// and a name that is missing from shown throws.
std::string keyText(const SeededKind& kind, const std::map<std::string, json>& shown) {
  std::string out;
  const std::string& f = kind.KeyFormat;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '{') {
      out += f[i];
      continue;
    }
    const size_t end = f.find('}', i);
    const json& v = shown.at(f.substr(i + 1, end - i - 1));
    // dump() would put quotes round a string, so strings are added bare; numbers and null use
    // their JSON text.
    out += v.is_string() ? v.get<std::string>() : v.dump();
    i = end;
  }
  return out;
}

}  // namespace detail

// Going through the table's columns gives table order and no duplicates, even for a column both
// owned and in also. except wins over also, and a name that is no column is ignored. The views
// point at the table's names, not at the local list.
std::vector<std::string_view> WrittenColumns(const SeededKind& kind,
                                             const std::vector<std::string>& also,
                                             const std::vector<std::string>& except) {
  const std::vector<std::string> owned = kind.Owned();
  std::vector<std::string_view> out;
  for (const model::ColumnDef& c : kind.Table->columns) {
    if ((contains(owned, c.name) || contains(also, c.name)) && !contains(except, c.name))
      out.push_back(c.name);
  }
  return out;
}

// ---- The rows each step wants ----

Wanted<model::Scenario> WantedScenario(uint64_t tenantID, uint64_t userID) {
  // TenantID, Name and CreatedBy are what Finder::Scenario searches by, so they must agree with
  // the lookup. The output and result schemas are ready content; the input schema depends on the
  // field rows and is worked out by InputSchemaAfterRun.
  const scenarioContent content = petScenario();
  Wanted<model::Scenario> w;
  w.Record.TenantID = tenantID;
  w.Record.Name = content.Name;
  w.Record.CreatedBy = userID;
  content.applyTo(w.Record);
  w.Record.OutputSchema = petOutputSchema();
  w.Record.ResultSchema = petResultSchema();
  return w;
}

// Action, resource and payload come from scriptkit, so a change there carries over. The last value
// is asked of the audit module for the same pair, whereas SOPSeeded fixes it to false.
AuditedChange PackageReplaced(uint64_t packageID, uint64_t scenarioID) {
  const std::string action(scriptkit::kPackageAuditAction);
  const std::string resource(scriptkit::kPackageAuditResource);
  return {action, resource, packageID, scriptkit::PackageAuditPayload(scenarioID),
          audit::Queued(resource, action)};
}

AuditedChange SOPSeeded(uint64_t sopID) {
  return {"seed", "sop", sopID, sopSeedAuditPayload(), false};
}

const std::vector<std::string>& InputSchemaColumns() {
  static const std::vector<std::string> kColumns = {"input_schema"};
  return kColumns;
}

const std::vector<std::string>& OutputSchemaColumns() {
  static const std::vector<std::string> kColumns = {"output_schema", "result_schema"};
  return kColumns;
}

// Predicts the document from the fields as they will stand after the run; found runs parallel to
// wanted. Say a (id 1) and b (id 2) are stored, and b and c are wanted with sort orders 0 and 1: b
// replaces id 2, c is new and gets 2^62 + 1, a is dropped, and the document is built from b, then
// c.
nlohmann::json InputSchemaAfterRun(std::vector<model::ScenarioField> stored,
                                   const std::vector<Wanted<model::ScenarioField>>& wanted,
                                   const std::vector<std::optional<model::ScenarioField>>& found) {
  std::vector<std::string> kept;
  for (const Wanted<model::ScenarioField>& w : wanted) kept.push_back(w.Record.FieldKey);
  std::vector<model::ScenarioField>& all = stored;
  for (size_t p = 0; p < wanted.size(); ++p) {
    model::ScenarioField f = wanted[p].Record;
    // A created row's id is above every stored one, in wanted order.
    f.ID = p < found.size() && found[p] ? found[p]->ID : (uint64_t{1} << 62) + p;
    // Matching is by id. A found row need not be in stored, since FieldsByKey ignores the tenant
    // and Fields does not; it is then appended under its own id.
    auto same = std::find_if(all.begin(), all.end(),
                             [&](const model::ScenarioField& x) { return x.ID == f.ID; });
    if (same != all.end()) {
      *same = std::move(f);
    } else {
      all.push_back(std::move(f));
    }
  }
  // With nothing wanted, the stored fields stay as they are. Otherwise the test is by key, so a
  // stored row goes only if no wanted field has its key.
  if (!wanted.empty())
    std::erase_if(all, [&](const model::ScenarioField& f) {
      return std::find(kept.begin(), kept.end(), f.FieldKey) == kept.end();
    });
  // At equal sort orders the id decides, and the high made-up ids put new fields after the stored
  // ones.
  std::stable_sort(all.begin(), all.end(),
                   [](const model::ScenarioField& a, const model::ScenarioField& b) {
                     return std::tie(a.SortOrder, a.ID) < std::tie(b.SortOrder, b.ID);
                   });
  return inputSchemaDocument(all);
}

std::vector<Wanted<model::ScenarioField>> WantedFields(uint64_t tenantID, uint64_t scenarioID) {
  std::vector<Wanted<model::ScenarioField>> out;
  const std::vector<fieldDefinition> defs = petFieldDefinitions();
  for (size_t p = 0; p < defs.size(); ++p) {
    const fieldDefinition& def = defs[p];
    Wanted<model::ScenarioField> w;
    model::ScenarioField& row = w.Record;
    row.TenantID = tenantID;
    row.ScenarioID = scenarioID;
    row.FieldKey = def.Key;
    row.FieldName = def.Name;
    row.SourcePath = def.SourcePath;
    row.FieldType = def.Type;
    row.Required = def.Required;
    // The position in the definitions is the sort order, so moving a definition changes the rows.
    row.SortOrder = static_cast<int64_t>(p);
    setTexts(w, {{"options", fieldOptionsText(def)}, {"validation", fieldValidationText(def)}});
    out.push_back(std::move(w));
  }
  return out;
}

std::vector<Wanted<model::ScenarioRule>> WantedRules(uint64_t tenantID, uint64_t scenarioID) {
  std::vector<Wanted<model::ScenarioRule>> out;
  for (const ruleDefinition& def : petRules()) {
    Wanted<model::ScenarioRule> w;
    model::ScenarioRule& row = w.Record;
    row.TenantID = tenantID;
    row.ScenarioID = scenarioID;
    row.RuleKey = def.Key;
    row.Name = def.Name;
    row.Priority = def.Priority;
    row.Status = def.Status;
    // The condition and actions keep the order of their keys as written.
    setTexts(w, {{"condition", ruleConditionText(def)}, {"actions", ruleActionsText(def)}});
    out.push_back(std::move(w));
  }
  return out;
}

// The four columns set by name are those that Finder::SOP searches by and the kinds table fixes;
// if they differed, the lookup would miss the run's own SOP.
Wanted<model::SOP> WantedSOP(uint64_t tenantID, uint64_t scenarioID, uint64_t userID) {
  const sopContent content = petSOP();
  Wanted<model::SOP> w;
  w.Record.TenantID = tenantID;
  w.Record.ScenarioID = scenarioID;
  w.Record.Name = content.Name;
  w.Record.CreatedBy = userID;
  content.applyTo(w.Record);
  return w;
}

std::vector<Wanted<model::SOPNode>> WantedNodes(uint64_t tenantID, uint64_t sopID) {
  std::vector<Wanted<model::SOPNode>> out;
  const std::vector<nodeDefinition> nodes = petNodes();
  for (size_t p = 0; p < nodes.size(); ++p) {
    Wanted<model::SOPNode> w;
    model::SOPNode& node = w.Record;
    node.TenantID = tenantID;
    node.SOPID = sopID;
    node.NodeKey = nodes[p].Key;
    node.Type = nodes[p].Type;
    node.Title = nodes[p].Title;
    node.Content = nodes[p].Content;
    node.Config = nodes[p].Config;
    node.PositionX = 0;
    // Nodes form one vertical column in the order of the definitions: the first is at 0, the third
    // at twice the spacing.
    node.PositionY = kNodeSpacingY * static_cast<int64_t>(p);
    out.push_back(std::move(w));
  }
  return out;
}

std::vector<Wanted<model::SOPEdge>> WantedEdges(uint64_t tenantID, uint64_t sopID) {
  std::vector<Wanted<model::SOPEdge>> out;
  for (const edgeDefinition& def : petEdges()) {
    Wanted<model::SOPEdge> w;
    model::SOPEdge& edge = w.Record;
    edge.TenantID = tenantID;
    edge.SOPID = sopID;
    // Edges name their nodes by key, not by id, so they can be built before the nodes have ids.
    edge.SourceNodeKey = def.Source;
    edge.TargetNodeKey = def.Target;
    edge.Condition = def.Condition;
    edge.Priority = def.Priority;
    out.push_back(std::move(w));
  }
  return out;
}

namespace {


}  // namespace

WantedPackage WantedPackageRows(const scriptkit::PackageInput& in, uint64_t tenantID,
                                uint64_t userID, uint64_t scenarioID, uint64_t packageID) {
  // The rows the package is written as; their numbers stand for the ids
  // the run's inserts will get, and the keys name them in the plan.
  scriptkit::PackageRows rows =
      scriptkit::DescribePackageRows(in, tenantID, userID, scenarioID, packageID);
  WantedPackage out;
  // Has to run before the moves below, which take the records out of rows.
  AddPackageKeys(rows, out.Keys);
  out.Package.Record = std::move(rows.Package);
  // The type_identity argument only carries the row type, so one lambda serves each child table.
  // The rows keep their order when moved.
  scriptkit::ForEachPackageChild([&]<class R>(std::type_identity<R>) {
    for (R& row : rows.Of<R>()) out.Of<R>().push_back({std::move(row), {}});
  });
  // ScriptProducts runs parallel to the script rows, so the index pairs each script with its text.
  std::vector<Wanted<model::StageScript>>& scripts = out.Of<model::StageScript>();
  for (size_t i = 0; i < scripts.size(); ++i)
    setTexts(scripts[i], {{"products", rows.ScriptProducts[i]}});
  return out;
}

void AddPackageKeys(const scriptkit::PackageChildren<scriptkit::RowList>& rows, RowKeys& keys) {
  // Gathered from the kinds table on the first call: dimension, value, stage and script. Options,
  // linkages and adapters are the target of no reference, so the keys leave them out.
  static const std::set<std::string> referenced = [] {
    std::set<std::string> out;
    for (const SeededKind& k : SeededKinds())
      for (const auto& ref : k.Refs) out.insert(ref.second);
    return out;
  }();
  // In the order the rows are written: a key may name a row written before.
  scriptkit::ForEachPackageChild([&]<class R>(std::type_identity<R>) {
    const SeededKind& kind = SeededKindOf<R>();
    if (referenced.count(kind.Kind) == 0) return;
    for (const R& r : rows.Of<R>()) keys.Add(kind.Kind, r.ID, Describe(kind, r, {}, keys).Key);
  });
}

// ---- How the run finds the stored rows ----

errors::Result<std::optional<model::Scenario>> Finder::Scenario(uint64_t tenantID,
                                                                const std::string& name,
                                                                uint64_t userID,
                                                                std::source_location where) {
  // A scenario of the same name made by another user is not ours: the
  // creator is part of the lookup.
  return first<model::Scenario>(
      database::SQL("tenant_id = ? AND name = ? AND created_by = ?", where), tenantID, name,
      userID);
}

// InputSchemaAfterRun takes entry p to belong to wanted field p, so for that use the keys must be
// in the order of the wanted rows.
errors::Result<std::vector<std::optional<model::ScenarioField>>> Finder::FieldsByKey(
    uint64_t scenarioID, const std::vector<std::string>& keys, std::source_location where) {
  // The lookup ignores the tenant; the update then writes it.
  return firstOfEach<model::ScenarioField>("field_key", keys,
                                           database::SQL("scenario_id = ?", where), scenarioID);
}

// Filters by tenant, unlike FieldsByKey, so a field row stored under another tenant can be found
// there but not here.
errors::Result<std::vector<model::ScenarioField>> Finder::Fields(uint64_t tenantID,
                                                                 uint64_t scenarioID,
                                                                 std::source_location where) {
  return find<model::ScenarioField>(database::SQL("tenant_id = ? AND scenario_id = ?", where),
                                    tenantID, scenarioID);
}

// Leaves the tenant out as well; tenant_id is not among the rule kind's fixed columns and thus
// counts as owned.
errors::Result<std::vector<std::optional<model::ScenarioRule>>> Finder::RulesByKey(
    uint64_t scenarioID, const std::vector<std::string>& keys, std::source_location where) {
  return firstOfEach<model::ScenarioRule>("rule_key", keys, database::SQL("scenario_id = ?", where),
                                          scenarioID);
}

errors::Result<std::vector<model::ScenarioRule>> Finder::Rules(uint64_t tenantID,
                                                               uint64_t scenarioID,
                                                               std::source_location where) {
  return find<model::ScenarioRule>(database::SQL("tenant_id = ? AND scenario_id = ?", where),
                                   tenantID, scenarioID);
}

errors::Result<std::optional<model::ScriptPackage>> Finder::Package(uint64_t tenantID,
                                                                    uint64_t scenarioID,
                                                                    std::source_location where) {
  // When Has answers no, the lookup is skipped and the result is a success that holds no package,
  // not an error.
  if (!Has<model::ScriptPackage>()) return std::optional<model::ScriptPackage>{};
  return scriptkit::FindPackage(session_, tenantID, scenarioID, where);
}

errors::Result<std::optional<model::SOP>> Finder::SOP(uint64_t tenantID, uint64_t scenarioID,
                                                      const std::string& name, uint64_t userID,
                                                      std::source_location where) {
  return first<model::SOP>(
      database::SQL("tenant_id = ? AND scenario_id = ? AND name = ? AND created_by = ?", where),
      tenantID, scenarioID, name, userID);
}

// The values are bound in the order of the condition, SOP first, which is the reverse of the
// parameters. Both are uint64_t, so the compiler would not notice a swap; Edges does the same.
errors::Result<std::vector<model::SOPNode>> Finder::Nodes(uint64_t tenantID, uint64_t sopID,
                                                          std::source_location where) {
  return find<model::SOPNode>(database::SQL("sop_id = ? AND tenant_id = ?", where), sopID,
                              tenantID);
}

errors::Result<std::vector<model::SOPEdge>> Finder::Edges(uint64_t tenantID, uint64_t sopID,
                                                          std::source_location where) {
  return find<model::SOPEdge>(database::SQL("sop_id = ? AND tenant_id = ?", where), sopID,
                              tenantID);
}

}  // namespace seeding
