#include "internal/seeding/planned_run.h"

#include <algorithm>
#include <deque>
#include <map>
#include <optional>

#include "internal/audit/audit.h"
#include "internal/knowledge/check.h"
#include "internal/model/tenancy.h"
#include "internal/scriptkit/validator.h"
#include "internal/seeding/desired.h"
#include "internal/seeding/seed.h"
#include "internal/seeding/seeded_content.h"

namespace seeding {
namespace {

using json = nlohmann::json;

// Matches wanted records to stored ones by key, duplicates in order, the
// way a run's lookups by key find them, and appends what the run does to
// each. Stored records no wanted one matched are deleted. A single row is
// matched whatever its key, and shown under the wanted one.
void diff(std::vector<RecordPlan>& out, const SeededKind& kind,
          const std::vector<DescribedRow>& want, std::vector<DescribedRow> have) {
  if (kind.Single && !want.empty())
    for (DescribedRow& h : have) h.Key = want.front().Key;
  std::map<std::string, std::deque<size_t>> byKey;
  for (size_t i = 0; i < have.size(); ++i) byKey[have[i].Key].push_back(i);
  std::vector<bool> matched(have.size(), false);
  for (const DescribedRow& w : want) {
    RecordPlan r{kind.Kind, w.Key, 0, Change::kCreate, {}};
    auto it = byKey.find(w.Key);
    if (it != byKey.end() && !it->second.empty()) {
      const size_t i = it->second.front();
      it->second.pop_front();
      matched[i] = true;
      const DescribedRow& s = have[i];
      r.ID = s.ID;
      r.What = Change::kUnchanged;
      for (const Cell& c : w.Cells) {
        json old;
        for (const Cell& o : s.Cells)
          if (o.Column == c.Column) old = o.Value;
        if (old != c.Value) r.Columns.push_back({c.Column, old, c.Value});
      }
      if (!r.Columns.empty()) r.What = Change::kUpdate;
    } else {
      for (const Cell& c : w.Cells) r.Columns.push_back({c.Column, nullptr, c.Value});
    }
    out.push_back(std::move(r));
  }
  for (size_t i = 0; i < have.size(); ++i) {
    if (matched[i]) continue;
    RecordPlan r{kind.Kind, have[i].Key, have[i].ID, Change::kDelete, {}};
    for (const Cell& c : have[i].Cells) r.Columns.push_back({c.Column, c.Value, nullptr});
    out.push_back(std::move(r));
  }
}

// The owner lookup of the run. With every table in place it is the run's
// own step; otherwise the missing tables are empty once synchronised, and
// the lookup fails where the run's would.
errors::Result<owner> readOwner(Finder& rd) {
  if (rd.Has<model::Tenant>() && rd.Has<model::User>() && rd.Has<model::TenantMember>() &&
      rd.Has<model::Role>())
    return seedOwner(rd.Session());
  if (rd.Has<model::Tenant>()) {
    auto tenant = database::First<model::Tenant>(rd.Session(), "slug = ?", "default");
    if (!tenant) return errors::Wrap(tenant.error(), "find default tenant");
  } else {
    return errors::Wrap(errors::Error::NotFound(), "find default tenant");
  }
  return errors::Wrap(errors::Error::NotFound(), "find administrator");
}

struct planner {
  planner(Finder& r, PlannedRun& p, const knowledge::KnowledgeFiles& f)
      : rd(r), plan(p), files(f) {}

  Finder& rd;
  PlannedRun& plan;
  const knowledge::KnowledgeFiles& files;
  const RowKeys noKeys;

  uint64_t tenantID = 0;
  uint64_t userID = 0;
  std::vector<RecordPlan> scenario, fields, rules, package, sop;

  // The rows an audited change adds.
  void added(const AuditedChange& c) {
    plan.Added.push_back({"audit_logs", c.Action, c.Resource, c.ResourceID, c.Payload, ""});
    if (c.Queued)
      plan.Added.push_back({"multitable_outbox", c.Action, c.Resource, c.ResourceID, c.Payload,
                            std::string(audit::kOutboxPending)});
  }

  void refresh(const char* table, size_t rows) {
    if (rows > 0) plan.Refreshed.push_back({table, "updated_at", rows});
  }

  template <class R>
  void renew(size_t stored, size_t written) {
    plan.Renewed.push_back({model::TableOf<R>().Name(), stored, written});
  }

  // Rows the run deletes and writes anew: the wanted ones against the
  // stored ones.
  template <class R>
  void renewRows(std::vector<RecordPlan>& out, const SeededKind& k,
                 const std::vector<Wanted<R>>& want, const RowKeys& wantKeys,
                 const std::vector<R>& have, const RowKeys& haveKeys) {
    std::vector<DescribedRow> w, h;
    for (const Wanted<R>& x : want) w.push_back(Describe(k, x, wantKeys));
    for (const R& x : have) h.push_back(Describe(k, x, {}, haveKeys));
    diff(out, k, w, std::move(h));
    renew<R>(have.size(), want.size());
  }

  errors::Result<> run() {
    auto owner = readOwner(rd);
    if (!owner) return owner.error();
    tenantID = owner->Tenant.ID;
    userID = owner->User.ID;
    plan.TenantID = tenantID;
    plan.UserID = userID;
    plan.Username = owner->User.Username;

    const SeededKind& kind = SeededKindOf("scenario");
    Wanted<model::Scenario> want = WantedScenario(tenantID, userID);
    auto found = rd.Scenario(tenantID, want.Record.Name, userID);
    if (!found) return errors::Wrap(found.error(), "find or create scenario");
    std::vector<DescribedRow> have;
    if (*found) {
      plan.ScenarioID = (*found)->ID;
      have.push_back(Describe(kind, **found, {}, noKeys));
      refresh("scenarios", 1);
    }

    auto schema = planFields();
    if (!schema) return schema.error();
    want.Record.InputSchema = std::move(*schema);
    if (auto done = planRules(); !done) return done;
    diff(scenario, kind, {Describe(kind, want, noKeys)}, std::move(have));
    flush();

    // The run reads the knowledge files only now, after the scenario's own
    // rows: a bad file is reported after a missing owner, as the run does.
    // The run fails on a text too long for its column with the server's
    // words only; the plan names the text's place in its file.
    auto input = knowledge::BuildWithinStoredLengths(files);
    if (!input) return input.error();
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
    const SeededKind& kind = SeededKindOf("field");
    const uint64_t scenarioID = plan.ScenarioID;
    std::vector<model::ScenarioField> stored;  // the scenario's rows before the run
    std::vector<DescribedRow> want, have;
    std::vector<std::string> kept;
    const auto wanted = WantedFields(tenantID, scenarioID);
    for (const Wanted<model::ScenarioField>& w : wanted) kept.push_back(w.Record.FieldKey);
    std::vector<std::optional<model::ScenarioField>> found(wanted.size());
    if (scenarioID != 0) {
      auto rows = rd.Fields(tenantID, scenarioID);
      if (!rows) return rows.error();
      stored = std::move(*rows);
      auto byKey = rd.FieldsByKey(scenarioID, kept);
      if (!byKey) return errors::Wrap(byKey.error(), "seed field " + kept.front());
      found = std::move(*byKey);
    }
    size_t updated = 0;
    for (size_t p = 0; p < wanted.size(); ++p) {
      if (found[p]) {
        have.push_back(Describe(kind, *found[p], {}, noKeys));
        ++updated;
      }
      want.push_back(Describe(kind, wanted[p], noKeys));
    }
    // Every other field of the scenario under this tenant is deleted.
    for (const model::ScenarioField& f : stored) {
      if (std::find(kept.begin(), kept.end(), f.FieldKey) == kept.end())
        have.push_back(Describe(kind, f, {}, noKeys));
    }
    diff(fields, kind, want, std::move(have));
    refresh("scenario_fields", updated);
    return InputSchemaAfterRun(std::move(stored), wanted, found);
  }

  errors::Result<> planRules() {
    const SeededKind& kind = SeededKindOf("rule");
    std::vector<DescribedRow> want, have;
    size_t updated = 0;
    const auto wanted = WantedRules(tenantID, plan.ScenarioID);
    std::vector<std::string> keys;
    for (const Wanted<model::ScenarioRule>& w : wanted) keys.push_back(w.Record.RuleKey);
    if (plan.ScenarioID != 0) {
      auto found = rd.RulesByKey(plan.ScenarioID, keys);
      if (!found) return found.error();
      for (const std::optional<model::ScenarioRule>& row : *found) {
        if (!row) continue;
        have.push_back(Describe(kind, *row, {}, noKeys));
        ++updated;
      }
    }
    for (const Wanted<model::ScenarioRule>& w : wanted) want.push_back(Describe(kind, w, noKeys));
    // Rules under other keys are the users'; the run leaves them alone.
    diff(rules, kind, want, std::move(have));
    refresh("scenario_rules", updated);
    return {};
  }

  errors::Result<> planPackage(const scriptkit::PackageInput& in) {
    std::optional<model::ScriptPackage> old;
    if (plan.ScenarioID != 0) {
      auto found = rd.Package(tenantID, plan.ScenarioID);
      if (!found) return found.error();
      old = std::move(*found);
    }
    const SeededKind& kind = SeededKindOf("package");
    std::vector<DescribedRow> have;
    if (old) {
      plan.PackageID = old->ID;
      have.push_back(Describe(kind, *old, {}, noKeys));
      refresh("script_packages", 1);
    }
    const WantedPackage want =
        WantedPackageRows(in, tenantID, userID, plan.ScenarioID, plan.PackageID);
    diff(package, kind, {Describe(kind, want.Package, want.Keys)}, std::move(have));

    scriptkit::PackageChildren<scriptkit::RowList> stored;
    if (old) {
      std::optional<errors::Error> failed;
      scriptkit::ForEachPackageChild([&]<class R>(std::type_identity<R>) {
        if (failed) return;
        auto rows = rd.PackageChildren<R>(tenantID, old->ID);
        if (rows) {
          stored.Of<R>() = std::move(*rows);
        } else {
          failed = rows.error();
        }
      });
      if (failed) return *failed;
    }
    RowKeys storedKeys;
    AddPackageKeys(stored, storedKeys);
    scriptkit::ForEachPackageChild([&]<class R>(std::type_identity<R>) {
      renewRows(package, SeededKindOf<R>(), want.Of<R>(), want.Keys, stored.Of<R>(), storedKeys);
    });

    added(PackageReplaced(plan.PackageID, plan.ScenarioID));
    return {};
  }

  errors::Result<> planSOP() {
    const SeededKind& kind = SeededKindOf("sop");
    const Wanted<model::SOP> want = WantedSOP(tenantID, plan.ScenarioID, userID);
    std::optional<model::SOP> found;
    if (plan.ScenarioID != 0) {
      auto f = rd.SOP(tenantID, plan.ScenarioID, want.Record.Name, userID);
      if (!f) return errors::Wrap(f.error(), "find or create SOP");
      found = std::move(*f);
    }
    std::vector<DescribedRow> have;
    std::vector<model::SOPNode> nodes;
    std::vector<model::SOPEdge> edges;
    if (found) {
      plan.SOPID = found->ID;
      have.push_back(Describe(kind, *found, {}, noKeys));
      refresh("sops", 1);
      auto n = rd.Nodes(tenantID, found->ID);
      if (!n) return n.error();
      auto e = rd.Edges(tenantID, found->ID);
      if (!e) return e.error();
      nodes = std::move(*n);
      edges = std::move(*e);
    }
    diff(sop, kind, {Describe(kind, want, noKeys)}, std::move(have));
    renewRows(sop, SeededKindOf<model::SOPNode>(), WantedNodes(tenantID, plan.SOPID), noKeys, nodes,
              noKeys);
    renewRows(sop, SeededKindOf<model::SOPEdge>(), WantedEdges(tenantID, plan.SOPID), noKeys, edges,
              noKeys);

    added(SOPSeeded(plan.SOPID));
    return {};
  }
};

}  // namespace

errors::Result<> PlanRun(database::Session& session, const std::set<std::string>& existing,
                         const knowledge::KnowledgeFiles& files, PlannedRun& out) {
  Finder rd(session, &existing);
  planner p(rd, out, files);
  auto planned = p.run();
  if (!planned) p.flush();
  return planned;
}

}  // namespace seeding
