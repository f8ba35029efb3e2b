// The connection pool: making connections, handing them out, keeping the
// idle ones within the limits.

#include <fmt/format.h>
#include <mysql.h>

#include <algorithm>

#include "internal/database/database_internal.h"
#include "internal/database/database_testing.h"

namespace database {
namespace internal {

void ConnDeleter::operator()(Connection* c) const { std::default_delete<Connection>()(c); }

errors::Result<ConnPtr> State::connect(std::optional<std::chrono::seconds> timeout) {
  // The client library would take port 0 for its default port and reach a
  // server other than the configured one.
  if (settings.port < 1 || settings.port > 65535)
    return errors::Error::Of(errors::Kind::kDatabase,
                             fmt::format("invalid port {}", settings.port));
  MySQLPtr m(mysql_init(nullptr));
  if (!m) return errors::Error::Of(errors::Kind::kDatabase, "cannot allocate a connection");
  auto limit = timeout ? std::min(*timeout, settings.connectTimeout) : settings.connectTimeout;
  unsigned connectTimeout = static_cast<unsigned>(std::max<int64_t>(1, limit.count()));
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  // A silent reconnect would lose an open transaction: a lost connection is
  // reported and the connection closed instead.
  my_bool reconnect = 0;
  // The tool never loads client files; left on, any server (or anyone in
  // the path) could ask for a file of this process's choosing.
  unsigned localInfile = 0;
  // Use TLS whenever the server offers it, so that the password (a full
  // caching_sha2_password exchange) and the data are not sent in the clear;
  // a server without TLS is still reached unencrypted (this client
  // library's "enforce" insists on TLS only when certificates are
  // verified). The certificate is not verified: the configuration names no CA.
  my_bool preferTLS = 1;
  mysql_optionsv(m.get(), MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
  mysql_optionsv(m.get(), MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(m.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_optionsv(m.get(), MYSQL_OPT_RECONNECT, &reconnect);
  mysql_optionsv(m.get(), MYSQL_OPT_LOCAL_INFILE, &localInfile);
  mysql_optionsv(m.get(), MYSQL_OPT_SSL_ENFORCE, &preferTLS);
  const char* db = settings.database.empty() ? nullptr : settings.database.c_str();
  if (mysql_real_connect(m.get(), settings.host.c_str(), settings.user.c_str(),
                         settings.password.c_str(), db, static_cast<unsigned>(settings.port),
                         nullptr, CLIENT_MULTI_STATEMENTS) == nullptr) {
    return errors::Error::Of(errors::Kind::kDatabase, mysql_error(m.get()),
                             static_cast<int>(mysql_errno(m.get())));
  }
  ConnPtr c(std::make_unique<Connection>().release());
  c->handle = std::move(m);
  c->created = std::chrono::steady_clock::now();
  if (auto prepared = prepareClusterSession(*c); !prepared) return prepared.error();
  return c;
}

bool State::expiredLocked(const Connection& c) const {
  return maxLifetime > std::chrono::nanoseconds::zero() &&
         std::chrono::steady_clock::now() - c.created >= maxLifetime;
}

int64_t State::idleLimitLocked() const {
  int64_t limit = std::max<int64_t>(0, maxIdle);
  if (maxOpen > 0) limit = std::min(limit, maxOpen);
  return limit;
}

namespace {
std::string describeWait(std::chrono::milliseconds wait) {
  if (wait.count() % 1000 == 0) return fmt::format("{}s", wait.count() / 1000);
  return fmt::format("{}ms", wait.count());
}
}  // namespace

errors::Result<ConnPtr> State::acquire(std::optional<std::chrono::seconds> timeout) {
  std::unique_lock lock(mu);
  const auto deadline = std::chrono::steady_clock::now() + poolWait;
  for (;;) {
    if (!idle.empty()) {
      ConnPtr c = std::move(idle.back());
      idle.pop_back();
      if (!expiredLocked(*c)) return c;
      --open;
      lock.unlock();
      c.reset();
      lock.lock();
      continue;
    }
    if (maxOpen <= 0 || open < maxOpen) break;
    if (returned.wait_until(lock, deadline) == std::cv_status::timeout && idle.empty() &&
        maxOpen > 0 && open >= maxOpen) {
      return errors::Error::Of(
          errors::Kind::kDatabase,
          fmt::format("no free connection within {}: all {} connections the pool may open "
                      "are in use",
                      describeWait(poolWait), maxOpen));
    }
  }
  ++open;  // counted while connecting, so the open limit holds
  lock.unlock();
  auto c = connect(timeout);
  if (!c) {
    lock.lock();
    --open;
    returned.notify_one();
  }
  return c;
}

void State::release(ConnPtr c) {
  if (!c) return;
  std::unique_lock lock(mu);
  if (c->broken || expiredLocked(*c) || static_cast<int64_t>(idle.size()) >= idleLimitLocked()) {
    --open;
    returned.notify_one();
    lock.unlock();
    c.reset();
    return;
  }
  idle.push_back(std::move(c));
  returned.notify_one();
}

void State::trimIdle() {
  std::vector<ConnPtr> closing;
  {
    std::lock_guard lock(mu);
    std::vector<ConnPtr> kept;
    for (auto& c : idle) {
      if (!expiredLocked(*c) && static_cast<int64_t>(kept.size()) < idleLimitLocked())
        kept.push_back(std::move(c));
      else
        closing.push_back(std::move(c));
    }
    idle = std::move(kept);
    open -= static_cast<int64_t>(closing.size());
    if (!closing.empty()) returned.notify_all();
  }
  // Closing talks to the server; do it outside the lock.
  closing.clear();
}

}  // namespace internal

void setPoolWait(DB& db, std::chrono::milliseconds wait) {
  auto& state = internal::Access::state(db);
  std::lock_guard lock(state.mu);
  state.poolWait = wait;
}

namespace testing {
void FailStatement(DB& db, uint64_t n) {
  auto& state = internal::Access::state(db);
  std::lock_guard lock(state.mu);
  state.failAt = n == 0 ? 0 : state.statements + n;
}
}  // namespace testing

void DB::SetMaxIdleConnections(int64_t n) {
  {
    std::lock_guard lock(state_->mu);
    state_->maxIdle = n;
    if (state_->maxOpen > 0 && n > state_->maxOpen) state_->maxIdle = state_->maxOpen;
  }
  state_->trimIdle();
}

void DB::SetMaxOpenConnections(int64_t n) {
  {
    std::lock_guard lock(state_->mu);
    state_->maxOpen = n;
    if (n > 0 && state_->maxIdle > n) state_->maxIdle = n;
    state_->returned.notify_all();
  }
  state_->trimIdle();
}

void DB::SetConnectionMaxLifetime(std::chrono::nanoseconds d) {
  {
    std::lock_guard lock(state_->mu);
    state_->maxLifetime = d;
  }
  state_->trimIdle();
}

Stats DB::GetStats() const {
  std::lock_guard lock(state_->mu);
  Stats s;
  s.Statements = state_->statements;
  s.Prepares = state_->prepares;
  s.OpenConnections = static_cast<int>(state_->open);
  s.Idle = static_cast<int>(state_->idle.size());
  s.InUse = s.OpenConnections - s.Idle;
  return s;
}

}  // namespace database
