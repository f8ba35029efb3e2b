/*
 * Reads the state of the seeded scenario out of a database and renders it as terminal text or as
 * JSON. ReadStatus runs the scenario lookups and then the table counts in one snapshot, both
 * filling the same Status through a reference, and the two renderers work from that Status alone,
 * without the database. A lookup that finds nothing, or meets a row it cannot decode, is noted in
 * the Status and ends in success, so the counts still follow; a database error discards the whole
 * result. An ID left at 0 tells the renderers that the part was not read.
 */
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
#include "internal/text/text.h"
#include "scripts/pet-knowledge/snapshot.h"

namespace petknowledge {
namespace {

using ordered = nlohmann::ordered_json;

// The width the row counts are wrapped at.
constexpr size_t kRowsLine = 100;

// Takes either integer kind the driver may deliver; NULL and values of another kind become 0, so a
// caller that must tell NULL from zero cannot use this.
int64_t count(const model::Value& v) {
  if (const auto* n = std::get_if<int64_t>(&v)) return *n;
  if (const auto* n = std::get_if<uint64_t>(&v)) return static_cast<int64_t>(*n);
  return 0;
}

// A text column read by a plain statement: absent for NULL, the plain form
// of a value of another kind.
std::optional<std::string> text(const model::Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* n = std::get_if<int64_t>(&v)) return std::to_string(*n);
  if (const auto* n = std::get_if<uint64_t>(&v)) return std::to_string(*n);
  if (const auto* b = std::get_if<bool>(&v)) return *b ? "1" : "0";
  if (const auto* t = std::get_if<model::Time>(&v)) return model::FormatTime(*t);
  // NULL ends here, and so does a value of a kind not tested above.
  return std::nullopt;
}

// A lookup that failed on a row it could not decode is shown as unreadable
// and the rest is read on; the server's own errors end the status.
bool unreadable(const errors::Error& e, const std::string& what, Status& out) {
  // False means nothing was recorded and the caller must return the error itself; true means it is
  // noted and reading may go on.
  if (e.Has(errors::Kind::kDatabase)) return false;
  out.Unreadable.push_back(what + ": " + e.Text());
  return true;
}

// Every count in one statement: a subquery per existing table, then the
// pending outbox rows.
errors::Result<> readCounts(database::Session& s, const std::set<std::string>& tables,
                            Status& out) {
  // The result columns carry no names, so the order in which subqueries are added here must match
  // the order in which the values are taken out below.
  std::string sql;
  auto add = [&](const std::string& subquery) {
    sql += sql.empty() ? "SELECT " : ", ";
    sql += "(" + subquery + ")";
  };
  for (const model::Schema* table : model::AllTables()) {
    // A table that does not exist keeps its entry with no row count, which the renderers show
    // differently from a count of 0.
    out.Tables.push_back(TableCount{table->name, std::nullopt});
    if (tables.count(table->name) > 0)
      add("SELECT COUNT(*) FROM " + database::QuoteIdentifier(table->name));
  }
  const bool outbox = tables.count(model::TableOf<model::MultiTableOutbox>().Name()) > 0;
  // Added last, so its value follows those of the tables.
  if (outbox) add("SELECT COUNT(*) FROM `multitable_outbox` WHERE status = ?");
  // With no table there is no subquery, and an empty statement must not be sent.
  if (sql.empty()) return {};
  // The parameter is passed only when the statement holds the placeholder for it.
  auto rows = outbox ? s.Query(sql, "pending") : s.Query(sql);
  if (!rows) return rows.error();
  // A SELECT made only of scalar subqueries returns exactly one row.
  const std::vector<model::Value>& counts = rows->Values.at(0);
  size_t at = 0;
  // The index moves on only for tables that exist. With tables A, B and C of which B is missing,
  // the row holds A at 0 and C at 1, B takes no value, and the pending outbox count is at 2.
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
  // Sorting by priority first lets the walk below take the first edge that fits. Edges of equal
  // priority keep the order they were passed in.
  std::stable_sort(edges.begin(), edges.end(),
                   [](const auto& a, const auto& b) { return a.Priority < b.Priority; });
  // Top to bottom, then left to right; this order decides how the nodes outside the walk are
  // listed.
  std::stable_sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) {
    return std::tie(a.PositionY, a.PositionX) < std::tie(b.PositionY, b.PositionX);
  });
  // The map points into nodes, so the vector must not be sorted or resized from here on. If a key
  // occurs twice, emplace keeps the first node in position order.
  std::map<std::string, const model::SOPNode*> byKey;
  for (const auto& n : nodes) byKey.emplace(n.NodeKey, &n);

  // Collects every key that can be reached over any edge, not just along the chain. A key may be
  // queued more than once; the insert into reached skips repeats, which also ends the search on a
  // cycle.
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

  // Follows one path without going back. With edges A to B (priority 1), A to C (priority 2) and B
  // to A, the walk shows A, then B, and stops because A is already shown; the loop after it
  // appends C, which is reachable but off the path.
  std::set<std::string> shown;
  std::string at = start;
  while (byKey.count(at) > 0 && shown.insert(at).second) {
    out.Chain.push_back(byKey[at]->Title);
    std::string next;
    // An edge to a node that does not exist (a dangling edge) leads nowhere.
    for (const auto& e : edges) {
      if (e.SourceNodeKey == at && byKey.count(e.TargetNodeKey) > 0 &&
          shown.count(e.TargetNodeKey) == 0) {
        next = e.TargetNodeKey;
        break;
      }
    }
    at = next;
  }
  for (const auto& n : nodes) {
    if (reached.count(n.NodeKey) == 0) {
      // When start names no node, reached is empty and all nodes land here.
      out.Unreachable.push_back(n.Title);
    } else if (shown.insert(n.NodeKey).second) {
      out.Chain.push_back(n.Title);
    }
  }
  // Compares keys only: an edge counts as stored even if one of its nodes is gone, and stored
  // edges beyond the seeded ones are not reported.
  for (const auto& want : seeding::petEdges()) {
    const bool stored = std::any_of(edges.begin(), edges.end(), [&](const model::SOPEdge& e) {
      return e.SourceNodeKey == want.Source && e.TargetNodeKey == want.Target;
    });
    if (!stored) out.MissingEdges.push_back(want.Source + " -> " + want.Target);
  }
}

// Fills out step by step and returns success as soon as nothing further can be looked up, so a
// success may leave later parts at their defaults. An error is returned only for failures that
// must end the whole status.
errors::Result<> readScenario(database::Session& s, const std::set<std::string>& tables,
                              Status& out) {
  // Before the schema is synchronised there is nothing seeded to show.
  for (const model::Schema* t : model::AllTables()) {
    // One absent table is enough to stop, and the first in schema order is the one named; the
    // lookups below may then rely on the tables being there.
    if (tables.count(t->name) == 0) {
      out.Missing = "table " + t->name + " does not exist";
      return {};
    }
  }
  auto owner = seeding::seedOwner(s);
  if (!owner) {
    // Not found is tested before unreadable, which would otherwise file a missing owner under the
    // rows that could not be decoded.
    if (owner.error().IsNotFound()) {
      out.Missing = owner.error().Text();
      return {};
    }
    if (unreadable(owner.error(), "owner", out)) return {};
    return owner.error();
  }
  out.TenantID = owner->Tenant.ID;
  const uint64_t tenantID = owner->Tenant.ID;
  // The rows as the seeding run finds them.
  seeding::Finder find(s);
  const std::string name = seeding::petScenario().Name;
  auto scenario = find.Scenario(tenantID, name, owner->User.ID);
  if (!scenario) {
    if (unreadable(scenario.error(), "scenario", out)) return {};
    return scenario.error();
  }
  // The lookup itself succeeded but found no row, which is different from the failure handled
  // above.
  if (!*scenario) {
    out.Missing = "no scenario " + name + " of the default tenant's administrator";
    return {};
  }
  const uint64_t scenarioID = (*scenario)->ID;
  out.ScenarioID = scenarioID;
  out.ScenarioName = (*scenario)->Name;
  out.ScenarioStatus = (*scenario)->Status;

  auto fields = find.Fields(tenantID, scenarioID);
  if (fields) {
    // Fields with the same SortOrder stay in the order the lookup returned them.
    std::stable_sort(fields->begin(), fields->end(),
                     [](const auto& a, const auto& b) { return a.SortOrder < b.SortOrder; });
    for (const auto& f : *fields) out.Fields.emplace_back(f.FieldKey, f.FieldName);
  } else if (!unreadable(fields.error(), "fields", out)) {
    return fields.error();
  }
  auto rules = find.Rules(tenantID, scenarioID);
  if (rules) {
    for (const auto& r : *rules) out.Rules.push_back({r.RuleKey, r.Name, r.Priority, r.Status});
  } else if (!unreadable(rules.error(), "rules", out)) {
    return rules.error();
  }

  auto sop = find.SOP(tenantID, scenarioID, seeding::petSOP().Name, owner->User.ID);
  // An SOP that cannot be decoded is noted and skipped; the package below does not depend on it.
  if (!sop && !unreadable(sop.error(), "SOP", out)) return sop.error();
  if (sop && *sop) {
    out.SOPID = (*sop)->ID;
    out.SOPName = (*sop)->Name;
    out.SOPStatus = (*sop)->Status;
    auto nodes = find.Nodes(tenantID, (*sop)->ID);
    if (!nodes && !unreadable(nodes.error(), "SOP nodes", out)) return nodes.error();
    auto edges = find.Edges(tenantID, (*sop)->ID);
    if (!edges && !unreadable(edges.error(), "SOP edges", out)) return edges.error();
    // Without its nodes there is no chain to show; without its edges the
    // chain stops at the start node.
    if (nodes) {
      readChain((*sop)->StartNodeKey, std::move(*nodes),
                edges ? std::move(*edges) : std::vector<model::SOPEdge>{}, out);
      // readChain was given an empty edge list and so reported each seeded edge as missing. The
      // edges were not read, so that says nothing about what is stored.
      if (!edges) out.MissingEdges.clear();
    }
  }

  auto found = find.Package(tenantID, scenarioID);
  if (!found) {
    // The stages and the audit row are looked up by the package's ID, so nothing more can be read
    // without it.
    if (unreadable(found.error(), "package", out)) return {};
    return found.error();
  }
  if (!*found) return {};
  const model::ScriptPackage* pkg = &**found;
  out.PackageID = pkg->ID;
  out.PackageName = pkg->Name;
  out.PackageStatus = pkg->Status;
  // The LEFT JOIN keeps a stage that has no scripts, and COUNT(sc.id) skips the NULL it then
  // yields, giving 0 where COUNT(*) would give 1. Grouping by st.id keeps stages of equal key and
  // name apart.
  auto stages = s.Query(
      "SELECT st.stage_key, st.name, COUNT(sc.id) FROM `package_stages` st"
      " LEFT JOIN `stage_scripts` sc ON sc.stage_id = st.id AND sc.tenant_id = st.tenant_id"
      " WHERE st.tenant_id = ? AND st.package_id = ?"
      " GROUP BY st.id, st.stage_key, st.name, st.sort_order ORDER BY st.sort_order, st.id",
      tenantID, pkg->ID);
  if (!stages) return stages.error();
  for (const auto& row : stages->Values) {
    out.Stages.push_back({text(row.at(0)), text(row.at(1)), count(row.at(2))});
  }

  // The highest audit id is taken as the latest replacement. The LEFT JOIN keeps that row even
  // when its user no longer exists.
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
    if (auto u = text(row.at(2))) {
      out.ReplacedBy = *u;
    } else {
      // Without a username the id stands in, for example "user 7".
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
    // A missing or unreadable scenario comes back as success, so the counts are read for it too.
    if (auto r = readScenario(s, *tables, out); !r) return r;
    return readCounts(s, *tables, out);
  });
  // Whatever was filled in before the failure is dropped with out.
  if (!done) return done.error();
  return out;
}

std::string RenderStatusText(const Status& st) {
  std::string out;
  // The longest of the usual labels, "scenario", has 8 characters, which leaves two spaces before
  // the value.
  constexpr int kWidth = 10;
  // Stored texts, which a hand edit may have given any bytes.
  auto e = [](const std::string& s) { return text::EscapeNonPrintable(s); };
  auto opt = [&](const std::optional<std::string>& s) { return s ? e(*s) : "NULL"; };
  auto all = [&](const std::vector<std::string>& v) {
    std::vector<std::string> escaped;
    for (const auto& s : v) escaped.push_back(e(s));
    return escaped;
  };
  if (st.Missing) {
    out += fmt::format("{:<{}}not seeded: {}\n", "scenario", kWidth, e(*st.Missing));
  } else if (st.ScenarioID == 0) {
    // No ID and no reason why means the owner or the scenario could not be decoded; the unreadable
    // lines further down give the details.
    out += fmt::format("{:<{}}unreadable\n", "scenario", kWidth);
  } else {
    out += fmt::format("{:<{}}{} (id {}, status {})\n", "scenario", kWidth, e(st.ScenarioName),
                       st.ScenarioID, e(st.ScenarioStatus));
    std::vector<std::string> fields;
    for (const auto& [key, name] : st.Fields) fields.push_back(e(key) + " " + e(name));
    out +=
        fmt::format("{:<{}}{}: {}\n", "fields", kWidth, st.Fields.size(), fmt::join(fields, ", "));
    std::vector<std::string> rules;
    for (const auto& r : st.Rules)
      rules.push_back(
          fmt::format("{} {} (priority {}, {})", e(r.Key), e(r.Name), r.Priority, e(r.Status)));
    out += fmt::format("{:<{}}{}: {}\n", "rules", kWidth, st.Rules.size(), fmt::join(rules, ", "));
    // Also the case for an SOP that could not be decoded; an unreadable line then accompanies it.
    if (st.SOPID == 0) {
      out += fmt::format("{:<{}}none\n", "SOP", kWidth);
    } else {
      out += fmt::format(
          "{:<{}}{} ({}): {}\n", "SOP", kWidth, e(st.SOPName), e(st.SOPStatus),
          st.Chain.empty() ? "no start node" : fmt::format("{}", fmt::join(all(st.Chain), " → ")));
      if (!st.Unreachable.empty())
        out += fmt::format("{:<{}}broken: not reached from the start node: {}\n", "", kWidth,
                           fmt::join(all(st.Unreachable), ", "));
      if (!st.MissingEdges.empty())
        out += fmt::format("{:<{}}broken: seeded edges missing: {}\n", "", kWidth,
                           fmt::join(all(st.MissingEdges), ", "));
    }
    if (st.PackageID == 0) {
      out += fmt::format("{:<{}}none\n", "package", kWidth);
    } else {
      // The line is left open so that the replacement can be added before the newline.
      out +=
          fmt::format("{:<{}}{} ({})", "package", kWidth, e(st.PackageName), e(st.PackageStatus));
      if (st.ReplacedAt)
        out += fmt::format(", last replaced {} by {}", *st.ReplacedAt, e(st.ReplacedBy));
      out += "\n";
      std::vector<std::string> stages;
      for (const auto& s : st.Stages)
        stages.push_back(fmt::format("{} {} ({} {})", opt(s.Key), opt(s.Name), s.Scripts,
                                     s.Scripts == 1 ? "script" : "scripts"));
      out += fmt::format("{:<{}}{}\n", "stages", kWidth, fmt::join(stages, ", "));
    }
  }
  // The label itself is 10 characters long, so one more column is needed to keep a space after it.
  for (const auto& u : st.Unreadable)
    out += fmt::format("{:<{}}{}\n", "unreadable", kWidth + 1, e(u));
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
    // The comma belongs to the part, so it is counted in the width and never starts a line.
    const std::string part = counts[i] + (i + 1 < counts.size() ? "," : "");
    // The 1 is the space before the part. A line of 90 takes a part of 9, reaching exactly 100,
    // but a part of 10 starts a new line. A line holding only its label or indent is never broken,
    // so a part too long for any line still gets printed.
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

// Stored texts go in unescaped, unlike in the text form. The keys keep the order in which they are
// set here.
nlohmann::ordered_json RenderStatusJSON(const Status& st) {
  ordered out = ordered::object();
  auto optionalID = [](uint64_t id) { return id == 0 ? ordered(nullptr) : ordered(id); };
  out["missing"] = st.Missing ? ordered(*st.Missing) : ordered(nullptr);
  // Null both when the scenario is missing and when it is unreadable; "missing" and "unreadable"
  // tell the two apart.
  out["scenario"] = st.ScenarioID == 0 ? ordered(nullptr)
                                       : ordered{{"id", st.ScenarioID},
                                                 {"name", st.ScenarioName},
                                                 {"status", st.ScenarioStatus}};
  // Created as an array, so a scenario without fields gives [] and not null.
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
  // Built in any case but put out only inside the package object.
  ordered stages = ordered::array();
  for (const auto& s : st.Stages)
    stages.push_back({{"key", s.Key ? ordered(*s.Key) : ordered(nullptr)},
                      {"name", s.Name ? ordered(*s.Name) : ordered(nullptr)},
                      {"scripts", s.Scripts}});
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
  // Null marks a table that does not exist, 0 one that is empty.
  for (const auto& t : st.Tables) tables[t.Table] = t.Rows ? ordered(*t.Rows) : ordered(nullptr);
  out["rows"] = std::move(tables);
  out["pending_outbox"] = st.PendingOutbox ? ordered(*st.PendingOutbox) : ordered(nullptr);
  out["unreadable"] = st.Unreadable;
  return out;
}

}  // namespace petknowledge
