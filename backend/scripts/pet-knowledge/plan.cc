#include "scripts/pet-knowledge/plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>

#include "internal/knowledge/check.h"
#include "internal/knowledge/package_builder.h"
#include "internal/model/package.h"
#include "internal/model/scenario.h"
#include "internal/model/table.h"
#include "internal/model/tenancy.h"
#include "internal/scriptkit/handler.h"
#include "internal/scriptkit/validator.h"
#include "internal/seeding/seed.h"
#include "internal/seeding/seeded_content.h"
#include "internal/text/text.h"
#include "scripts/pet-knowledge/snapshot.h"

namespace petknowledge {
namespace {

using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

// The columns of one record that a run writes, in column order, with the
// values compared: texts, numbers, flags, parsed documents, and the keys of
// referenced rows.
using Cells = std::vector<std::pair<std::string, json>>;

struct wanted {
  std::string key;
  Cells cells;
};

struct stored {
  std::string key;
  uint64_t id = 0;
  Cells cells;
};

// An id the run does not know yet (the row is created by the same run).
json idOrNew(uint64_t id) { return id == 0 ? json("new") : json(id); }

// Matches wanted records to stored ones by key, duplicates in order, the
// way a run's lookups by key find them, and appends what the run does to
// each. Stored records no wanted one matched are deleted.
void diff(std::vector<RecordPlan>& out, const std::string& kind, const std::vector<wanted>& want,
          const std::vector<stored>& have) {
  std::map<std::string, std::deque<size_t>> byKey;
  for (size_t i = 0; i < have.size(); ++i) byKey[have[i].key].push_back(i);
  std::vector<bool> matched(have.size(), false);
  for (const wanted& w : want) {
    RecordPlan r{kind, w.key, 0, Change::kCreate, {}};
    auto it = byKey.find(w.key);
    if (it != byKey.end() && !it->second.empty()) {
      const size_t i = it->second.front();
      it->second.pop_front();
      matched[i] = true;
      const stored& s = have[i];
      r.ID = s.id;
      r.What = Change::kUnchanged;
      for (const auto& [column, value] : w.cells) {
        json old;
        for (const auto& [name, v] : s.cells)
          if (name == column) old = v;
        if (old != value) r.Columns.push_back({column, old, value});
      }
      if (!r.Columns.empty()) r.What = Change::kUpdate;
    } else {
      for (const auto& [column, value] : w.cells) r.Columns.push_back({column, nullptr, value});
    }
    out.push_back(std::move(r));
  }
  for (size_t i = 0; i < have.size(); ++i) {
    if (matched[i]) continue;
    RecordPlan r{kind, have[i].key, have[i].id, Change::kDelete, {}};
    for (const auto& [column, value] : have[i].cells) r.Columns.push_back({column, value, nullptr});
    out.push_back(std::move(r));
  }
}

// Reads through a session, treating the tables that schema synchronisation
// would create as empty.
class reader {
 public:
  reader(database::Session& session, const std::set<std::string>& tables)
      : session_(session), tables_(tables) {}

  database::Session& session() { return session_; }

  template <class R>
  bool has() const {
    return tables_.count(model::TableOf<R>().Name()) > 0;
  }

  template <class R, class... A>
  errors::Result<std::vector<R>> find(const char* condition, const A&... args) {
    if (!has<R>()) return std::vector<R>{};
    return database::Find<R>(session_, condition, args...);
  }

  template <class R, class... A>
  errors::Result<std::optional<R>> first(const char* condition, const A&... args) {
    if (!has<R>()) return std::optional<R>{};
    auto found = database::First<R>(session_, condition, args...);
    if (found) return std::optional<R>(std::move(*found));
    if (found.error().IsNotFound()) return std::optional<R>{};
    return found.error();
  }

 private:
  database::Session& session_;
  const std::set<std::string>& tables_;
};

// The owner lookup of the run. With every table in place it is the run's
// own step; otherwise the missing tables are empty once synchronised, and
// the lookup fails where the run's would.
errors::Result<seeding::owner> readOwner(reader& rd) {
  if (rd.has<model::Tenant>() && rd.has<model::User>() && rd.has<model::TenantMember>() &&
      rd.has<model::Role>())
    return seeding::seedOwner(rd.session());
  auto tenant = rd.first<model::Tenant>("slug = ?", "default");
  if (!tenant) return errors::Wrap(tenant.error(), "find default tenant");
  if (!*tenant) return errors::Wrap(errors::Error::NotFound(), "find default tenant");
  return errors::Wrap(errors::Error::NotFound(), "find administrator");
}

Cells scenarioCells(const model::Scenario& s) {
  return {{"industry", s.Industry},
          {"role_name", s.RoleName},
          {"goal", s.Goal},
          {"trigger_text", s.TriggerText},
          {"visibility", s.Visibility},
          {"status", s.Status},
          {"input_schema", s.InputSchema},
          {"output_schema", s.OutputSchema},
          {"result_schema", s.ResultSchema}};
}

Cells fieldCells(const model::ScenarioField& f) {
  return {{"tenant_id", f.TenantID},   {"scenario_id", idOrNew(f.ScenarioID)},
          {"field_name", f.FieldName}, {"source_path", f.SourcePath},
          {"field_type", f.FieldType}, {"required", f.Required},
          {"options", f.Options},      {"validation", f.Validation},
          {"sort_order", f.SortOrder}};
}

Cells ruleCells(const model::ScenarioRule& r) {
  return {{"tenant_id", r.TenantID}, {"scenario_id", idOrNew(r.ScenarioID)},
          {"name", r.Name},          {"condition", r.Condition},
          {"actions", r.Actions},    {"priority", r.Priority},
          {"status", r.Status}};
}

Cells packageCells(const model::ScriptPackage& p) {
  return {{"tenant_id", p.TenantID},
          {"scenario_id", idOrNew(p.ScenarioID)},
          {"name", p.Name},
          {"status", p.Status},
          {"start_stage_key", p.StartStageKey},
          {"created_by", p.CreatedBy}};
}

Cells sopCells(const model::SOP& s) {
  return {{"description", s.Description}, {"status", s.Status}, {"start_node_key", s.StartNodeKey}};
}

Cells nodeCells(const model::SOPNode& n) {
  return {{"type", n.Type},     {"title", n.Title},          {"content", n.Content},
          {"config", n.Config}, {"position_x", n.PositionX}, {"position_y", n.PositionY}};
}

Cells edgeCells(const model::SOPEdge& e) {
  return {{"condition", e.Condition}, {"priority", e.Priority}};
}

std::string edgeKey(const std::string& source, const std::string& target) {
  return source + " -> " + target;
}

// Keys of stored rows by id; a reference to a row that is not there shows
// as "#<id>".
class keysByID {
 public:
  void add(uint64_t id, std::string key) { keys_[id] = std::move(key); }
  json of(uint64_t id) const {
    auto it = keys_.find(id);
    return it != keys_.end() ? json(it->second) : json(fmt::format("#{}", id));
  }
  json of(const std::optional<uint64_t>& id) const { return id ? of(*id) : json(nullptr); }

 private:
  std::unordered_map<uint64_t, std::string> keys_;
};

json optionalKey(const std::string& key) { return key.empty() ? json(nullptr) : json(key); }

json parsed(const std::string& text) { return json::parse(text); }

struct planner {
  planner(reader& r, Plan& p, const knowledge::KnowledgeFiles& f) : rd(r), plan(p), files(f) {}

  reader& rd;
  Plan& plan;
  const knowledge::KnowledgeFiles& files;

  uint64_t tenantID = 0;
  uint64_t userID = 0;
  std::vector<RecordPlan> scenario, fields, rules, package, sop;

  void refresh(const char* table, size_t rows) {
    if (rows > 0) plan.Refreshed.push_back({table, "updated_at", rows});
  }

  errors::Result<> run() {
    auto owner = readOwner(rd);
    if (!owner) return owner.error();
    tenantID = owner->Tenant.ID;
    userID = owner->User.ID;
    plan.TenantID = tenantID;
    plan.UserID = userID;
    plan.Username = owner->User.Username;

    const seeding::scenarioContent content = seeding::petScenario();
    auto found = rd.first<model::Scenario>("tenant_id = ? AND name = ? AND created_by = ?",
                                           tenantID, content.Name, userID);
    if (!found) return errors::Wrap(found.error(), "find or create scenario");
    model::Scenario want;
    std::vector<stored> have;
    if (*found) {
      want = **found;
      plan.ScenarioID = want.ID;
      have.push_back({want.Name, want.ID, scenarioCells(want)});
      refresh("scenarios", 1);
    }
    want.Name = content.Name;
    content.applyTo(want);

    auto schema = planFields();
    if (!schema) return schema.error();
    want.InputSchema = std::move(*schema);
    if (auto done = planRules(); !done) return done;
    want.OutputSchema = seeding::petOutputSchema();
    want.ResultSchema = seeding::petResultSchema();
    diff(scenario, "scenario", {{want.Name, scenarioCells(want)}}, have);
    flush();

    // The run reads the knowledge files only now, after the scenario's own
    // rows: a bad file is reported after a missing owner, as the run does.
    auto input = knowledge::buildScriptPackage(files);
    if (!input) return input.error();
    // The run fails on a text too long for its column with the server's
    // words only; the plan names the text's place in its file.
    if (auto fits = knowledge::CheckStoredLengths(files); !fits) return fits.error();
    if (auto valid = scriptkit::ValidatePackageInput(*input); !valid)
      return errors::Wrap(valid.error(), "save pet script package");
    if (auto done = planPackage(*input); !done) return done;
    if (auto done = planSOP(); !done) return done;
    flush();
    return {};
  }

  // Moves the records planned so far into the plan, in the run's order.
  void flush() {
    for (auto* part : {&scenario, &fields, &rules, &package, &sop}) {
      for (auto& r : *part) plan.Records.push_back(std::move(r));
      part->clear();
    }
  }

  // The fields as the run leaves them, and the input schema it then writes.
  errors::Result<json> planFields() {
    const uint64_t scenarioID = plan.ScenarioID;
    std::vector<model::ScenarioField> all;  // the scenario's rows after the run
    std::vector<wanted> want;
    std::vector<stored> have;
    std::vector<std::string> kept;
    const auto defs = seeding::petFieldDefinitions();
    if (scenarioID != 0) {
      auto rows =
          rd.find<model::ScenarioField>("tenant_id = ? AND scenario_id = ?", tenantID, scenarioID);
      if (!rows) return rows.error();
      all = std::move(*rows);
    }
    size_t updated = 0;
    for (size_t p = 0; p < defs.size(); ++p) {
      const seeding::fieldDefinition& def = defs[p];
      kept.push_back(def.Key);
      std::optional<model::ScenarioField> row;
      if (scenarioID != 0) {
        // Like the run, the lookup ignores the tenant.
        auto found = rd.first<model::ScenarioField>("scenario_id = ? AND field_key = ?", scenarioID,
                                                    def.Key);
        if (!found) return errors::Wrap(found.error(), "seed field " + def.Key);
        row = std::move(*found);
      }
      model::ScenarioField f;
      if (row) {
        f = *row;
        have.push_back({def.Key, row->ID, fieldCells(*row)});
        ++updated;
      } else {
        // Created rows get ids above every stored one, in definition order.
        f.ID = (uint64_t{1} << 62) + p;
        f.FieldKey = def.Key;
      }
      f.TenantID = tenantID;
      f.ScenarioID = scenarioID;
      f.FieldName = def.Name;
      f.SourcePath = def.SourcePath;
      f.FieldType = def.Type;
      f.Required = def.Required;
      f.Options = parsed(seeding::fieldOptionsText(def));
      f.Validation = parsed(seeding::fieldValidationText(def));
      f.SortOrder = static_cast<int64_t>(p);
      want.push_back({def.Key, fieldCells(f)});
      auto same = std::find_if(all.begin(), all.end(),
                               [&](const model::ScenarioField& x) { return x.ID == f.ID; });
      if (same != all.end()) {
        *same = f;
      } else {
        all.push_back(f);
      }
    }
    // Every other field of the scenario under this tenant is deleted.
    for (const model::ScenarioField& f : all) {
      if (std::find(kept.begin(), kept.end(), f.FieldKey) == kept.end())
        have.push_back({f.FieldKey, f.ID, fieldCells(f)});
    }
    std::erase_if(all, [&](const model::ScenarioField& f) {
      return std::find(kept.begin(), kept.end(), f.FieldKey) == kept.end();
    });
    std::stable_sort(all.begin(), all.end(),
                     [](const model::ScenarioField& a, const model::ScenarioField& b) {
                       return std::tie(a.SortOrder, a.ID) < std::tie(b.SortOrder, b.ID);
                     });
    diff(fields, "field", want, have);
    refresh("scenario_fields", updated);
    return seeding::inputSchemaDocument(all);
  }

  errors::Result<> planRules() {
    std::vector<wanted> want;
    std::vector<stored> have;
    size_t updated = 0;
    for (const seeding::ruleDefinition& def : seeding::petRules()) {
      model::ScenarioRule r;
      if (plan.ScenarioID != 0) {
        auto found = rd.first<model::ScenarioRule>("scenario_id = ? AND rule_key = ?",
                                                   plan.ScenarioID, def.Key);
        if (!found) return found.error();
        if (*found) {
          r = **found;
          have.push_back({def.Key, r.ID, ruleCells(r)});
          ++updated;
        }
      }
      r.TenantID = tenantID;
      r.ScenarioID = plan.ScenarioID;
      r.Name = def.Name;
      r.Condition = parsed(seeding::ruleConditionText(def));
      r.Actions = parsed(seeding::ruleActionsText(def));
      r.Priority = def.Priority;
      r.Status = def.Status;
      want.push_back({def.Key, ruleCells(r)});
    }
    // Rules under other keys are the users'; the run leaves them alone.
    diff(rules, "rule", want, have);
    refresh("scenario_rules", updated);
    return {};
  }

  template <class R>
  void renew(size_t stored, size_t written) {
    plan.Renewed.push_back({model::TableOf<R>().Name(), stored, written});
  }

  errors::Result<> planPackage(const scriptkit::PackageInput& in) {
    std::optional<model::ScriptPackage> old;
    if (plan.ScenarioID != 0) {
      auto found = rd.first<model::ScriptPackage>("scenario_id = ? AND tenant_id = ?",
                                                  plan.ScenarioID, tenantID);
      if (!found) return found.error();
      old = std::move(*found);
    }
    model::ScriptPackage pkg;
    std::vector<stored> have;
    if (old) {
      pkg = *old;
      plan.PackageID = old->ID;
      have.push_back({old->Name, old->ID, packageCells(*old)});
      refresh("script_packages", 1);
    }
    pkg.TenantID = tenantID;
    pkg.ScenarioID = plan.ScenarioID;
    pkg.Name = in.Name;
    pkg.Status = "active";
    pkg.StartStageKey = in.StartStageKey;
    pkg.CreatedBy = userID;
    // The package row is kept whatever its name: it is the scenario's.
    if (old) have.front().key = in.Name;
    diff(package, "package", {{in.Name, packageCells(pkg)}}, have);

    std::vector<model::PackageDimension> dims;
    std::vector<model::DimensionValue> values;
    std::vector<model::PackageStage> stages;
    std::vector<model::StageScript> scripts;
    std::vector<model::ScriptOption> options;
    std::vector<model::DimensionLinkage> linkages;
    std::vector<model::PackageAdapter> adapters;
    if (old) {
      const char* const cond = "tenant_id = ? AND package_id = ?";
      const uint64_t id = old->ID;
      auto d = rd.find<model::PackageDimension>(cond, tenantID, id);
      auto v = rd.find<model::DimensionValue>(cond, tenantID, id);
      auto s = rd.find<model::PackageStage>(cond, tenantID, id);
      auto sc = rd.find<model::StageScript>(cond, tenantID, id);
      auto o = rd.find<model::ScriptOption>(cond, tenantID, id);
      auto l = rd.find<model::DimensionLinkage>(cond, tenantID, id);
      auto a = rd.find<model::PackageAdapter>(cond, tenantID, id);
      for (const errors::Error* e :
           {d ? nullptr : &d.error(), v ? nullptr : &v.error(), s ? nullptr : &s.error(),
            sc ? nullptr : &sc.error(), o ? nullptr : &o.error(), l ? nullptr : &l.error(),
            a ? nullptr : &a.error()})
        if (e != nullptr) return *e;
      dims = std::move(*d);
      values = std::move(*v);
      stages = std::move(*s);
      scripts = std::move(*sc);
      options = std::move(*o);
      linkages = std::move(*l);
      adapters = std::move(*a);
    }

    keysByID dimKeys, valueKeys, stageKeys, scriptKeys;
    for (const auto& r : dims) dimKeys.add(r.ID, r.DimKey);
    for (const auto& r : values) valueKeys.add(r.ID, r.ValueKey);
    for (const auto& r : stages) stageKeys.add(r.ID, r.StageKey);
    for (const auto& r : scripts) scriptKeys.add(r.ID, r.ScriptKey);

    // Dimensions and values.
    {
      std::vector<wanted> wantDims, wantValues;
      std::vector<stored> haveDims, haveValues;
      size_t valueCount = 0;
      for (const auto& d : in.Dimensions) {
        wantDims.push_back({d.DimKey, {{"name", d.Name}, {"sort_order", d.SortOrder}}});
        for (const auto& v : d.Values) {
          wantValues.push_back({v.ValueKey,
                                {{"dimension_id", d.DimKey},
                                 {"name", v.Name},
                                 {"initial_weight", v.InitialWeight},
                                 {"sort_order", v.SortOrder}}});
          ++valueCount;
        }
      }
      for (const auto& r : dims)
        haveDims.push_back({r.DimKey, r.ID, {{"name", r.Name}, {"sort_order", r.SortOrder}}});
      for (const auto& r : values)
        haveValues.push_back({r.ValueKey,
                              r.ID,
                              {{"dimension_id", dimKeys.of(r.DimensionID)},
                               {"name", r.Name},
                               {"initial_weight", r.InitialWeight},
                               {"sort_order", r.SortOrder}}});
      diff(package, "dimension", wantDims, haveDims);
      diff(package, "value", wantValues, haveValues);
      renew<model::PackageDimension>(dims.size(), in.Dimensions.size());
      renew<model::DimensionValue>(values.size(), valueCount);
    }

    // Stages, scripts and options.
    {
      std::vector<wanted> wantStages, wantScripts, wantOptions;
      std::vector<stored> haveStages, haveScripts, haveOptions;
      for (const auto& s : in.Stages) {
        wantStages.push_back({s.StageKey,
                              {{"name", s.Name},
                               {"purpose", s.Purpose},
                               {"primary_dimension_id", s.PrimaryDimensionKey},
                               {"sort_order", s.SortOrder}}});
        for (const auto& sc : s.Scripts) {
          wantScripts.push_back({sc.ScriptKey,
                                 {{"stage_id", s.StageKey},
                                  {"name", sc.Name},
                                  {"script_type", sc.ScriptType},
                                  {"content", sc.Content},
                                  {"dimension_value_id", optionalKey(sc.DimensionValueKey)},
                                  {"show_threshold", sc.ShowThreshold},
                                  {"confirm_threshold", sc.ConfirmThreshold},
                                  {"collect_field_key", sc.CollectFieldKey},
                                  {"required", sc.Required},
                                  {"products", parsed(scriptkit::ProductsText(sc))},
                                  {"sort_order", sc.SortOrder}}});
          for (const auto& o : sc.Options) {
            wantOptions.push_back(
                {sc.ScriptKey + "/" + o.OptionKey,
                 {{"label", o.Label},
                  {"target_dimension_value_id", optionalKey(o.TargetDimensionValueKey)},
                  {"effect", o.Effect},
                  {"effect_value", o.EffectValue},
                  {"sort_order", o.SortOrder}}});
          }
        }
      }
      for (const auto& r : stages)
        haveStages.push_back({r.StageKey,
                              r.ID,
                              {{"name", r.Name},
                               {"purpose", r.Purpose},
                               {"primary_dimension_id", dimKeys.of(r.PrimaryDimensionID)},
                               {"sort_order", r.SortOrder}}});
      for (const auto& r : scripts)
        haveScripts.push_back({r.ScriptKey,
                               r.ID,
                               {{"stage_id", stageKeys.of(r.StageID)},
                                {"name", r.Name},
                                {"script_type", r.ScriptType},
                                {"content", r.Content},
                                {"dimension_value_id", valueKeys.of(r.DimensionValueID)},
                                {"show_threshold", r.ShowThreshold},
                                {"confirm_threshold", r.ConfirmThreshold},
                                {"collect_field_key", r.CollectFieldKey},
                                {"required", r.Required},
                                {"products", r.Products},
                                {"sort_order", r.SortOrder}}});
      for (const auto& r : options) {
        const json script = scriptKeys.of(r.ScriptID);
        haveOptions.push_back(
            {script.get<std::string>() + "/" + r.OptionKey,
             r.ID,
             {{"label", r.Label},
              {"target_dimension_value_id", valueKeys.of(r.TargetDimensionValueID)},
              {"effect", r.Effect},
              {"effect_value", r.EffectValue},
              {"sort_order", r.SortOrder}}});
      }
      diff(package, "stage", wantStages, haveStages);
      diff(package, "script", wantScripts, haveScripts);
      diff(package, "option", wantOptions, haveOptions);
      renew<model::PackageStage>(stages.size(), wantStages.size());
      renew<model::StageScript>(scripts.size(), wantScripts.size());
      renew<model::ScriptOption>(options.size(), wantOptions.size());
    }

    // Linkages and adapters, by their endpoints. Every linkage is written
    // with an empty condition.
    {
      std::vector<wanted> wantLinks, wantAdapters;
      std::vector<stored> haveLinks, haveAdapters;
      for (const auto& l : in.Linkages)
        wantLinks.push_back({edgeKey(l.FromDimensionValueKey, l.ToDimensionValueKey),
                             {{"relation_type", l.RelationType},
                              {"contribution", l.Contribution},
                              {"condition", json::object()},
                              {"sort_order", l.SortOrder}}});
      for (const auto& r : linkages)
        haveLinks.push_back({edgeKey(valueKeys.of(r.FromDimensionValueID).get<std::string>(),
                                     valueKeys.of(r.ToDimensionValueID).get<std::string>()),
                             r.ID,
                             {{"relation_type", r.RelationType},
                              {"contribution", r.Contribution},
                              {"condition", r.Condition},
                              {"sort_order", r.SortOrder}}});
      auto adapterKey = [](const std::string& source, const std::string& match,
                           const std::string& target) {
        return source + "=" + match + " -> " + target;
      };
      for (const auto& a : in.Adapters)
        wantAdapters.push_back({adapterKey(a.SourceField, a.MatchValue, a.TargetDimensionValueKey),
                                {{"weight", a.Weight}, {"sort_order", a.SortOrder}}});
      for (const auto& r : adapters)
        haveAdapters.push_back(
            {adapterKey(r.SourceField, r.MatchValue,
                        valueKeys.of(r.TargetDimensionValueID).get<std::string>()),
             r.ID,
             {{"weight", r.Weight}, {"sort_order", r.SortOrder}}});
      diff(package, "linkage", wantLinks, haveLinks);
      diff(package, "adapter", wantAdapters, haveAdapters);
      renew<model::DimensionLinkage>(linkages.size(), in.Linkages.size());
      renew<model::PackageAdapter>(adapters.size(), in.Adapters.size());
    }

    const json payload = {
        {"scenario_id", plan.ScenarioID == 0 ? json(nullptr) : json(plan.ScenarioID)}};
    plan.Added.push_back({"audit_logs", "replace", "script_package", plan.PackageID, payload, ""});
    plan.Added.push_back(
        {"multitable_outbox", "replace", "script_package", plan.PackageID, payload, "pending"});
    return {};
  }

  errors::Result<> planSOP() {
    const seeding::sopContent content = seeding::petSOP();
    std::optional<model::SOP> found;
    if (plan.ScenarioID != 0) {
      auto f =
          rd.first<model::SOP>("tenant_id = ? AND scenario_id = ? AND name = ? AND created_by = ?",
                               tenantID, plan.ScenarioID, content.Name, userID);
      if (!f) return errors::Wrap(f.error(), "find or create SOP");
      found = std::move(*f);
    }
    model::SOP want;
    std::vector<stored> have;
    std::vector<model::SOPNode> nodes;
    std::vector<model::SOPEdge> edges;
    if (found) {
      want = *found;
      plan.SOPID = found->ID;
      have.push_back({content.Name, found->ID, sopCells(*found)});
      refresh("sops", 1);
      auto n = rd.find<model::SOPNode>("sop_id = ? AND tenant_id = ?", found->ID, tenantID);
      if (!n) return n.error();
      auto e = rd.find<model::SOPEdge>("sop_id = ? AND tenant_id = ?", found->ID, tenantID);
      if (!e) return e.error();
      nodes = std::move(*n);
      edges = std::move(*e);
    }
    content.applyTo(want);
    diff(sop, "sop", {{content.Name, sopCells(want)}}, have);

    std::vector<wanted> wantNodes, wantEdges;
    std::vector<stored> haveNodes, haveEdges;
    const auto defs = seeding::petNodes();
    for (size_t p = 0; p < defs.size(); ++p) {
      model::SOPNode n;
      n.Type = defs[p].Type;
      n.Title = defs[p].Title;
      n.Content = defs[p].Content;
      n.Config = defs[p].Config;
      n.PositionX = 0;
      n.PositionY = seeding::kNodeSpacingY * static_cast<int64_t>(p);
      wantNodes.push_back({defs[p].Key, nodeCells(n)});
    }
    for (const auto& def : seeding::petEdges()) {
      model::SOPEdge e;
      e.Condition = def.Condition;
      e.Priority = def.Priority;
      wantEdges.push_back({edgeKey(def.Source, def.Target), edgeCells(e)});
    }
    for (const auto& n : nodes) haveNodes.push_back({n.NodeKey, n.ID, nodeCells(n)});
    for (const auto& e : edges)
      haveEdges.push_back({edgeKey(e.SourceNodeKey, e.TargetNodeKey), e.ID, edgeCells(e)});
    diff(sop, "node", wantNodes, haveNodes);
    diff(sop, "edge", wantEdges, haveEdges);
    renew<model::SOPNode>(nodes.size(), wantNodes.size());
    renew<model::SOPEdge>(edges.size(), wantEdges.size());

    plan.Added.push_back(
        {"audit_logs", "seed", "sop", plan.SOPID, seeding::sopSeedAuditPayload(), ""});
    return {};
  }
};

// The tables and columns of the current schema that the database lacks.
errors::Result<SchemaPlan> compareSchema(database::Session& session,
                                         const std::set<std::string>& tables) {
  SchemaPlan out;
  auto rows = session.Query(
      "SELECT TABLE_NAME, COLUMN_NAME FROM information_schema.COLUMNS"
      " WHERE TABLE_SCHEMA = DATABASE()");
  if (!rows) return rows.error();
  std::set<std::pair<std::string, std::string>> columns;
  for (const auto& row : rows->Values) {
    if (row.size() < 2 || !std::holds_alternative<std::string>(row[0]) ||
        !std::holds_alternative<std::string>(row[1]))
      continue;
    columns.emplace(std::get<std::string>(row[0]), std::get<std::string>(row[1]));
  }
  for (const model::Schema* table : model::AllTables()) {
    if (tables.count(table->name) == 0) {
      out.MissingTables.push_back(table->name);
      continue;
    }
    for (const model::ColumnDef& c : table->columns)
      if (columns.count({table->name, c.name}) == 0)
        out.MissingColumns.push_back(table->name + "." + c.name);
  }
  return out;
}

// Texts longer than this many characters are shortened in the text form.
constexpr size_t kShownCharacters = 72;

// Byte offsets of the characters of s.
std::vector<size_t> characterStarts(const std::string& s) {
  std::vector<size_t> starts;
  for (size_t i = 0; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) starts.push_back(i);
  return starts;
}

// A window of s of at most kShownCharacters characters starting some
// characters before character `from`, with "…" where text was cut.
std::string window(const std::string& s, size_t from) {
  const std::vector<size_t> starts = characterStarts(s);
  if (starts.size() <= kShownCharacters) return s;
  size_t first = from > 16 ? from - 16 : 0;
  first = std::min(first, starts.size() - kShownCharacters);
  const size_t last = first + kShownCharacters;  // exclusive
  std::string out = first > 0 ? "…" : "";
  const size_t end = last < starts.size() ? starts[last] : s.size();
  out += s.substr(starts[first], end - starts[first]);
  if (last < starts.size()) out += "…";
  return out;
}

std::string shown(const json& v) {
  if (v.is_null()) return "NULL";
  if (v.is_string()) return text::Quote(v.get<std::string>());
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Old and new value, each shortened around the first place they differ.
std::string shownChange(const json& oldValue, const json& newValue) {
  const std::string a = shown(oldValue);
  const std::string b = shown(newValue);
  size_t common = 0;
  while (common < a.size() && common < b.size() && a[common] == b[common]) ++common;
  auto chars = [](const std::string& s, size_t bytes) {
    size_t n = 0;
    for (size_t i = 0; i < bytes && i < s.size(); ++i)
      if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++n;
    return n;
  };
  return window(a, chars(a, common)) + " → " + window(b, chars(b, common));
}

std::string label(const KindInfo& k) {
  static const std::map<std::string, std::string> kLabels = {
      {"scenario", "scenario"}, {"field", "fields"},         {"rule", "rules"},
      {"package", "package"},   {"dimension", "dimensions"}, {"value", "values"},
      {"stage", "stages"},      {"script", "scripts"},       {"option", "options"},
      {"linkage", "linkages"},  {"adapter", "adapters"},     {"sop", "SOP"},
      {"node", "SOP nodes"},    {"edge", "SOP edges"},
  };
  return kLabels.at(k.Kind);
}

std::string idText(uint64_t id) { return id == 0 ? "new" : std::to_string(id); }

// The connection holding the seeding lock of the current database, if any.
// Looking at a lock takes no right and changes nothing.
errors::Result<std::optional<uint64_t>> seedingLockHolder(database::Session& session) {
  auto name = session.Query("SELECT DATABASE()");
  if (!name) return name.error();
  const auto* database = std::get_if<std::string>(&name->Values.at(0).at(0));
  if (database == nullptr) return std::optional<uint64_t>{};
  auto holder = session.Query("SELECT IS_USED_LOCK(?)", seeding::seedingLockName(*database));
  if (!holder) return holder.error();
  const model::Value& v = holder->Values.at(0).at(0);
  if (const auto* id = std::get_if<uint64_t>(&v)) return std::optional<uint64_t>(*id);
  if (const auto* id = std::get_if<int64_t>(&v)) return std::optional<uint64_t>(*id);
  return std::optional<uint64_t>{};
}

}  // namespace

bool Plan::WouldChange() const {
  if (!Schema.UpToDate()) return true;
  return std::any_of(Records.begin(), Records.end(),
                     [](const RecordPlan& r) { return r.What != Change::kUnchanged; });
}

bool Plan::FailedReading() const {
  return Failure && !Schema.UpToDate() && Failure->Find(errors::Kind::kDatabase) != nullptr;
}

const std::vector<KindInfo>& Kinds() {
  static const std::vector<KindInfo> kKinds = {
      {"scenario", "scenarios"},
      {"field", "scenario_fields"},
      {"rule", "scenario_rules"},
      {"package", "script_packages"},
      {"dimension", "package_dimensions"},
      {"value", "dimension_values"},
      {"stage", "package_stages"},
      {"script", "stage_scripts"},
      {"option", "script_options"},
      {"linkage", "dimension_linkages"},
      {"adapter", "package_adapters"},
      {"sop", "sops"},
      {"node", "sop_nodes"},
      {"edge", "sop_edges"},
  };
  return kKinds;
}

std::string ChangeWord(Change what) {
  switch (what) {
    case Change::kCreate:
      return "created";
    case Change::kUpdate:
      return "updated";
    case Change::kUnchanged:
      return "unchanged";
    case Change::kDelete:
      return "deleted";
  }
  return "";
}

errors::Result<Plan> MakePlan(database::DB& db, const knowledge::KnowledgeFiles& files,
                              StoredDigests digests) {
  Plan plan;
  auto done = ReadOnlySnapshot(db, [&](database::Session& session) -> errors::Result<> {
    auto tables = ExistingTables(session);
    if (!tables) return tables.error();
    auto schema = compareSchema(session, *tables);
    if (!schema) return schema.error();
    plan.Schema = std::move(*schema);
    auto holder = seedingLockHolder(session);
    if (!holder) return holder.error();
    plan.RunInProgress = *holder;
    reader rd(session, *tables);
    planner p(rd, plan, files);
    if (auto planned = p.run(); !planned) {
      p.flush();
      plan.Failure = planned.error();
    }
    if (digests == StoredDigests::kRead && plan.TenantID != 0) {
      auto stored = seeding::DigestStoredRows(session, plan.TenantID, plan.UserID, *tables,
                                              plan.Schema.MissingColumns);
      if (!stored) return errors::Wrap(stored.error(), "read the stored rows' digests");
      plan.Stored = std::move(*stored);
    }
    return {};
  });
  if (!done) return done.error();
  return plan;
}

std::string RenderText(const Plan& plan) {
  std::string out;
  if (plan.TenantID != 0) {
    out += fmt::format(
        "Plan for the pet-doctor scenario of tenant \"default\" (id {}), acting as {} (user id "
        "{})\n\n",
        plan.TenantID, text::Quote(plan.Username), plan.UserID);
  }
  if (plan.RunInProgress) {
    out += fmt::format(
        "A seeding run is in progress (connection {} holds the seeding lock): this plan shows "
        "the database before that run commits.\n\n",
        *plan.RunInProgress);
  }
  constexpr int kWidth = 12;
  if (plan.Schema.UpToDate()) {
    out += fmt::format("{:<{}}up to date\n", "schema", kWidth);
  } else {
    out +=
        fmt::format("{:<{}}synchronised first: {} tables to create, {} columns to add\n", "schema",
                    kWidth, plan.Schema.MissingTables.size(), plan.Schema.MissingColumns.size());
  }
  for (const KindInfo& k : Kinds()) {
    std::array<size_t, 4> counts{};
    for (const RecordPlan& r : plan.Records)
      if (r.Kind == k.Kind) ++counts[static_cast<size_t>(r.What)];
    std::vector<std::string> parts;
    for (Change what : {Change::kCreate, Change::kUpdate, Change::kUnchanged, Change::kDelete}) {
      const size_t n = counts[static_cast<size_t>(what)];
      if (n > 0) parts.push_back(fmt::format("{} {}", n, ChangeWord(what)));
    }
    if (parts.empty()) continue;
    out += fmt::format("{:<{}}{}\n", label(k), kWidth, fmt::join(parts, ", "));
  }

  std::string details;
  if (!plan.Schema.MissingTables.empty())
    details += fmt::format("  tables to create: {}\n", fmt::join(plan.Schema.MissingTables, ", "));
  if (!plan.Schema.MissingColumns.empty())
    details += fmt::format("  columns to add: {}\n", fmt::join(plan.Schema.MissingColumns, ", "));
  size_t changes = 0;
  for (const RecordPlan& r : plan.Records) {
    if (r.What == Change::kUnchanged) continue;
    ++changes;
    details += fmt::format("  {} {}", r.Kind, r.Key);
    if (r.ID != 0) details += fmt::format(" (id {})", r.ID);
    details += ": " + ChangeWord(r.What) + "\n";
    if (r.What != Change::kUpdate) continue;
    for (const ColumnChange& c : r.Columns)
      details += fmt::format("      {}: {}\n", c.Column, shownChange(c.Old, c.New));
  }
  if (!details.empty()) out += "\nChanges:\n" + details;

  if (!plan.Refreshed.empty() || !plan.Renewed.empty() || !plan.Added.empty()) {
    out += "\nEvery run, not counted as a change:\n";
    if (!plan.Refreshed.empty()) {
      std::vector<std::string> parts;
      for (const Refresh& r : plan.Refreshed)
        parts.push_back(
            fmt::format("{}.{} ({} {})", r.Table, r.Column, r.Rows, r.Rows == 1 ? "row" : "rows"));
      out += fmt::format("  refreshes {}\n", fmt::join(parts, ", "));
    }
    if (!plan.Renewed.empty()) {
      std::vector<std::string> parts;
      for (const Renewal& r : plan.Renewed)
        parts.push_back(fmt::format("{} {} → {}", r.Table, r.Stored, r.Written));
      out += fmt::format("  deletes and writes anew, with new ids: {}\n", fmt::join(parts, ", "));
    }
    for (const AddedRow& a : plan.Added) {
      out += fmt::format("  adds to {}: {}{} {} {} {}\n", a.Table,
                         a.Status.empty() ? "" : a.Status + " ", a.Action, a.Resource,
                         idText(a.ResourceID), a.Payload.dump());
    }
  }

  out += "\n";
  if (plan.FailedReading()) {
    out += "The plan cannot read past the schema synchronisation the run does first: " +
           plan.Failure->Text() + "\n";
  } else if (plan.Failure) {
    out += "The seeding would fail and be rolled back: " + plan.Failure->Text() + "\n";
  } else if (plan.WouldChange()) {
    out += fmt::format("{} {} would change{}.\n", changes, changes == 1 ? "record" : "records",
                       plan.Schema.UpToDate() ? "" : ", after the schema is synchronised");
  } else {
    out += "Nothing to change.\n";
  }
  return out;
}

nlohmann::ordered_json RenderJSON(const Plan& plan) {
  ordered out = ordered::object();
  out["would_change"] = plan.WouldChange();
  out["error"] = plan.Failure ? ordered(plan.Failure->Text()) : ordered(nullptr);
  // "run": where the run would stop; "read": what the plan could not read
  // before the schema is synchronised.
  out["error_kind"] = !plan.Failure          ? ordered(nullptr)
                      : plan.FailedReading() ? ordered("read")
                                             : ordered("run");
  out["schema"] = {{"up_to_date", plan.Schema.UpToDate()},
                   {"missing_tables", plan.Schema.MissingTables},
                   {"missing_columns", plan.Schema.MissingColumns}};
  out["run_in_progress"] = plan.RunInProgress ? ordered(*plan.RunInProgress) : ordered(nullptr);
  out["tenant_id"] = plan.TenantID;
  out["user_id"] = plan.UserID;
  out["username"] = plan.Username;
  auto optionalID = [](uint64_t id) { return id == 0 ? ordered(nullptr) : ordered(id); };
  out["scenario_id"] = optionalID(plan.ScenarioID);
  out["package_id"] = optionalID(plan.PackageID);
  out["sop_id"] = optionalID(plan.SOPID);

  ordered summary = ordered::array();
  for (const KindInfo& k : Kinds()) {
    std::array<size_t, 4> counts{};
    for (const RecordPlan& r : plan.Records)
      if (r.Kind == k.Kind) ++counts[static_cast<size_t>(r.What)];
    summary.push_back({{"kind", k.Kind},
                       {"table", k.Table},
                       {"created", counts[0]},
                       {"updated", counts[1]},
                       {"unchanged", counts[2]},
                       {"deleted", counts[3]}});
  }
  out["summary"] = std::move(summary);

  ordered changes = ordered::array();
  for (const RecordPlan& r : plan.Records) {
    if (r.What == Change::kUnchanged) continue;
    ordered columns = ordered::array();
    for (const ColumnChange& c : r.Columns)
      columns.push_back({{"column", c.Column}, {"old", c.Old}, {"new", c.New}});
    changes.push_back({{"kind", r.Kind},
                       {"key", r.Key},
                       {"id", optionalID(r.ID)},
                       {"change", ChangeWord(r.What)},
                       {"columns", std::move(columns)}});
  }
  out["changes"] = std::move(changes);

  ordered every = ordered::object();
  every["refreshed"] = ordered::array();
  for (const Refresh& r : plan.Refreshed)
    every["refreshed"].push_back({{"table", r.Table}, {"column", r.Column}, {"rows", r.Rows}});
  every["renewed"] = ordered::array();
  for (const Renewal& r : plan.Renewed)
    every["renewed"].push_back({{"table", r.Table}, {"stored", r.Stored}, {"written", r.Written}});
  every["added"] = ordered::array();
  for (const AddedRow& a : plan.Added) {
    ordered row = {{"table", a.Table},
                   {"action", a.Action},
                   {"resource", a.Resource},
                   {"resource_id", optionalID(a.ResourceID)},
                   {"payload", a.Payload}};
    if (!a.Status.empty()) row["status"] = a.Status;
    every["added"].push_back(std::move(row));
  }
  out["every_run"] = std::move(every);
  return out;
}

}  // namespace petknowledge
