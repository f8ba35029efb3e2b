// What changes on a node of a multi-primary cluster (MariaDB with Galera
// replication): sessions ask for causal reads, and a transaction the server
// has already ended refuses everything but ROLLBACK.

#include <fmt/format.h>
#include <mysql.h>

#include <cstring>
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

void Tx::noteFailure(const errors::Error& err) {
  if (!endedBy_ && internal::endedByServer(err, conn_ && conn_->rollbackOnTimeout)) endedBy_ = err;
}

}  // namespace database
