// What changes on a node of a multi-primary cluster (MariaDB with Galera
// replication): sessions ask for causal reads, and a transaction the server
// has already ended refuses everything but ROLLBACK.

#include <fmt/format.h>
#include <mysql.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "internal/database/database_internal.h"

namespace database {
namespace internal {

namespace {

errors::Error clientError(MYSQL* m) {
  return errors::Error::Of(errors::Kind::kDatabase, mysql_error(m),
                           static_cast<int>(mysql_errno(m)));
}

errors::Result<> run(MYSQL* m, const char* sql) {
  if (mysql_real_query(m, sql, static_cast<unsigned long>(std::strlen(sql))) != 0)
    return clientError(m);
  return {};
}

// The variables a SHOW statement lists whose value is ON.
errors::Result<std::set<std::string>> onesOn(MYSQL* m, const char* show) {
  if (auto done = run(m, show); !done) return done.error();
  MYSQL_RES* result = mysql_store_result(m);
  if (result == nullptr) return clientError(m);
  std::set<std::string> on;
  while (MYSQL_ROW row = mysql_fetch_row(result)) {
    if (row[0] != nullptr && row[1] != nullptr && std::strcmp(row[1], "ON") == 0) on.insert(row[0]);
  }
  mysql_free_result(result);
  return on;
}

// True when the SHOW statement lists a variable whose value is ON.
errors::Result<bool> isOn(MYSQL* m, const char* show) {
  auto on = onesOn(m, show);
  if (!on) return on.error();
  return !on->empty();
}

}  // namespace

errors::Result<> prepareClusterSession(Connection& c) {
  MYSQL* m = c.handle.get();
  // SHOW VARIABLES answers on every server; one without a variable
  // returns no row for it. innodb_rollback_on_timeout is global only and
  // listed with its global value.
  auto on = onesOn(m,
                   "SHOW SESSION VARIABLES WHERE Variable_name IN"
                   " ('wsrep_on', 'innodb_rollback_on_timeout')");
  if (!on) return on.error();
  c.rollbackOnTimeout = on->contains("innodb_rollback_on_timeout");
  c.clusterNode = on->contains("wsrep_on");
  if (!c.clusterNode) return {};
  // A node outside the primary component (no quorum) or still joining
  // refuses every table with 1047; saying so now names the cause.
  auto ready = isOn(m, "SHOW GLOBAL STATUS LIKE 'wsrep\\_ready'");
  if (!ready) return ready.error();
  if (!*ready)
    return errors::Error::Of(errors::Kind::kDatabase,
                             "the cluster node is not ready (wsrep_ready is OFF)",
                             kErrNodeNotReady);
  // Without causal reads a run through one node may not see what another
  // run committed through another node a moment earlier, and would insert
  // a second scenario.
  return run(m, "SET SESSION wsrep_sync_wait = 1");
}

namespace {

// Held by a cluster transaction from its first statement to its COMMIT.
constexpr std::string_view kIntactSavepoint = "tx_intact";

constexpr int kErrSavepointMissing = 1305;

}  // namespace

// A write from another node that collides with an open transaction makes
// the server roll that transaction back. When that happens between two
// statements, the next statement reports it (1213); when it happens while
// a statement is being prepared or run, that statement has been seen to
// succeed all the same, under load: every later statement of the
// transaction then committed on its own, and COMMIT found nothing to do.
// With autocommit off those statements open a new transaction instead,
// and the savepoint taken as the transaction began tells the two apart.
errors::Result<> beginTx(State& state, Connection& c, std::source_location where) {
  if (!c.clusterNode) {
    if (auto done = state.execRaw(c, SQL("BEGIN", where)); !done) return done.error();
    return {};
  }
  if (auto done = state.execRaw(c, SQL("SET SESSION autocommit = 0", where)); !done)
    return done.error();
  if (auto done = state.execRaw(c, SQL("BEGIN", where)); !done) {
    // Whoever takes the connection next expects autocommit; a connection
    // that cannot be told so is closed instead.
    if (auto reset = state.execRaw(c, SQL("SET SESSION autocommit = 1", where)); !reset)
      c.broken = true;
    return done.error();
  }
  if (auto done = state.execRaw(c, SQL("SAVEPOINT " + std::string(kIntactSavepoint), where));
      !done) {
    if (!state.execRaw(c, SQL("ROLLBACK", where)) ||
        !state.execRaw(c, SQL("SET SESSION autocommit = 1", where)))
      c.broken = true;
    return done.error();
  }
  return {};
}

errors::Result<> endTx(State& state, Connection& c, std::string_view verb,
                       std::source_location where) {
  if (!c.clusterNode) {
    if (auto done = state.execRaw(c, SQL(std::string(verb), where)); !done) return done.error();
    return {};
  }
  errors::Result<> result;
  if (verb == "COMMIT") {
    auto intact =
        state.execRaw(c, SQL("RELEASE SAVEPOINT " + std::string(kIntactSavepoint), where));
    if (!intact) {
      const errors::Error* db = intact.error().Find(errors::Kind::kDatabase);
      if (db != nullptr && db->Number() == kErrSavepointMissing) {
        result = errors::Error::Of(
            errors::Kind::kDatabase,
            "the server rolled the transaction back without reporting it to this client; "
            "what followed was not committed",
            kErrEndedUnreported);
      } else {
        result = intact.error();
      }
      verb = "ROLLBACK";
    }
  }
  if (auto done = state.execRaw(c, SQL(std::string(verb), where)); !done) {
    if (result) result = done.error();
    c.broken = true;
  }
  // Back to autocommit for whoever takes the connection next; a connection
  // that cannot say so is not reused.
  if (auto reset = state.execRaw(c, SQL("SET SESSION autocommit = 1", where)); !reset)
    c.broken = true;
  return result;
}

bool endedByServer(const errors::Error& err, bool rollbackOnTimeout) {
  const errors::Error* db = err.Find(errors::Kind::kDatabase);
  if (db == nullptr) return false;
  const int n = db->Number();
  // 1927: the connection was killed; 1053: the server is shutting down;
  // 4031: the server closed a connection idle past its wait_timeout;
  // client errors (2000–2999): the connection is gone, and the server
  // rolls back what it held. Without innodb_rollback_on_timeout a lock
  // wait timeout undoes only its statement.
  return n == kErrDeadlock || n == kErrNodeNotReady || n == kErrNotReplicated || n == 1927 ||
         n == 1053 || n == 4031 || (n == kErrLockWaitTimeout && rollbackOnTimeout) ||
         (n >= 2000 && n < 3000);
}

errors::Error endedByServerError(const errors::Error& cause) {
  return errors::Wrap(cause, "the server already ended the transaction; only ROLLBACK may follow");
}

}  // namespace internal

std::optional<std::string> DB::ClusterNodeTrouble() const {
  if (!state_->clusterNode) return std::nullopt;
  // An idle connection answers at once; a new one would first have to be
  // let in, which a node outside the primary component refuses.
  internal::ConnPtr c;
  bool pooled = false;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->idle.empty()) {
      c = std::move(state_->idle.back());
      state_->idle.pop_back();
      pooled = true;
    }
  }
  if (!c) {
    auto fresh = state_->connect();
    if (!fresh) {
      const errors::Error* db = fresh.error().Find(errors::Kind::kDatabase);
      if (db != nullptr && db->Number() == kErrNodeNotReady) return "wsrep_ready OFF";
      return std::nullopt;
    }
    c = std::move(*fresh);
  }
  // A node without quorum refuses prepared statements: the text protocol.
  MYSQL* m = c->handle.get();
  std::optional<std::string> trouble;
  if (internal::run(m,
                    "SHOW GLOBAL STATUS WHERE Variable_name IN ('wsrep_cluster_status', "
                    "'wsrep_local_state_comment')")) {
    if (MYSQL_RES* result = mysql_store_result(m); result != nullptr) {
      std::string status, state;
      for (MYSQL_ROW row; (row = mysql_fetch_row(result)) != nullptr;) {
        if (row[0] == nullptr || row[1] == nullptr) continue;
        if (std::strcmp(row[0], "wsrep_cluster_status") == 0) status = row[1];
        if (std::strcmp(row[0], "wsrep_local_state_comment") == 0) state = row[1];
      }
      mysql_free_result(result);
      if (!status.empty() && (status != "Primary" || state != "Synced"))
        trouble = fmt::format("wsrep_cluster_status {}, wsrep_local_state_comment {}", status,
                              state.empty() ? "unknown" : state);
    }
  } else if (unsigned n = mysql_errno(m); n >= 2000 && n < 3000) {
    c->broken = true;
  }
  // A connection of its own is closed here; it was never counted in the
  // pool.
  if (pooled) state_->release(std::move(c));
  return trouble;
}

void Tx::noteFailure(const errors::Error& err) {
  if (!endedBy_ && internal::endedByServer(err, conn_ && conn_->rollbackOnTimeout)) endedBy_ = err;
}

}  // namespace database
