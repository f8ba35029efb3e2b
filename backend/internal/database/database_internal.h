#pragma once

// The parts of package database that its own files share and its tests
// reach: the connection and pool state, statement texts with arguments, and
// Open with settings tests may shorten. Callers outside the package use
// database.h only.

#include <mysql.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/database/database.h"
#include "internal/database/database_testing.h"
#include "internal/database/query_logger.h"

namespace database {

namespace internal {
// Sets one client option, returning non-zero when the library refuses it:
// mysql_optionsv, or a stand-in in tests.
using SetOption = int (*)(MYSQL*, mysql_option, const void*);
int setOptionOf(MYSQL* m, mysql_option option, const void* value);

}  // namespace internal

// Settings of Open that tests replace to keep failures quick.
struct OpenOptions {
  // Bounds the TCP connect and the server's greeting of every connection.
  std::chrono::seconds connectTimeout{5};
  // The deadline of the ping that ends Open.
  std::chrono::milliseconds pingTimeout{5000};
  // Sets the client options of every connection.
  internal::SetOption setOption = internal::setOptionOf;
  // Runs after the pool limits are applied, right before the ping.
  std::function<void()> beforePing;
};

// Sets how long db's pool waits for a free connection at its open limit.
void setPoolWait(DB& db, std::chrono::milliseconds wait);

errors::Result<DB> openWithOptions(const config::DatabaseConfig& cfg, const logger::Logger& log,
                                   const OpenOptions& options, std::source_location where);

namespace internal {

struct MySQLDeleter {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
using MySQLPtr = std::unique_ptr<MYSQL, MySQLDeleter>;

// One server connection.
struct Connection {
  MySQLPtr handle;
  std::chrono::steady_clock::time_point created;
  // When the connection was last given back to the pool.
  std::chrono::steady_clock::time_point returned;
  // Set after a client-side failure (lost connection, commands out of
  // sync, an abandoned ping): the connection is closed, never reused.
  bool broken = false;
  // A node of a multi-primary cluster; the session reads causally.
  bool clusterNode = false;
  // The server rolls back the whole transaction when a lock wait times
  // out (1205), not only the statement (innodb_rollback_on_timeout).
  bool rollbackOnTimeout = false;
};

// The session sql_mode of every connection: MySQL 8.0's default, so that
// both servers, whatever their own configuration, refuse a text longer than
// its column and a zero date instead of storing something else.
inline constexpr const char* kSessionSQLMode =
    "ONLY_FULL_GROUP_BY,STRICT_TRANS_TABLES,NO_ZERO_IN_DATE,NO_ZERO_DATE,"
    "ERROR_FOR_DIVISION_BY_ZERO,NO_ENGINE_SUBSTITUTION";

// The authentication methods a connection may use: none of them sends the
// password in clear over a connection without TLS (caching_sha2_password
// and sha256_password encrypt it with the server's RSA key there). PAM's
// dialog and mysql_clear_password are left out.
inline constexpr const char* kAuthPlugins =
    "mysql_native_password,caching_sha2_password,sha256_password,client_ed25519";

// Whether the server at host:port offers TLS, from its greeting: read on a
// connection of its own, which sends nothing and is closed. nullopt when no
// greeting could be read (nothing listening, an error packet): connecting
// will say why. A server that accepts but sends no greeting within timeout
// is an error, as the client library words it.
errors::Result<std::optional<bool>> offersTLS(const std::string& host, int64_t port,
                                              std::chrono::seconds timeout);

// Where the server is and how to reach it. The password stays here and is
// handed to the client library only.
struct Settings {
  std::string host;
  int64_t port = 0;  // checked when connecting
  std::string user;
  std::string password;
  std::string database;
  std::string tlsCA;  // empty: TLS when offered, certificate not verified
  std::chrono::seconds connectTimeout{5};
  // Zero: none. The read and write timeouts bound each wait for the server
  // on the socket; waitTimeout is the session's wait_timeout.
  std::chrono::seconds readTimeout{0};
  std::chrono::seconds writeTimeout{0};
  std::chrono::seconds waitTimeout{0};
  SetOption setOption = setOptionOf;
};

// Everything a DB and its transactions share.
struct State {
  State(Settings s, queryLogger l) : settings(std::move(s)), log(std::move(l)) {}

  // Connects a new connection, bounded by settings.connectTimeout (or the
  // shorter timeout given).
  errors::Result<ConnPtr> connect(std::optional<std::chrono::seconds> timeout = std::nullopt);
  // Takes an idle connection that has not outlived the lifetime, or opens a
  // new one, waiting while the open limit is reached.
  errors::Result<ConnPtr> acquire(std::optional<std::chrono::seconds> timeout = std::nullopt);
  // Gives a connection back: kept idle when it is healthy, young enough and
  // the idle limit allows, closed otherwise.
  void release(ConnPtr conn);
  // Applies the current limits to the idle list (closing the surplus).
  void trimIdle();
  int64_t idleLimitLocked() const;
  // Older than the lifetime, or idle so long that the server may have
  // closed it (its wait_timeout).
  bool expiredLocked(const Connection& c) const;

  // Statement execution on a connection; each counts and traces itself.
  errors::Result<ExecResult> exec(Connection& c, const SQL& sql, std::vector<Arg> args);
  errors::Result<Rows> query(Connection& c, const SQL& sql, std::vector<Arg> args);
  errors::Result<ExecResult> execRaw(Connection& c, const SQL& sql);
  // Sends one statement, its values written in, tracing it; rows,
  // when given, receives the result set.
  errors::Result<ExecResult> runTraced(Connection& c, const SQL& sql, std::vector<Arg> args,
                                       Rows* rows);

  const Settings settings;
  const queryLogger log;
  std::string serverVersion;
  bool clusterNode = false;  // as found by the first connection

  mutable std::mutex mu;
  std::condition_variable returned;
  std::vector<ConnPtr> idle;  // most recently returned last
  int64_t open = 0;           // connections open or being opened
  int64_t maxIdle = 2;
  int64_t maxOpen = 0;
  std::chrono::nanoseconds maxLifetime{0};
  size_t rowsPerStatement = kRowsPerStatement;  // of CreateAll
  uint64_t statements = 0;
  // The value of statements at which the next statement fails without
  // being sent (testing::FailStatement); 0 for none.
  uint64_t failAt = 0;
  int failNumber = 2013;  // the server or client error it fails with
  // The statement text testing::OnStatement waits for, and its hook.
  std::string hookSQL;
  std::function<testing::Answer()> hook;
  // How long acquire waits at the open limit.
  std::chrono::milliseconds poolWait = kPoolWait;

  // Counts one statement about to be sent; the injected failure when it is
  // the one chosen to fail.
  std::optional<errors::Error> countStatement();
  // The hook for a statement about to be sent with text sql, taken (it
  // fires once), or an empty one.
  std::function<testing::Answer()> takeHook(std::string_view sql);
};

// The statement with every list argument expanded: each "?" bound to a
// list becomes "(?, ?, …)" ("(NULL)" when empty) and the list's values
// take its place. "?" inside quotes, backticks and comments is not a
// placeholder. Error "expected N arguments, got M" when the counts differ.
struct Expanded {
  std::string sql;
  std::vector<model::Value> values;
};
errors::Result<Expanded> expand(std::string_view sql, std::vector<Arg> args);

// The statement with its values written in, for the log only: texts quoted
// with '' doubling, times as local wall-clock text, NULL, numbers.
std::string displaySQL(std::string_view sql, const std::vector<model::Value>& values);

// ---- cluster nodes (cluster.cc) ----

// Asks a new connection whether its server is a multi-primary cluster node
// (wsrep_on) and whether a lock wait timeout rolls back the whole
// transaction (innodb_rollback_on_timeout), and on a cluster node sets
// causal reads for the session. Errors: the server's.
errors::Result<> prepareClusterSession(Connection& c);

// Begins a transaction on c. On a cluster node the transaction also runs
// with autocommit off and holds the savepoint kIntactSavepoint from its
// first statement on (see Tx): a statement that runs after the server
// ended the transaction then opens a new one instead of committing on its
// own, and that new one lacks the savepoint. Errors: the server's.
errors::Result<> beginTx(State& state, Connection& c, std::source_location where);

// Sends COMMIT (or ROLLBACK) for the transaction begun by beginTx. On a
// cluster node COMMIT goes only after the savepoint of its first statement
// is released, which fails when the transaction open now is not the one
// begun; then ROLLBACK is sent instead and the error is returned. Marks c
// broken when the connection's state is unknown afterwards.
errors::Result<> endTx(State& state, Connection& c, std::string_view verb,
                       std::source_location where);

// True for an error after which the server has rolled back the whole open
// transaction (see Tx): on a connection whose server has
// innodb_rollback_on_timeout on, a lock wait timeout (1205) is one.
bool endedByServer(const errors::Error& err, bool rollbackOnTimeout);

// The error a Tx returns for every statement after such an error.
errors::Error endedByServerError(const errors::Error& cause);

// Local wall-clock conversions of the DATETIME values sent and read.
MYSQL_TIME toMySQLTime(model::Time t);
model::Time fromMySQLTime(const MYSQL_TIME& t);

}  // namespace internal
}  // namespace database
