#include "internal/database/database.h"

#include <errmsg.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <mysql.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <type_traits>

#include "internal/config/config.h"
#include "internal/database/database_internal.h"
#include "internal/logger/logger.h"

namespace database {
namespace {

using Clock = std::chrono::steady_clock;

// The name of the query logger's child: the "logger" key of its entries.
constexpr std::string_view kLoggerName = "database";

// Pings c, giving up when deadline passes. The client library's own read
// timeout bounds every statement and is set for as long as the longest
// statement may take; it cannot be shortened once the connection is open.
// So the ping runs non-blocking and waits with poll.
// The socket itself is made non-blocking for the ping too: over TLS the
// client library reads it directly and would otherwise block in the read.
errors::Result<> pingBefore(internal::Connection& c, Clock::time_point deadline) {
  MYSQL* m = c.handle.get();
  auto fail = [&]() -> errors::Error {
    unsigned number = mysql_errno(m);
    if (number >= 2000 && number < 3000) c.broken = true;
    return errors::Error::Of(errors::Kind::kDatabase, mysql_error(m), static_cast<int>(number));
  };
  if (mysql_optionsv(m, MYSQL_OPT_NONBLOCK, 0) != 0) return fail();
  int fd = mysql_get_socket(m);
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    c.broken = true;
    return errors::Error::New("cannot make the socket non-blocking");
  }
  // Later statements block again, as the client library expects.
  struct Restore {
    int fd, flags;
    ~Restore() { (void)fcntl(fd, F_SETFL, flags); }
  } restore{fd, flags};
  int ret = 0;
  int status = mysql_ping_start(&ret, m);
  while (status != 0) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{};
    p.fd = fd;
    p.events = static_cast<short>(((status & MYSQL_WAIT_READ) ? POLLIN : 0) |
                                  ((status & MYSQL_WAIT_WRITE) ? POLLOUT : 0));
    int ready = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      // The ping is half done; this connection can never be used again.
      c.broken = true;
      return errors::Error::New("deadline exceeded");
    }
    int events = ((p.revents & (POLLIN | POLLERR | POLLHUP)) ? MYSQL_WAIT_READ : 0) |
                 ((p.revents & POLLOUT) ? MYSQL_WAIT_WRITE : 0);
    status = mysql_ping_cont(&ret, m, events);
  }
  if (ret != 0) return fail();
  return {};
}

uint64_t randomUint64() {
  std::random_device device;
  return (static_cast<uint64_t>(device()) << 32) | device();
}

}  // namespace

// ---- Session, DB, Tx, Conn ----

namespace {

errors::Error finishedError(bool transaction) {
  return errors::Error::New(transaction ? "transaction already committed or rolled back"
                                        : "connection already released");
}

// Runs fn on the session's own connection, or on one taken from the pool
// for this statement alone.
template <class F>
auto onConnection(internal::State& state, errors::Result<internal::Connection*> pinned,
                  const SQL& sql, F&& fn) -> std::invoke_result_t<F, internal::Connection&> {
  auto notSent = [&](const errors::Error& err) {
    // A statement that never reached the server has failed all the same.
    state.log.Trace(
        Clock::now(), [&] { return std::pair(std::string(sql.text()), int64_t{0}); }, &err,
        sql.where());
  };
  if (!pinned) {
    notSent(pinned.error());
    return pinned.error();
  }
  if (*pinned != nullptr) return fn(**pinned);
  auto c = state.acquire();
  if (!c) {
    notSent(c.error());
    return c.error();
  }
  auto r = fn(**c);
  state.release(std::move(*c));
  return r;
}

}  // namespace

bool Session::InTransaction() const {
  if (kind_ != Kind::kTransaction) return false;
  auto c = connection();
  return c && *c != nullptr;
}

errors::Result<ExecResult> Session::exec(const SQL& sql, std::vector<Arg> args) {
  auto r = onConnection(*state_, connection(), sql, [&](internal::Connection& c) {
    return state_->exec(c, sql, std::move(args));
  });
  if (!r) noteFailure(r.error());
  return r;
}

errors::Result<Rows> Session::query(const SQL& sql, std::vector<Arg> args) {
  auto r = onConnection(*state_, connection(), sql, [&](internal::Connection& c) {
    return state_->query(c, sql, std::move(args));
  });
  if (!r) noteFailure(r.error());
  return r;
}

errors::Result<ExecResult> Session::ExecRaw(SQL sql) {
  auto r = onConnection(*state_, connection(), sql,
                        [&](internal::Connection& c) { return state_->execRaw(c, sql); });
  if (!r) noteFailure(r.error());
  return r;
}

DB::~DB() = default;

const std::string& Session::ServerVersion() const { return state_->serverVersion; }

bool Session::IsMariaDB() const {
  return state_->serverVersion.find("MariaDB") != std::string::npos;
}

bool Session::IsClusterNode() const { return state_->clusterNode; }

namespace {
// A connection from the pool, or the failure logged as the statement that
// could not be sent.
errors::Result<internal::ConnPtr> acquireFor(internal::State& state, std::string_view what,
                                             std::source_location where) {
  auto c = state.acquire();
  if (!c) {
    state.log.Trace(
        Clock::now(), [&] { return std::pair(std::string(what), int64_t{0}); }, &c.error(), where);
  }
  return c;
}
}  // namespace

errors::Result<Tx> DB::Begin(std::source_location where) {
  auto c = acquireFor(*state_, "BEGIN", where);
  if (!c) return c.error();
  auto begun = internal::beginTx(*state_, **c, where);
  if (!begun) {
    state_->release(std::move(*c));
    return begun.error();
  }
  return Tx(state_, std::move(*c));
}

errors::Result<Conn> DB::Acquire(std::source_location where) {
  auto c = acquireFor(*state_, "acquire a connection", where);
  if (!c) return c.error();
  return Conn(state_, std::move(*c));
}

errors::Result<> DB::transaction(const TxBody& body, std::source_location where) {
  auto tx = Begin(where);
  if (!tx) return tx.error();
  auto done = body(*tx);
  if (!done) {
    (void)tx->Rollback(where);
    return done.error();
  }
  return tx->Commit(where);
}

Tx::Tx(std::shared_ptr<internal::State> state, internal::ConnPtr conn, internal::ConnPtr* home)
    : Session(std::move(state), Kind::kTransaction), conn_(std::move(conn)), home_(home) {}

Tx::Tx(Tx&& other) noexcept
    : Session(std::move(other)),
      conn_(std::move(other.conn_)),
      home_(other.home_),
      endedBy_(std::move(other.endedBy_)) {
  other.home_ = nullptr;
}

Tx::~Tx() {
  if (conn_) (void)Rollback();
}

errors::Result<internal::Connection*> Tx::connection() const {
  if (!conn_) return finishedError(true);
  if (endedBy_) return internal::endedByServerError(*endedBy_);
  return conn_.get();
}

errors::Result<> Tx::Commit(std::source_location where) {
  if (conn_ && endedBy_) {
    // COMMIT would succeed with nothing to commit and hide the loss.
    auto err = internal::endedByServerError(*endedBy_);
    state_->log.Trace(
        Clock::now(), [&] { return std::pair(std::string("COMMIT"), int64_t{0}); }, &err, where);
    (void)finish("ROLLBACK", where);
    return err;
  }
  return finish("COMMIT", where);
}

errors::Result<> Tx::Rollback(std::source_location where) { return finish("ROLLBACK", where); }

errors::Result<> Tx::finish(std::string_view verb, std::source_location where) {
  if (!conn_) {
    auto err = finishedError(true);
    state_->log.Trace(
        Clock::now(), [&] { return std::pair(std::string(verb), int64_t{0}); }, &err, where);
    return err;
  }
  auto done = internal::endTx(*state_, *conn_, verb, where);
  // After a failed COMMIT the transaction's fate is the server's, and a
  // connection whose ROLLBACK failed may still hold the transaction: either
  // way the connection is closed, which makes the server roll back.
  if (!done) conn_->broken = true;
  if (home_ != nullptr && !conn_->broken) {
    *home_ = std::move(conn_);
  } else {
    state_->release(std::move(conn_));
  }
  home_ = nullptr;
  if (!done) return done.error();
  return {};
}

errors::Result<> Tx::transaction(const TxBody& body, std::source_location where) {
  auto c = connection();
  if (!c) return c.error();
  std::string name = "sp" + std::to_string(randomUint64());
  auto begun = ExecRaw(SQL("SAVEPOINT " + name, where));
  if (!begun) return begun.error();
  auto done = body(*this);
  if (!done) {
    // When the server has ended the transaction, the savepoint is gone
    // with it and nothing is sent.
    if (!conn_ || endedBy_) return done.error();
    auto undone = ExecRaw(SQL("ROLLBACK TO SAVEPOINT " + name, where));
    if (!undone) {
      // The body's writes may still be in the transaction (or the
      // savepoint is gone because the transaction is): from here on only
      // ROLLBACK, so that a COMMIT cannot keep half of the body.
      auto failed = errors::Wrap(undone.error(), "roll back to savepoint");
      endedBy_ = failed;
      return errors::Also(done.error(), failed);
    }
    return done.error();
  }
  return {};
}

Conn::Conn(std::shared_ptr<internal::State> state, internal::ConnPtr conn)
    : Session(std::move(state), Kind::kConnection), conn_(std::move(conn)) {}

Conn::Conn(Conn&& other) noexcept : Session(std::move(other)), conn_(std::move(other.conn_)) {}

Conn::~Conn() {
  if (conn_) state_->release(std::move(conn_));
}

errors::Result<internal::Connection*> Conn::connection() const {
  if (!conn_) return finishedError(false);
  return conn_.get();
}

errors::Result<> Conn::transaction(const TxBody& body, std::source_location where) {
  auto c = connection();
  if (!c) return c.error();
  auto begun = internal::beginTx(*state_, **c, where);
  if (!begun) return begun.error();
  // The Tx borrows the connection and gives it back when it ends.
  Tx tx(state_, std::move(conn_), &conn_);
  auto done = body(tx);
  if (!done) {
    (void)tx.Rollback(where);
    return done.error();
  }
  return tx.Commit(where);
}

errors::Result<> Transaction(Session& session, const TxBody& body, std::source_location where) {
  return session.transaction(body, where);
}

// ---- Open ----

errors::Result<DB> openWithOptions(const config::DatabaseConfig& cfg, const logger::Logger& log,
                                   const OpenOptions& options, std::source_location where) {
  internal::Settings settings;
  settings.host = cfg.Host;
  settings.port = cfg.Port;
  settings.user = cfg.User;
  settings.password = cfg.Password;
  settings.database = cfg.Name;
  settings.tlsCA = cfg.TLSCA;
  settings.connectTimeout = options.connectTimeout;
  // Whole seconds, as the client library and the server take them; a
  // fraction rounds up, so a bound never becomes "none".
  auto seconds = [](config::Duration d) {
    return std::max(std::chrono::seconds::zero(), std::chrono::ceil<std::chrono::seconds>(d));
  };
  settings.readTimeout = seconds(cfg.ReadTimeout);
  settings.writeTimeout = seconds(cfg.WriteTimeout);
  settings.waitTimeout = seconds(cfg.WaitTimeout);
  settings.setOption = options.setOption;
  auto state = std::make_shared<internal::State>(
      std::move(settings), queryLogger(log.Named(kLoggerName), LogLevel::kWarn));

  // The first connection proves the settings and tells the server version;
  // it stays in the pool.
  auto first = state->acquire();
  if (!first) {
    state->log.Error(
        fmt::format("failed to initialize database, got error {}", first.error().Text()), where);
    return errors::Wrap(first.error(), "open mysql");
  }
  state->serverVersion = mysql_get_server_info((*first)->handle.get());
  state->clusterNode = (*first)->clusterNode;
  state->release(std::move(*first));

  DB db(state);
  db.SetMaxIdleConnections(cfg.MaxIdleConnections);
  db.SetMaxOpenConnections(cfg.MaxOpenConnections);
  db.SetConnectionMaxLifetime(
      std::chrono::duration_cast<std::chrono::nanoseconds>(cfg.ConnectionMaxLifetime));

  if (options.beforePing) options.beforePing();
  auto deadline = Clock::now() + options.pingTimeout;
  auto c = state->acquire(std::chrono::ceil<std::chrono::seconds>(options.pingTimeout));
  if (!c) return errors::Wrap(c.error(), "ping mysql");
  auto pinged = pingBefore(**c, deadline);
  state->release(std::move(*c));
  if (!pinged) return errors::Wrap(pinged.error(), "ping mysql");
  return db;
}

errors::Result<DB> Open(const config::DatabaseConfig& cfg, const logger::Logger& log,
                        std::source_location where) {
  return openWithOptions(cfg, log, OpenOptions{}, where);
}

// ---- helpers ----

model::Time Now() {
  return std::chrono::round<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

std::string QuoteIdentifier(std::string_view name) {
  std::string out = "`";
  for (char ch : name) {
    if (ch == '`') out += '`';
    out += ch;
  }
  out += '`';
  return out;
}

int Rows::Index(std::string_view column) const {
  for (size_t i = 0; i < Columns.size(); ++i)
    if (Columns[i] == column) return static_cast<int>(i);
  return -1;
}

namespace internal {

namespace {
std::string columnList(const model::Schema& table, ID id) {
  std::string out;
  for (const auto& c : table.columns) {
    if (c.IsPrimaryKey() && id == ID::kAssigned) continue;
    if (!out.empty()) out += ", ";
    out += QuoteIdentifier(c.name);
  }
  return out;
}
}  // namespace

State& Access::state(Session& s) { return *s.state_; }

std::string selectSQL(const model::Schema& table, std::string_view condition, Select select) {
  std::string sql =
      "SELECT " + columnList(table, ID::kGiven) + " FROM " + QuoteIdentifier(table.name);
  if (condition.find_first_not_of(" \t\n") != std::string_view::npos) {
    sql += " WHERE ";
    sql += condition;
  }
  sql += " ORDER BY " + QuoteIdentifier(table.name) + ".`id`";
  if (select == Select::kFirst) sql += " LIMIT 1";
  return sql;
}

std::string insertSQL(const model::Schema& table, ID id) {
  std::string marks;
  for (const auto& c : table.columns) {
    if (c.IsPrimaryKey() && id == ID::kAssigned) continue;
    marks += marks.empty() ? "?" : ", ?";
  }
  return "INSERT INTO " + QuoteIdentifier(table.name) + " (" + columnList(table, id) +
         ") VALUES (" + marks + ")";
}

std::string updateSQL(const model::Schema& table, const std::vector<std::string_view>& columns,
                      const std::vector<std::string_view>& matching) {
  std::string sql = "UPDATE " + QuoteIdentifier(table.name) + " SET ";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += QuoteIdentifier(columns[i]) + " = ?";
  }
  sql += " WHERE `id` = ?";
  for (std::string_view m : matching) sql += " AND " + QuoteIdentifier(m) + " = ?";
  return sql;
}

std::string deleteSQL(const model::Schema& table, std::string_view condition) {
  return "DELETE FROM " + QuoteIdentifier(table.name) + " WHERE " + std::string(condition);
}

std::string insertRowsSQL(const model::Schema& table, size_t rows) {
  std::string marks = "(";
  for (const auto& c : table.columns) {
    if (c.IsPrimaryKey()) continue;
    marks += marks.size() == 1 ? "?" : ", ?";
  }
  marks += ')';
  std::string sql = "INSERT INTO " + QuoteIdentifier(table.name) + " (" +
                    columnList(table, ID::kAssigned) + ") VALUES ";
  sql.reserve(sql.size() + rows * (marks.size() + 2));
  for (size_t i = 0; i < rows; ++i) {
    if (i > 0) sql += ", ";
    sql += marks;
  }
  return sql;
}

std::string idsByKeySQL(const model::Schema& table, const std::vector<std::string_view>& equal,
                        std::string_view listed) {
  // The primary key, whatever the statistics say: a table that was empty
  // when they were taken would otherwise be read through another index,
  // every row of it for every statement.
  std::string sql = "SELECT `id`, " + QuoteIdentifier(listed) + " FROM " +
                    QuoteIdentifier(table.name) + " FORCE INDEX (PRIMARY) WHERE `id` >= ? AND ";
  for (std::string_view c : equal) sql += QuoteIdentifier(c) + " = ? AND ";
  return sql + QuoteIdentifier(listed) + " IN ?";
}

std::string firstOfEachSQL(const model::Schema& table, std::string_view condition,
                           std::string_view column, size_t keys) {
  const std::string quoted = QuoteIdentifier(column);
  std::string sql = "SELECT " + columnList(table, ID::kGiven);
  for (size_t k = 0; k < keys; ++k) sql += fmt::format(", ({} = ?) AS `__key{}`", quoted, k);
  sql += " FROM " + QuoteIdentifier(table.name) + " WHERE ";
  if (condition.find_first_not_of(" \t\n") != std::string_view::npos)
    sql += "(" + std::string(condition) + ") AND ";
  return sql + quoted + " IN ? ORDER BY `id`";
}

std::string updateRowsSQL(const model::Schema& table, const std::vector<std::string_view>& columns,
                          size_t rows) {
  std::string cases;
  for (size_t i = 0; i < rows; ++i) cases += " WHEN ? THEN ?";
  std::string sql = "UPDATE " + QuoteIdentifier(table.name) + " SET ";
  for (std::string_view c : columns) sql += QuoteIdentifier(c) + " = CASE `id`" + cases + " END, ";
  return sql + "`updated_at` = ? WHERE `id` IN ?";
}

errors::Error readBackError(const model::Schema& table, std::string_view why) {
  return errors::Error::New(fmt::format("read back ids of {}: {}", table.name, why));
}

size_t literalBytes(const model::Value& v) {
  // A text and its quotes, each byte the connection escapes taking two
  // (NUL, line feed, carriage return, backslash, both quotes and ^Z with
  // backslash escapes; only the quote without); every other literal is
  // shorter than the longest TIMESTAMP one.
  if (const auto* s = std::get_if<std::string>(&v)) {
    size_t bytes = s->size() + 2;
    for (char c : *s)
      if (c == '\0' || c == '\n' || c == '\r' || c == '\\' || c == '\'' || c == '"' || c == '\x1a')
        ++bytes;
    return bytes;
  }
  return 40;
}

size_t rowsPerStatement(Session& session) {
  State& st = Access::state(session);
  std::lock_guard lock(st.mu);
  return st.rowsPerStatement;
}

errors::Error emptyConditionError() { return errors::Error::New("delete without a condition"); }

errors::Error unknownColumnError(const model::Schema& table, std::string_view column) {
  return errors::Error::New(fmt::format("unknown column {} of {}", column, table.name));
}

errors::Error unknownJSONColumnError(const model::Schema& table, std::string_view column) {
  return errors::Error::New(fmt::format("unknown json column {} of {}", column, table.name));
}

}  // namespace internal
}  // namespace database
