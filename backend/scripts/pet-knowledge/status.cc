#include "scripts/pet-knowledge/status.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "internal/model/package.h"
#include "internal/model/scenario.h"
#include "internal/model/table.h"
#include "internal/model/tenancy.h"
#include "internal/seeding/desired.h"
#include "internal/seeding/seed.h"
#include "internal/seeding/seeded_content.h"
#include "scripts/pet-knowledge/snapshot.h"

namespace petknowledge {
namespace {

using ordered = nlohmann::ordered_json;

// The width the row counts are wrapped at.
constexpr size_t kRowsLine = 100;

int64_t count(const model::Value& v) {
  if (const auto* n = std::get_if<int64_t>(&v)) return *n;
  if (const auto* n = std::get_if<uint64_t>(&v)) return static_cast<int64_t>(*n);
  return 0;
}

// Every count in one statement: a subquery per existing table, then the
// pending outbox rows.
errors::Result<> readCounts(database::Session& s, const std::set<std::string>& tables,
                            Status& out) {
  std::string sql;
  auto add = [&](const std::string& subquery) {
    sql += sql.empty() ? "SELECT " : ", ";
    sql += "(" + subquery + ")";
  };
  for (const model::Schema* table : model::AllTables()) {
    out.Tables.push_back(TableCount{table->name, std::nullopt});
    if (tables.count(table->name) > 0)
      add("SELECT COUNT(*) FROM " + database::QuoteIdentifier(table->name));
  }
  const bool outbox = tables.count(model::TableOf<model::MultiTableOutbox>().Name()) > 0;
  if (outbox) add("SELECT COUNT(*) FROM `multitable_outbox` WHERE status = ?");
  if (sql.empty()) return {};
  auto rows = outbox ? s.Query(sql, "pending") : s.Query(sql);
  if (!rows) return rows.error();
  const std::vector<model::Value>& counts = rows->Values.at(0);
  size_t at = 0;
  for (TableCount& c : out.Tables)
    if (tables.count(c.Table) > 0) c.Rows = count(counts.at(at++));
  if (outbox) out.PendingOutbox = count(counts.at(at));
  return {};
}

// The chain of titles from the start node on, each time along the edge of
// lowest priority to a node not yet shown, then the other nodes reachable
// from the start node; the nodes it does not reach; and the seeded edges
// that are not stored.
void readChain(const std::string& start, std::vector<model::SOPNode> nodes,
               std::vector<model::SOPEdge> edges, Status& out) {
  std::stable_sort(edges.begin(), edges.end(),
                   [](const auto& a, const auto& b) { return a.Priority < b.Priority; });
  std::stable_sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) {
    return std::tie(a.PositionY, a.PositionX) < std::tie(b.PositionY, b.PositionX);
  });
  std::map<std::string, const model::SOPNode*> byKey;
  for (const auto& n : nodes) byKey.emplace(n.NodeKey, &n);

  std::set<std::string> reached;
  std::vector<std::string> queue;
  if (byKey.count(start) > 0) queue.push_back(start);
  while (!queue.empty()) {
    const std::string at = queue.back();
    queue.pop_back();
    if (!reached.insert(at).second) continue;
    for (const auto& e : edges)
      if (e.SourceNodeKey == at && byKey.count(e.TargetNodeKey) > 0)
        queue.push_back(e.TargetNodeKey);
  }

  std::set<std::string> shown;
  std::string at = start;
  while (byKey.count(at) > 0 && shown.insert(at).second) {
    out.Chain.push_back(byKey[at]->Title);
    std::string next;
    for (const auto& e : edges) {
      if (e.SourceNodeKey == at && shown.count(e.TargetNodeKey) == 0) {
        next = e.TargetNodeKey;
        break;
      }
    }
    at = next;
  }
  for (const auto& n : nodes) {
    if (reached.count(n.NodeKey) == 0) {
      out.Unreachable.push_back(n.Title);
    } else if (shown.insert(n.NodeKey).second) {
      out.Chain.push_back(n.Title);
    }
  }
  for (const auto& want : seeding::petEdges()) {
    const bool stored = std::any_of(edges.begin(), edges.end(), [&](const model::SOPEdge& e) {
      return e.SourceNodeKey == want.Source && e.TargetNodeKey == want.Target;
    });
    if (!stored) out.MissingEdges.push_back(want.Source + " -> " + want.Target);
  }
}

errors::Result<> readScenario(database::Session& s, const std::set<std::string>& tables,
                              Status& out) {
  // Before the schema is synchronised there is nothing seeded to show.
  for (const model::Schema* t : model::AllTables()) {
    if (tables.count(t->name) == 0) {
      out.Missing = "table " + t->name + " does not exist";
      return {};
    }
  }
  auto owner = seeding::seedOwner(s);
  if (!owner) {
    if (owner.error().IsNotFound()) {
      out.Missing = owner.error().Text();
      return {};
    }
    return owner.error();
  }
  out.TenantID = owner->Tenant.ID;
  const uint64_t tenantID = owner->Tenant.ID;
  // The rows as the seeding run finds them.
  seeding::Finder find(s);
  const std::string name = seeding::petScenario().Name;
  auto scenario = find.Scenario(tenantID, name, owner->User.ID);
  if (!scenario) return scenario.error();
  if (!*scenario) {
    out.Missing = "no scenario " + name + " of the default tenant's administrator";
    return {};
  }
  const uint64_t scenarioID = (*scenario)->ID;
  out.ScenarioID = scenarioID;
  out.ScenarioName = (*scenario)->Name;
  out.ScenarioStatus = (*scenario)->Status;

  auto fields = find.Fields(tenantID, scenarioID);
  if (!fields) return fields.error();
  std::stable_sort(fields->begin(), fields->end(),
                   [](const auto& a, const auto& b) { return a.SortOrder < b.SortOrder; });
  for (const auto& f : *fields) out.Fields.emplace_back(f.FieldKey, f.FieldName);
  auto rules = find.Rules(tenantID, scenarioID);
  if (!rules) return rules.error();
  for (const auto& r : *rules) out.Rules.push_back({r.RuleKey, r.Name, r.Priority, r.Status});

  auto sop = find.SOP(tenantID, scenarioID, seeding::petSOP().Name, owner->User.ID);
  if (!sop) return sop.error();
  if (*sop) {
    out.SOPID = (*sop)->ID;
    out.SOPName = (*sop)->Name;
    out.SOPStatus = (*sop)->Status;
    auto nodes = find.Nodes(tenantID, (*sop)->ID);
    if (!nodes) return nodes.error();
    auto edges = find.Edges(tenantID, (*sop)->ID);
    if (!edges) return edges.error();
    readChain((*sop)->StartNodeKey, std::move(*nodes), std::move(*edges), out);
  }

  auto found = find.Package(tenantID, scenarioID);
  if (!found) return found.error();
  if (!*found) return {};
  const model::ScriptPackage* pkg = &**found;
  out.PackageID = pkg->ID;
  out.PackageName = pkg->Name;
  out.PackageStatus = pkg->Status;
  auto stages = s.Query(
      "SELECT st.stage_key, st.name, COUNT(sc.id) FROM `package_stages` st"
      " LEFT JOIN `stage_scripts` sc ON sc.stage_id = st.id AND sc.tenant_id = st.tenant_id"
      " WHERE st.tenant_id = ? AND st.package_id = ?"
      " GROUP BY st.id, st.stage_key, st.name, st.sort_order ORDER BY st.sort_order, st.id",
      tenantID, pkg->ID);
  if (!stages) return stages.error();
  for (const auto& row : stages->Values) {
    out.Stages.push_back(
        {std::get<std::string>(row.at(0)), std::get<std::string>(row.at(1)), count(row.at(2))});
  }

  auto replaced = s.Query(
      "SELECT a.created_at, a.user_id, u.username FROM `audit_logs` a"
      " LEFT JOIN `users` u ON u.id = a.user_id"
      " WHERE a.tenant_id = ? AND a.resource = ? AND a.action = ? AND a.resource_id = ?"
      " ORDER BY a.id DESC LIMIT 1",
      tenantID, "script_package", "replace", pkg->ID);
  if (!replaced) return replaced.error();
  if (!replaced->Values.empty()) {
    const auto& row = replaced->Values.front();
    if (const auto* t = std::get_if<model::Time>(&row.at(0)))
      out.ReplacedAt = model::FormatTime(*t);
    if (const auto* u = std::get_if<std::string>(&row.at(2))) {
      out.ReplacedBy = *u;
    } else {
      out.ReplacedBy = fmt::format("user {}", count(row.at(1)));
    }
  }
  return {};
}

}  // namespace

errors::Result<Status> ReadStatus(database::DB& db) {
  Status out;
  auto done = ReadOnlySnapshot(db, [&](database::Session& s) -> errors::Result<> {
    auto tables = ExistingTables(s);
    if (!tables) return tables.error();
    if (auto r = readScenario(s, *tables, out); !r) return r;
    return readCounts(s, *tables, out);
  });
  if (!done) return done.error();
  return out;
}

std::string RenderStatusText(const Status& st) {
  std::string out;
  constexpr int kWidth = 10;
  if (st.Missing) {
    out += fmt::format("{:<{}}not seeded: {}\n", "scenario", kWidth, *st.Missing);
  } else {
    out += fmt::format("{:<{}}{} (id {}, status {})\n", "scenario", kWidth, st.ScenarioName,
                       st.ScenarioID, st.ScenarioStatus);
    std::vector<std::string> fields;
    for (const auto& [key, name] : st.Fields) fields.push_back(key + " " + name);
    out +=
        fmt::format("{:<{}}{}: {}\n", "fields", kWidth, st.Fields.size(), fmt::join(fields, ", "));
    std::vector<std::string> rules;
    for (const auto& r : st.Rules)
      rules.push_back(fmt::format("{} {} (priority {}, {})", r.Key, r.Name, r.Priority, r.Status));
    out += fmt::format("{:<{}}{}: {}\n", "rules", kWidth, st.Rules.size(), fmt::join(rules, ", "));
    if (st.SOPID == 0) {
      out += fmt::format("{:<{}}none\n", "SOP", kWidth);
    } else {
      out += fmt::format(
          "{:<{}}{} ({}): {}\n", "SOP", kWidth, st.SOPName, st.SOPStatus,
          st.Chain.empty() ? "no start node" : fmt::format("{}", fmt::join(st.Chain, " → ")));
      if (!st.Unreachable.empty())
        out += fmt::format("{:<{}}broken: not reached from the start node: {}\n", "", kWidth,
                           fmt::join(st.Unreachable, ", "));
      if (!st.MissingEdges.empty())
        out += fmt::format("{:<{}}broken: seeded edges missing: {}\n", "", kWidth,
                           fmt::join(st.MissingEdges, ", "));
    }
    if (st.PackageID == 0) {
      out += fmt::format("{:<{}}none\n", "package", kWidth);
    } else {
      out += fmt::format("{:<{}}{} ({})", "package", kWidth, st.PackageName, st.PackageStatus);
      if (st.ReplacedAt)
        out += fmt::format(", last replaced {} by {}", *st.ReplacedAt, st.ReplacedBy);
      out += "\n";
      std::vector<std::string> stages;
      for (const auto& s : st.Stages)
        stages.push_back(fmt::format("{} {} ({} {})", s.Key, s.Name, s.Scripts,
                                     s.Scripts == 1 ? "script" : "scripts"));
      out += fmt::format("{:<{}}{}\n", "stages", kWidth, fmt::join(stages, ", "));
    }
  }
  std::vector<std::string> counts;
  for (const auto& t : st.Tables) {
    std::string c = t.Table + " " + (t.Rows ? std::to_string(*t.Rows) : "missing");
    if (t.Table == "multitable_outbox" && st.PendingOutbox)
      c += fmt::format(" ({} pending)", *st.PendingOutbox);
    counts.push_back(std::move(c));
  }
  // Several tables a line, the lines indented under the first.
  std::string line = fmt::format("{:<{}}", "rows", kWidth);
  for (size_t i = 0; i < counts.size(); ++i) {
    const std::string part = counts[i] + (i + 1 < counts.size() ? "," : "");
    if (line.size() + 1 + part.size() > kRowsLine && line.size() > kWidth) {
      out += line + "\n";
      line = std::string(kWidth, ' ');
    } else if (line.size() > kWidth) {
      line += " ";
    }
    line += part;
  }
  out += line + "\n";
  return out;
}

nlohmann::ordered_json RenderStatusJSON(const Status& st) {
  ordered out = ordered::object();
  auto optionalID = [](uint64_t id) { return id == 0 ? ordered(nullptr) : ordered(id); };
  out["missing"] = st.Missing ? ordered(*st.Missing) : ordered(nullptr);
  out["scenario"] = st.ScenarioID == 0 ? ordered(nullptr)
                                       : ordered{{"id", st.ScenarioID},
                                                 {"name", st.ScenarioName},
                                                 {"status", st.ScenarioStatus}};
  ordered fields = ordered::array();
  for (const auto& [key, name] : st.Fields) fields.push_back({{"key", key}, {"name", name}});
  out["fields"] = std::move(fields);
  ordered rules = ordered::array();
  for (const auto& r : st.Rules)
    rules.push_back(
        {{"key", r.Key}, {"name", r.Name}, {"priority", r.Priority}, {"status", r.Status}});
  out["rules"] = std::move(rules);
  out["sop"] = st.SOPID == 0 ? ordered(nullptr)
                             : ordered{{"id", st.SOPID},
                                       {"name", st.SOPName},
                                       {"status", st.SOPStatus},
                                       {"chain", st.Chain},
                                       {"broken", st.Broken()},
                                       {"unreachable", st.Unreachable},
                                       {"missing_edges", st.MissingEdges}};
  ordered stages = ordered::array();
  for (const auto& s : st.Stages)
    stages.push_back({{"key", s.Key}, {"name", s.Name}, {"scripts", s.Scripts}});
  out["package"] =
      st.PackageID == 0
          ? ordered(nullptr)
          : ordered{{"id", optionalID(st.PackageID)},
                    {"name", st.PackageName},
                    {"status", st.PackageStatus},
                    {"stages", std::move(stages)},
                    {"replaced_at", st.ReplacedAt ? ordered(*st.ReplacedAt) : ordered(nullptr)},
                    {"replaced_by", st.ReplacedBy}};
  ordered tables = ordered::object();
  for (const auto& t : st.Tables) tables[t.Table] = t.Rows ? ordered(*t.Rows) : ordered(nullptr);
  out["rows"] = std::move(tables);
  out["pending_outbox"] = st.PendingOutbox ? ordered(*st.PendingOutbox) : ordered(nullptr);
  return out;
}

}  // namespace petknowledge
