// Schema synchronisation: the plan from the catalogue, and the run that
// sends exactly the planned statements. Steps 1 to 4 clean up after older
// versions of the back end (legacy.cc); step 5 creates and completes the
// tables of the current records (reconcile.cc).

#include "internal/database/migrate.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/database/database.h"
#include "internal/database/database_internal.h"
#include "internal/database/migrate_internal.h"
#include "internal/model/table.h"

namespace database {

std::string_view EffectWord(SchemaEffect effect) {
  switch (effect) {
    case SchemaEffect::kCreateTable:
      return "new table";
    case SchemaEffect::kShortLock:
      return "short exclusive lock";
    case SchemaEffect::kIndexBuild:
      return "index build";
    case SchemaEffect::kRebuild:
      return "table rebuild";
    case SchemaEffect::kDataUpdate:
      return "data update";
    case SchemaEffect::kCheck:
      return "check";
    case SchemaEffect::kDataLoss:
      return "drop that loses data";
  }
  // No default case above, so a compiler that checks switches can point out an enumerator added
  // without a word; only a value outside the enumeration gets here.
  return "";
}

bool SchemaPlan::LosesData() const {
  return std::any_of(Statements.begin(), Statements.end(),
                     [](const SchemaStatement& s) { return s.Effect == SchemaEffect::kDataLoss; });
}

std::set<std::string> SchemaPlan::TableNames() const {
  std::set<std::string> out;
  for (const auto& [name, size] : Tables) out.insert(name);
  return out;
}

std::vector<std::string> SchemaPlan::MissingTables() const {
  std::vector<std::string> out;
  for (const auto& s : Statements)
    if (s.Effect == SchemaEffect::kCreateTable) out.push_back(s.Table);
  // The order is that of model::AllTables(), since PlanSchema appends one kCreateTable statement
  // per absent table as it walks that list.
  return out;
}

std::vector<std::string> SchemaPlan::MissingColumns() const {
  std::vector<std::string> out;
  // The legacy steps set AddedColumn too, so "sops.start_node_key" can appear here. A table that
  // is created whole adds no entry, as its statement leaves the field empty.
  for (const auto& s : Statements)
    if (!s.AddedColumn.empty()) out.push_back(s.Table + "." + s.AddedColumn);
  return out;
}

errors::Result<SchemaPlan> PlanSchema(Session& session) {
  auto catalogue = internal::ReadCatalogue(session);
  if (!catalogue) return errors::Wrap(catalogue.error(), "read the schema catalogue");
  SchemaPlan plan;
  // Sizes are copied before the legacy steps run, because those erase the tables they drop from
  // the catalogue. Tables therefore still lists a sop_versions that this plan removes.
  for (const auto& [name, table] : catalogue->tables) plan.Tables[name] = table.size;

  // Must come before the loop below: it edits the catalogue to what its own statements will leave
  // behind, and PlanTable has to compare against that state, not the one first read.
  internal::PlanLegacySteps(*catalogue, plan.Statements);
  const model::Time now = Now();
  for (const model::Schema* schema : model::AllTables()) {
    internal::StoredTable* stored = catalogue->table(schema->name);
    if (stored == nullptr) {
      // The empty Step makes execute return a failure of this statement without added context.
      plan.Statements.push_back(SchemaStatement{"",
                                                schema->name,
                                                internal::CreateTableSQL(*schema),
                                                SchemaEffect::kCreateTable,
                                                "",
                                                {},
                                                ""});
      continue;
    }
    internal::PlanTable(*schema, *stored, catalogue->server, now, plan.Statements);
  }
  return plan;
}

errors::Result<SchemaPlan> CheckSchemaPlan(Session& session,
                                           const std::vector<std::string>& planned) {
  auto now = PlanSchema(session);
  if (!now) return now.error();
  const auto& statements = now->Statements;
  // Runs to the longer list, so a surplus statement on either side counts as a difference: with 3
  // planned and 2 now, i = 2 reports statement 3 as now "nothing". Only SQL is compared; bound
  // values such as the time of the run differ between two plans.
  for (size_t i = 0; i < std::max(planned.size(), statements.size()); ++i) {
    const std::string then = i < planned.size() ? planned[i] : "";
    const std::string current = i < statements.size() ? statements[i].SQL : "";
    if (then == current) continue;
    auto shown = [](const std::string& sql) {
      return sql.empty() ? std::string("nothing") : "\"" + sql + "\"";
    };
    return errors::Error::New(
        fmt::format("the schema statements changed since the plan: statement {} was {}, now {}",
                    i + 1, shown(then), shown(current)));
  }
  return std::move(*now);
}

namespace {

using errors::Error;
using errors::Result;

// The first row's first value of a COUNT(*) query.
Result<uint64_t> countOf(const Rows& rows) {
  if (rows.Values.empty() || rows.Values[0].empty()) return uint64_t{0};
  auto n = internal::toUint(rows.Values[0][0]);
  if (!n) return n.error();
  return n->value_or(0);
}

// Sends the plan's statements in order; the first failure ends the run,
// wrapped in its step's context.
Result<> execute(Session& conn, const SchemaPlan& plan, const SchemaLockWait& wait,
                 const SchemaDataSteps& steps) {
  // One runner serves the whole plan, as it remembers the session's own lock_wait_timeout from its
  // first Run. On an early return its destructor restores the setting; Finish does so on success
  // and can report a failure.
  internal::SchemaStatementRunner runner(conn, wait, steps);
  for (const SchemaStatement& s : plan.Statements) {
    auto withStep = [&](Error e) { return s.Step.empty() ? e : errors::Wrap(e, s.Step); };
    // A check needs its count, so it is queried directly. It stands ahead of the steps that make
    // sop_id NOT NULL and drop sop_version_id, and any count above 0 ends the run before them.
    if (s.Effect == SchemaEffect::kCheck) {
      auto rows = conn.Query(s.SQL);
      if (!rows) return withStep(rows.error());
      auto missing = countOf(*rows);
      if (!missing) return withStep(missing.error());
      if (*missing > 0)
        return Error::New(fmt::format("cannot remove {}.sop_version_id: {} rows have no sop_id",
                                      s.Table, *missing));
      continue;
    }
    auto done = runner.Run(s);
    if (!done) return withStep(done.error());
  }
  return runner.Finish();
}

// Counts the first attempt too. The pause grows with the attempt: 100 ms after the first, 200 ms
// after the second, none after the third, which returns.
constexpr int kSynchroniseAttempts = 3;
constexpr std::chrono::milliseconds kSynchronisePause{100};

}  // namespace

Result<> AutoMigrate(Conn& conn, const SchemaLockWait& wait, const SchemaDataSteps& steps,
                     const SchemaPlan* checked) {
  // Statements sent by a failed attempt have already taken effect, so a retry needs a fresh plan;
  // resending the old one would, for example, drop a foreign key that is gone.
  for (int attempt = 1;; ++attempt) {
    Result<> done = {};
    // A plan checked just before on this connection is what is sent; a
    // retry plans again from what the catalogue says then.
    auto plan =
        attempt == 1 && checked != nullptr ? Result<SchemaPlan>(*checked) : PlanSchema(conn);
    // A failed plan goes through the same test as a failed statement, so a deadlock while reading
    // the catalogue is retried as well.
    if (!plan)
      done = plan.error();
    else
      done = execute(conn, *plan, wait, steps);
    // Find looks beneath the step's context for the server's error. A lock wait timeout is not
    // retried here, since the runner has already spent its total on it.
    const errors::Error* cause = done ? nullptr : done.error().Find(errors::Kind::kDatabase);
    if (cause == nullptr || cause->Number() != kErrDeadlock || attempt == kSynchroniseAttempts) {
      return done;
    }
    // Another node's schema change got in the way: let it finish, then
    // plan again from what the catalogue says now.
    std::this_thread::sleep_for(kSynchronisePause * attempt);
  }
}

// The connection is held across all attempts, because the shortened lock wait belongs to its
// session.
Result<> AutoMigrate(DB& db, const SchemaLockWait& wait, const SchemaDataSteps& steps) {
  auto conn = db.Acquire();
  if (!conn) return conn.error();
  return AutoMigrate(*conn, wait, steps);
}

}  // namespace database
