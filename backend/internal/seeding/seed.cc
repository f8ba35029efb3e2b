#include "internal/seeding/seed.h"

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/knowledge/package_builder.h"
#include "internal/logger/logger.h"
#include "internal/model/tenancy.h"
#include "internal/scriptkit/handler.h"
#include "internal/seeding/desired.h"
#include "internal/seeding/seed_internal.h"
#include "internal/seeding/seeded_content.h"

namespace seeding {

namespace {

using Clock = std::chrono::steady_clock;

const char* const kAdministratorSQL =
    "SELECT u.* FROM users u"
    " JOIN tenant_members tm ON tm.user_id = u.id"
    " JOIN roles r ON r.id = tm.role_id"
    " WHERE tm.tenant_id = ? AND r.code = ? AND u.status = ?"
    " ORDER BY u.id LIMIT 1";

const char* const kFieldsInOrderSQL =
    "SELECT * FROM `scenario_fields` WHERE tenant_id = ? AND scenario_id = ?"
    " ORDER BY sort_order,id";

}  // namespace

errors::Result<owner> seedOwner(database::Session& tx) {
  // The back end's own set-up creates the default tenant and its
  // administrator; seeding never does, so a missing one is an error.
  auto tenant = database::First<model::Tenant>(tx, "slug = ?", "default");
  if (!tenant) return errors::Wrap(tenant.error(), "find default tenant");
  auto user =
      database::FirstBySQL<model::User>(tx, kAdministratorSQL, tenant->ID, "admin", "active");
  if (!user) return errors::Wrap(user.error(), "find administrator");
  return owner{std::move(*tenant), std::move(*user)};
}

namespace {

// Copies the named columns of from into to, as the data layer reads them.
template <class R>
void copyColumns(const std::vector<std::string_view>& columns, const R& from, R& to) {
  for (const auto& c : model::TableOf<R>().Columns())
    for (std::string_view name : columns)
      if (c.Name() == name) (void)c.Set(to, c.Get(from));
  to.UpdatedAt = from.UpdatedAt;
}

using rowError = std::function<errors::Error(size_t, errors::Error)>;

// Writes the wanted rows: the found ones updated in their columns (each
// keeps its id and creation time), the others inserted, each in as few
// statements as the session writes rows. named wraps the error of a
// failing row, given its position in wanted.
template <class R>
errors::Result<> updateOrCreateAll(database::Session& tx, std::vector<Wanted<R>>& wanted,
                                   const std::vector<std::optional<R>>& found,
                                   const std::vector<std::string_view>& columns,
                                   const rowError& named = {}) {
  std::vector<R> update, create;
  std::vector<database::JSONTexts> updateTexts, createTexts;
  std::vector<size_t> updateAt, createAt;
  for (size_t i = 0; i < wanted.size(); ++i) {
    R row = std::move(wanted[i].Record);
    if (found[i]) {
      row.ID = found[i]->ID;
      row.CreatedAt = found[i]->CreatedAt;
      update.push_back(std::move(row));
      updateTexts.push_back(std::move(wanted[i].Texts));
      updateAt.push_back(i);
    } else {
      create.push_back(std::move(row));
      createTexts.push_back(std::move(wanted[i].Texts));
      createAt.push_back(i);
    }
  }
  auto at = [&](const std::vector<size_t>& positions) -> rowError {
    if (!named) return {};
    return [&named, &positions](size_t i, errors::Error err) {
      return named(positions[i], std::move(err));
    };
  };
  if (auto done = database::UpdateAll(tx, update, columns, &updateTexts, at(updateAt)); !done)
    return done;
  database::CreateAllOptions insert;
  insert.Texts = &createTexts;
  insert.RowError = at(createAt);
  return database::CreateAll(tx, create, insert);
}

// The records of wanted rows and their json texts, side by side.
template <class R>
std::pair<std::vector<R>, std::vector<database::JSONTexts>> recordsOf(
    std::vector<Wanted<R>> wanted) {
  std::pair<std::vector<R>, std::vector<database::JSONTexts>> out;
  for (Wanted<R>& w : wanted) {
    out.first.push_back(std::move(w.Record));
    out.second.push_back(std::move(w.Texts));
  }
  return out;
}

}  // namespace

errors::Result<model::Scenario> seedScenario(database::Session& tx, uint64_t tenantID,
                                             uint64_t userID) {
  Wanted<model::Scenario> want = WantedScenario(tenantID, userID);
  Finder find(tx);
  auto found = find.Scenario(tenantID, want.Record.Name, userID);
  if (!found) return errors::Wrap(found.error(), "find or create scenario");
  model::Scenario scenario;
  if (*found) {
    scenario = std::move(**found);
  } else {
    scenario.TenantID = tenantID;
    scenario.Name = want.Record.Name;
    scenario.CreatedBy = userID;
    // The json columns start as an empty list (allowed_origins) and empty
    // objects (the schemas, rewritten later in the same transaction).
    if (auto created = database::Create(tx, scenario); !created)
      return errors::Wrap(created.error(), "find or create scenario");
  }

  // The schemas are written by the steps that follow, once the fields and
  // rules are stored.
  std::vector<std::string> later = InputSchemaColumns();
  for (const std::string& c : OutputSchemaColumns()) later.push_back(c);
  const std::vector<std::string_view> columns = WrittenColumns(SeededKindOf("scenario"), {}, later);
  want.Record.ID = scenario.ID;
  auto updated = database::UpdateColumns(tx, want.Record, columns, want.Texts);
  if (!updated) return errors::Wrap(updated.error(), "update scenario");
  copyColumns(columns, want.Record, scenario);
  return scenario;
}

errors::Result<> seedFields(database::Session& tx, uint64_t tenantID, uint64_t scenarioID) {
  std::vector<Wanted<model::ScenarioField>> wanted = WantedFields(tenantID, scenarioID);
  std::vector<std::string> kept;
  for (const Wanted<model::ScenarioField>& w : wanted) kept.push_back(w.Record.FieldKey);
  Finder find(tx);
  auto found = find.FieldsByKey(scenarioID, kept);
  // One lookup for all: its failure is the first field's.
  if (!found) return errors::Wrap(found.error(), "seed field " + kept.front());
  const std::vector<std::string_view> columns = WrittenColumns(SeededKindOf("field"));
  if (auto written = updateOrCreateAll(tx, wanted, *found, columns,
                                       [&](size_t i, errors::Error err) {
                                         return errors::Wrap(std::move(err),
                                                             "seed field " + kept[i]);
                                       });
      !written)
    return written;

  auto removed = database::Delete<model::ScenarioField>(
      tx, "tenant_id = ? AND scenario_id = ? AND field_key NOT IN ?", tenantID, scenarioID, kept);
  if (!removed) return removed.error();
  return {};
}

namespace {

// Writes the scenario's columns of one later step from record, to the row
// of the scenario and the tenant.
errors::Result<> updateScenario(database::Session& tx, model::Scenario& record,
                                const std::vector<std::string>& columns) {
  const std::vector<std::string_view> names(columns.begin(), columns.end());
  return database::UpdateColumnsMatching(tx, record, names, {"tenant_id"});
}

}  // namespace

errors::Result<> seedInputSchema(database::Session& tx, uint64_t tenantID, uint64_t scenarioID) {
  auto fields =
      database::FindBySQL<model::ScenarioField>(tx, kFieldsInOrderSQL, tenantID, scenarioID);
  if (!fields) return fields.error();
  model::Scenario scenario;
  scenario.ID = scenarioID;
  scenario.TenantID = tenantID;
  scenario.InputSchema = InputSchemaAfterRun(std::move(*fields));
  return updateScenario(tx, scenario, InputSchemaColumns());
}

errors::Result<> seedRulesAndOutput(database::Session& tx, uint64_t tenantID, uint64_t scenarioID) {
  Finder find(tx);
  // The update of a found rule writes its key again.
  const std::vector<std::string_view> columns = WrittenColumns(SeededKindOf("rule"), {"rule_key"});
  std::vector<Wanted<model::ScenarioRule>> wanted = WantedRules(tenantID, scenarioID);
  std::vector<std::string> keys;
  for (const Wanted<model::ScenarioRule>& w : wanted) keys.push_back(w.Record.RuleKey);
  auto found = find.RulesByKey(scenarioID, keys);
  if (!found) return found.error();
  if (auto written = updateOrCreateAll(tx, wanted, *found, columns); !written) return written;

  Wanted<model::Scenario> want = WantedScenario(tenantID, 0);
  want.Record.ID = scenarioID;
  return updateScenario(tx, want.Record, OutputSchemaColumns());
}

errors::Result<> seedSOP(database::Session& tx, uint64_t tenantID, uint64_t userID,
                         uint64_t scenarioID) {
  Wanted<model::SOP> want = WantedSOP(tenantID, scenarioID, userID);
  Finder find(tx);
  auto found = find.SOP(tenantID, scenarioID, want.Record.Name, userID);
  if (!found) return errors::Wrap(found.error(), "find or create SOP");
  model::SOP sop;
  if (*found) {
    sop = std::move(**found);
  } else {
    sop.TenantID = tenantID;
    sop.ScenarioID = scenarioID;
    sop.Name = want.Record.Name;
    sop.CreatedBy = userID;
    if (auto created = database::Create(tx, sop); !created)
      return errors::Wrap(created.error(), "find or create SOP");
  }

  want.Record.ID = sop.ID;
  if (auto updated =
          database::UpdateColumns(tx, want.Record, WrittenColumns(SeededKindOf("sop")), want.Texts);
      !updated)
    return updated;

  // Edges first: they name the nodes.
  if (auto done =
          database::Delete<model::SOPEdge>(tx, "sop_id = ? AND tenant_id = ?", sop.ID, tenantID);
      !done)
    return done.error();
  if (auto done =
          database::Delete<model::SOPNode>(tx, "sop_id = ? AND tenant_id = ?", sop.ID, tenantID);
      !done)
    return done.error();

  // Edges name nodes by key: no id needs reading back.
  auto [nodeRows, nodeTexts] = recordsOf(WantedNodes(tenantID, sop.ID));
  std::vector<model::SOPNode>& nodes = nodeRows;
  database::CreateAllOptions nodeInsert;
  nodeInsert.Texts = &nodeTexts;
  nodeInsert.RowError = [&](size_t i, errors::Error err) {
    return errors::Wrap(std::move(err), "create node " + nodes[i].NodeKey);
  };
  if (auto done = database::CreateAll(tx, nodes, nodeInsert); !done) return done;
  auto [edgeRows, edgeTexts] = recordsOf(WantedEdges(tenantID, sop.ID));
  std::vector<model::SOPEdge>& edges = edgeRows;
  database::CreateAllOptions edgeInsert;
  edgeInsert.Texts = &edgeTexts;
  edgeInsert.RowError = [&](size_t i, errors::Error err) {
    return errors::Wrap(std::move(err), fmt::format("create edge {} -> {}", edges[i].SourceNodeKey,
                                                    edges[i].TargetNodeKey));
  };
  if (auto done = database::CreateAll(tx, edges, edgeInsert); !done) return done;

  // Written directly: the SOP seeding is audited but not queued for the
  // multi-table service.
  AuditedChange seeded = SOPSeeded(sop.ID);
  model::AuditLog entry;
  entry.TenantID = tenantID;
  entry.UserID = userID;
  entry.Action = std::move(seeded.Action);
  entry.Resource = std::move(seeded.Resource);
  entry.ResourceID = seeded.ResourceID;
  entry.Payload = std::move(seeded.Payload);
  return database::Create(tx, entry);
}

namespace {

errors::Result<> seedBody(database::Tx& tx, const knowledge::KnowledgeFiles& files,
                          const std::optional<knowledge::KnowledgeContents>& read,
                          uint64_t& tenantID) {
  auto owner = seedOwner(tx);
  if (!owner) return owner.error();
  tenantID = owner->Tenant.ID;
  const uint64_t userID = owner->User.ID;
  auto scenario = seedScenario(tx, tenantID, userID);
  if (!scenario) return scenario.error();
  const uint64_t scenarioID = scenario->ID;
  if (auto done = seedFields(tx, tenantID, scenarioID); !done) return done;
  if (auto done = seedInputSchema(tx, tenantID, scenarioID); !done) return done;
  if (auto done = seedRulesAndOutput(tx, tenantID, scenarioID); !done) return done;

  // The knowledge files are read inside the open transaction: a missing or
  // malformed file rolls back everything written above.
  auto package = read ? knowledge::buildScriptPackage(*read) : knowledge::buildScriptPackage(files);
  if (!package) return package.error();
  if (auto saved = scriptkit::SavePackage(tx, tenantID, userID, scenarioID, *package); !saved)
    return errors::Wrap(saved.error(), "save pet script package");

  return seedSOP(tx, tenantID, userID, scenarioID);
}

// The server's "unknown thread id" of a KILL.
constexpr int kErrUnknownThread = 1094;

// Whether err means the connection broke (a client error, 2000 to 2999):
// sent then, COMMIT may have committed or not.
bool lostConnection(const errors::Error& err) {
  const errors::Error* db = err.Find(errors::Kind::kDatabase);
  return db != nullptr && db->Number() >= 2000 && db->Number() < 3000;
}

uint64_t unsignedOf(const model::Value& v) {
  if (const auto* n = std::get_if<uint64_t>(&v)) return *n;
  if (const auto* n = std::get_if<int64_t>(&v)) return static_cast<uint64_t>(*n);
  return 0;
}

errors::Result<PendingCommit> commitMarker(database::Tx& tx, uint64_t tenantID) {
  const AuditedChange seeded = SOPSeeded(0);
  auto rows = tx.Query(
      "SELECT MAX(id), CONNECTION_ID() FROM audit_logs"
      " WHERE tenant_id = ? AND resource = ? AND action = ?",
      tenantID, seeded.Resource, seeded.Action);
  if (!rows) return rows.error();
  return PendingCommit{unsignedOf(rows->Values.at(0).at(0)), unsignedOf(rows->Values.at(0).at(1))};
}

// 64-bit FNV-1a: small, and the same in every build, which a lock name
// shared by different versions of the command needs.
uint64_t fnv1a(std::string_view s) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

constexpr size_t kMaxLockName = 64;

constexpr std::string_view kNodeNotReady =
    "the database node is not part of a working cluster (quorum lost, or the node is not synced)";

// The plain-words reading of an error that ended a seeding transaction on a
// cluster node; the server has rolled the whole transaction back.
errors::Error explainLostRun(errors::Error err) {
  const errors::Error* db = err.Find(errors::Kind::kDatabase);
  if (db == nullptr) return err;
  if (db->Number() == database::kErrDeadlock || db->Number() == database::kErrEndedUnreported)
    return errors::Wrap(std::move(err),
                        "another run changed the same data first; nothing of this run was kept");
  if (db->Number() == database::kErrNodeNotReady || db->Number() == database::kErrNotReplicated)
    return errors::Wrap(std::move(err),
                        std::string(kNodeNotReady) + "; nothing of this run was kept");
  return err;
}

// GET_LOCK's answer: 1 taken, 0 timed out, NULL an error (the server
// reports that as NULL, for example when the session is killed).
errors::Result<bool> tryLock(database::Session& conn, const std::string& name, int64_t seconds) {
  auto rows = conn.Query("SELECT GET_LOCK(?, ?)", name, seconds);
  if (!rows) return rows.error();
  const model::Value& v = rows->Values.at(0).at(0);
  if (std::holds_alternative<int64_t>(v)) return std::get<int64_t>(v) == 1;
  return errors::Error::New(fmt::format("get lock {}: no result", nlohmann::json(name).dump()));
}

// The connection holding the lock name, if any.
errors::Result<std::optional<uint64_t>> lockHolder(database::Session& session,
                                                   const std::string& name) {
  auto rows = session.Query("SELECT IS_USED_LOCK(?)", name);
  if (!rows) return rows.error();
  const model::Value& v = rows->Values.at(0).at(0);
  if (const auto* id = std::get_if<uint64_t>(&v)) return std::optional<uint64_t>(*id);
  if (const auto* id = std::get_if<int64_t>(&v)) return std::optional<uint64_t>(*id);
  return std::optional<uint64_t>{};
}

// The connection id of the lock's holder as text, or "unknown".
std::string holderOf(database::Session& conn, const std::string& name) {
  auto holder = lockHolder(conn, name);
  return holder && *holder ? std::to_string(**holder) : "unknown";
}

}  // namespace

errors::Result<> seed(database::Session& session, const knowledge::KnowledgeFiles& files,
                      const SeedCheck& check, std::optional<PendingCommit>* pending) {
  const bool cluster = session.IsClusterNode();
  // The files as the check read them, released when the run ends.
  std::optional<knowledge::KnowledgeContents> read;
  // Set once the body is done: an error after that is COMMIT's.
  std::optional<PendingCommit> marker;
  auto done = database::Transaction(session, [&](database::Tx& tx) -> errors::Result<> {
    if (cluster) {
      if (auto claimed = claimSeeding(tx); !claimed) return claimed;
    }
    if (check) {
      if (auto checked = check(tx, read); !checked) return checked;
    }
    uint64_t tenantID = 0;
    if (auto seeded = seedBody(tx, files, read, tenantID); !seeded) return seeded;
    // What tells, should COMMIT go unanswered, whether it committed: the
    // SOP's audit row this transaction just wrote (the newest, since runs
    // never overlap), and the session that will send COMMIT.
    auto found = commitMarker(tx, tenantID);
    if (!found) return found.error();
    marker = *found;
    return {};
  });
  if (done) return done;
  if (pending != nullptr && marker && lostConnection(done.error())) *pending = marker;
  if (!cluster) return done;
  return explainLostRun(done.error());
}

errors::Result<std::optional<uint64_t>> SeedingLockHolder(database::Session& session,
                                                          std::string_view databaseName) {
  return lockHolder(session, seedingLockName(databaseName));
}

errors::Result<CommitOutcome> LookForCommit(database::DB& db, const PendingCommit& pending,
                                            std::chrono::milliseconds wait) {
  auto conn = db.Acquire();
  if (!conn) return errors::Wrap(conn.error(), "reconnect");
  const auto start = std::chrono::steady_clock::now();
  bool ended = false;
  for (;;) {
    auto rows = conn->Query("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ?",
                            pending.Session);
    if (!rows) return rows.error();
    if (rows->Values.at(0).at(0) == model::Value(int64_t{0})) break;
    const auto waited = std::chrono::steady_clock::now() - start;
    if (waited >= wait)
      return errors::Error::New(fmt::format(
          "the session that sent COMMIT (connection {}) is still on the server after {}s",
          pending.Session, std::chrono::duration_cast<std::chrono::seconds>(wait).count()));
    // A session whose COMMIT never arrived waits for its client until the
    // server's wait timeout: ended, it rolls back, and the outcome is
    // final. One whose COMMIT is running finishes it first.
    if (!ended && waited >= wait / 2) {
      if (auto killed = conn->ExecRaw("KILL CONNECTION " + std::to_string(pending.Session));
          !killed) {
        // Gone meanwhile (unknown thread id): looked at again above.
        const errors::Error* e = killed.error().Find(errors::Kind::kDatabase);
        if (e == nullptr || e->Number() != kErrUnknownThread) return killed.error();
      }
      ended = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto rows = conn->Query("SELECT COUNT(*) FROM audit_logs WHERE id = ?", pending.AuditID);
  if (!rows) return rows.error();
  return rows->Values.at(0).at(0) == model::Value(int64_t{0}) ? CommitOutcome::kNotCommitted
                                                              : CommitOutcome::kCommitted;
}

errors::Result<> claimSeeding(database::Session& tx) {
  const model::Time now = database::Now();
  auto done = tx.Exec(
      "UPDATE `tenants` SET `updated_at` ="
      " GREATEST(?, COALESCE(`updated_at`, ?) + INTERVAL 1000 MICROSECOND) WHERE `slug` = ?",
      now, now, "default");
  if (!done) return errors::Wrap(done.error(), "claim default tenant");
  return {};
}

errors::Error explainNodeNotReady(errors::Error err) {
  const errors::Error* db = err.Find(errors::Kind::kDatabase);
  if (db == nullptr ||
      (db->Number() != database::kErrNodeNotReady && db->Number() != database::kErrNotReplicated))
    return err;
  return errors::Wrap(std::move(err), std::string(kNodeNotReady));
}

errors::Error explainClusterFailure(const database::DB& db, errors::Error err) {
  if (!db.IsClusterNode() || err.Text().starts_with(kNodeNotReady)) return err;
  const errors::Error* cause = err.Find(errors::Kind::kDatabase);
  if (cause != nullptr && (cause->Number() == database::kErrNodeNotReady ||
                           cause->Number() == database::kErrNotReplicated))
    return explainNodeNotReady(std::move(err));
  // Whatever failed (a lock wait that ran out, a lost connection), a node
  // that has left the primary component is the cause to name.
  auto trouble = db.ClusterNodeTrouble();
  if (!trouble) return err;
  return errors::Wrap(std::move(err),
                      std::string(kNodeNotReady) + "; the node reports " + *trouble);
}

std::string seedingLockName(std::string_view databaseName) {
  const std::string prefix = "seed-pet-doctor:";
  if (prefix.size() + databaseName.size() <= kMaxLockName)
    return prefix + std::string(databaseName);
  // Cut on bytes, which never undercount the characters servers count,
  // but never inside a UTF-8 sequence.
  size_t keep = kMaxLockName - prefix.size() - 17;
  while (keep > 0 && (static_cast<unsigned char>(databaseName[keep]) & 0xC0) == 0x80) --keep;
  return fmt::format("{}{}~{:016x}", prefix, databaseName.substr(0, keep), fnv1a(databaseName));
}

SeedingLock::~SeedingLock() {
  // A lock still held here is released when its connection ends.
  if (conn_) (void)Release();
}

errors::Result<> SeedingLock::Release() {
  if (!conn_) return {};
  auto rows = conn_->Query("SELECT RELEASE_LOCK(?)", name_);
  conn_.reset();
  if (!rows) return rows.error();
  return {};
}

errors::Result<SeedingLock> acquireSeedingLock(database::DB& db, std::string_view databaseName,
                                               const logger::Logger& log,
                                               std::chrono::milliseconds timeout) {
  const std::string name = seedingLockName(databaseName);
  // The lock lives as long as the session that took it: a connection of
  // its own, on which the run then does all its work.
  auto conn = db.Acquire();
  if (!conn) return conn.error();
  const auto start = Clock::now();
  auto got = tryLock(*conn, name, 0);
  if (!got) return got.error();
  if (!*got) {
    log.Warn("waiting for seeding lock",
             {logger::String("lock", name), logger::String("holder", holderOf(*conn, name))});
    while (!*got) {
      auto left =
          timeout - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      if (left <= std::chrono::milliseconds::zero()) {
        auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        return errors::Error::New(fmt::format(
            "seeding lock {} is held by connection {}; waited {:.1f}s", nlohmann::json(name).dump(),
            holderOf(*conn, name), static_cast<double>(waited.count()) / 1000));
      }
      const int64_t step = std::min<int64_t>(
          kSeedingLockStep.count(),
          std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(left).count()));
      got = tryLock(*conn, name, step);
      if (!got) return got.error();
    }
  }
  return SeedingLock(name, std::move(*conn));
}

}  // namespace seeding
