// The connection pool: making connections, handing them out, keeping the
// idle ones within the limits.

#include <errmsg.h>
#include <fmt/format.h>
#include <mysql.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/database/database_internal.h"
#include "internal/database/database_testing.h"

namespace database {
namespace internal {

void ConnDeleter::operator()(Connection* c) const { std::default_delete<Connection>()(c); }

namespace {

// A socket closed when it goes out of scope.
struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// Waits until fd is ready for events or deadline passes.
errors::Result<> waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return errors::Error::New("timed out");
    pollfd p{};
    p.fd = fd;
    p.events = events;
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return errors::Error::New(errors::FromErrno(errno).Text());
    if (ready > 0) return {};
  }
}

// The server's greeting up to its capability flags: the protocol version,
// the server version (NUL-terminated), the connection id, eight bytes of
// scramble and a filler byte come first.
constexpr uint16_t kCapabilityTLS = 0x0800;  // CLIENT_SSL

}  // namespace

int setOptionOf(MYSQL* m, mysql_option option, const void* value) {
  return mysql_optionsv(m, option, value);
}

errors::Result<std::optional<bool>> offersTLS(const std::string& host, int64_t port,
                                              std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A silent server: reported as the client library reports it, without
  // waiting for it a second time.
  auto silent = [] {
    return errors::Error::Of(errors::Kind::kDatabase,
                             fmt::format("Lost connection to server at 'handshake: reading initial "
                                         "communication packet', system error: {}",
                                         ETIMEDOUT),
                             CR_SERVER_LOST);
  };
  const std::optional<bool> unknown;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) return unknown;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    Socket s{::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol)};
    if (s.fd < 0) continue;
    if (::connect(s.fd, a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) continue;
      if (!waitFor(s.fd, POLLOUT, deadline)) return silent();
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) continue;
    }
    // The greeting packet: a 4-byte header, then the payload.
    std::string packet;
    size_t want = 4;
    while (packet.size() < want) {
      if (!waitFor(s.fd, POLLIN, deadline)) return silent();
      char buf[512];
      ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return unknown;
      packet.append(buf, static_cast<size_t>(n));
      if (packet.size() >= 4 && want == 4) {
        auto length = static_cast<size_t>(static_cast<unsigned char>(packet[0])) |
                      static_cast<size_t>(static_cast<unsigned char>(packet[1])) << 8 |
                      static_cast<size_t>(static_cast<unsigned char>(packet[2])) << 16;
        want = 4 + std::min<size_t>(length, 1024);
      }
    }
    std::string_view payload(packet);
    payload.remove_prefix(4);
    // An error packet (too many connections, host blocked) or something
    // else: the client library's own attempt reports it, before any
    // password is sent.
    if (payload.empty() || static_cast<unsigned char>(payload[0]) != 10) return unknown;
    size_t versionEnd = payload.find('\0', 1);
    if (versionEnd == std::string_view::npos) return unknown;
    size_t flagsAt = versionEnd + 1 + 4 + 8 + 1;
    if (flagsAt + 2 > payload.size()) return unknown;
    auto flags = static_cast<uint16_t>(static_cast<unsigned char>(payload[flagsAt]) |
                                       static_cast<unsigned char>(payload[flagsAt + 1]) << 8);
    return std::optional<bool>((flags & kCapabilityTLS) != 0);
  }
  return unknown;
}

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
  // With a CA file configured, TLS is required and the server certificate
  // verified against it (the client library then refuses a server without
  // TLS). Without one, the certificate is not verified: MySQL servers
  // commonly run with a self-signed certificate. Stated either way rather
  // than left to the library's default, which may change.
  const bool verify = !settings.tlsCA.empty();
  my_bool verifyCert = verify ? 1 : 0;
  // With TLS the password travels encrypted. Without it, asking for TLS
  // anyway would make the client library take the connection for secure
  // and send the password in clear to a caching_sha2_password server; so
  // TLS is asked for only when the server offers it (or verification
  // demands it), and otherwise the password goes RSA-encrypted with the
  // server's public key. When the greeting could not be read, the client
  // library's own attempt fails and says why; it is made without TLS, so
  // that a server reached after all still gets no password in clear.
  std::optional<bool> tls;
  if (!verify) {
    auto offered = offersTLS(settings.host, settings.port, limit);
    if (!offered) return offered.error();
    tls = *offered;
  }
  my_bool useTLS = verify || tls.value_or(false) ? 1 : 0;
  unsigned readTimeout = static_cast<unsigned>(settings.readTimeout.count());
  unsigned writeTimeout = static_cast<unsigned>(settings.writeTimeout.count());
  // The server ends a session whose client has stopped talking after
  // wait_timeout (8 hours by default), and with it the session's
  // transaction and locks, the seeding lock included.
  std::string initCommand = fmt::format("SET SESSION sql_mode = '{}'", kSessionSQLMode);
  if (settings.waitTimeout.count() > 0)
    initCommand += fmt::format(", SESSION wait_timeout = {}", settings.waitTimeout.count());
  struct Option {
    mysql_option option;
    const void* value;
    const char* name;
  };
  const Option options[] = {
      {MARIADB_OPT_RESTRICTED_AUTH, kAuthPlugins, "authentication plugins"},
      {MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout, "connect timeout"},
      {MYSQL_OPT_PROTOCOL, &protocol, "TCP protocol"},
      {MYSQL_SET_CHARSET_NAME, "utf8mb4", "character set utf8mb4"},
      {MYSQL_OPT_RECONNECT, &reconnect, "no reconnect"},
      {MYSQL_OPT_LOCAL_INFILE, &localInfile, "no local files"},
      {MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verifyCert, "TLS certificate verification"},
      {MYSQL_OPT_SSL_ENFORCE, &useTLS, "TLS"},
      {MYSQL_OPT_SSL_CA, verify ? settings.tlsCA.c_str() : nullptr, "TLS certificate authorities"},
      {MYSQL_INIT_COMMAND, initCommand.c_str(), "session sql_mode and wait_timeout"},
      {MYSQL_OPT_READ_TIMEOUT, &readTimeout, "read timeout"},
      {MYSQL_OPT_WRITE_TIMEOUT, &writeTimeout, "write timeout"},
  };
  for (const auto& o : options) {
    // Zero leaves the library's default: no timeout.
    if ((o.option == MYSQL_OPT_READ_TIMEOUT && readTimeout == 0) ||
        (o.option == MYSQL_OPT_WRITE_TIMEOUT && writeTimeout == 0))
      continue;
    if (settings.setOption(m.get(), o.option, o.value) != 0)
      return errors::Error::Of(errors::Kind::kDatabase,
                               fmt::format("client library refused the option {}", o.name));
  }
  const char* db = settings.database.empty() ? nullptr : settings.database.c_str();
  if (mysql_real_connect(m.get(), settings.host.c_str(), settings.user.c_str(),
                         settings.password.c_str(), db, static_cast<unsigned>(settings.port),
                         nullptr, CLIENT_MULTI_STATEMENTS) == nullptr) {
    unsigned number = mysql_errno(m.get());
    std::string message = mysql_error(m.get());
    // Without TLS a caching_sha2_password or sha256_password account needs
    // the server's RSA public key; the password is never sent in clear.
    if (!useTLS && number == CR_AUTH_PLUGIN_ERR)
      message +=
          "; the server offers no TLS, so the password can only be sent encrypted with "
          "the server's RSA public key: enable TLS on the server or let it provide its key";
    return errors::Error::Of(errors::Kind::kDatabase, message, static_cast<int>(number));
  }
  ConnPtr c(std::make_unique<Connection>().release());
  c->handle = std::move(m);
  c->created = std::chrono::steady_clock::now();
  c->returned = c->created;
  if (auto prepared = prepareClusterSession(*c); !prepared) return prepared.error();
  return c;
}

bool State::expiredLocked(const Connection& c) const {
  const auto now = std::chrono::steady_clock::now();
  // A second short of the server's limit, so that the server never closes
  // a connection the pool is about to hand out.
  const auto idleLimit = settings.waitTimeout - std::chrono::seconds(1);
  return (maxLifetime > std::chrono::nanoseconds::zero() && now - c.created >= maxLifetime) ||
         (settings.waitTimeout.count() > 0 && now - c.returned >= idleLimit);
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
  c->returned = std::chrono::steady_clock::now();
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
void FailStatement(DB& db, uint64_t n, int number) {
  auto& state = internal::Access::state(db);
  std::lock_guard lock(state.mu);
  state.failAt = n == 0 ? 0 : state.statements + n;
  state.failNumber = number;
}

void OnStatement(DB& db, std::string sql, std::function<Answer()> hook) {
  auto& state = internal::Access::state(db);
  std::lock_guard lock(state.mu);
  state.hookSQL = std::move(sql);
  state.hook = std::move(hook);
}
}  // namespace testing

void DB::SetRowsPerStatement(int64_t n) {
  std::lock_guard lock(state_->mu);
  state_->rowsPerStatement = n > 0 ? static_cast<size_t>(n) : kRowsPerStatement;
}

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
  s.OpenConnections = static_cast<int>(state_->open);
  s.Idle = static_cast<int>(state_->idle.size());
  s.InUse = s.OpenConnections - s.Idle;
  return s;
}

}  // namespace database
