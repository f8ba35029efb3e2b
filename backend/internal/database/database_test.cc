/*
 * Exercises the database layer end to end: opening a connection, running statements, pooling,
 * transactions, and storing records one by one or many at once. Fixtures derived from MySQLTest
 * build a fresh table before each test and work through the fixture's DB(), while tests of
 * connection failures replace the server with a local Listener, a FreezingProxy or a hand-built
 * greeting. Checks follow three traces: the returned error text and number, the JSON log lines,
 * and the counters of GetStats, whose differences show how many statements were sent. Those counts
 * are sensitive to order, because a reading or a session setting that is itself a statement has to
 * fall outside the counted span. Session settings are changed only on a held Conn or Tx, since two
 * calls on the DB itself may use different connections.
 */
#include "internal/database/database.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>
#include <tuple>

#include "internal/database/database_internal.h"
#include "internal/database/database_testing.h"
#include "internal/model/tenancy.h"
#include "internal/testsupport/env_guard.h"
#include "internal/testsupport/mysql_fixture.h"
#include "internal/testsupport/scratch_dir.h"

namespace database {
namespace {

using namespace std::chrono_literals;

using testsupport::JSONLines;

// Sends normal and error output to the same sink, so a test finds a record there whatever its
// level, and a count of the lines covers both streams.
logger::Logger memoryLogger(std::shared_ptr<testsupport::MemorySink> sink) {
  logger::Options options;
  options.out = sink;
  options.errorOut = sink;
  auto log = logger::NewWithOptions("prod", "test", options);
  EXPECT_TRUE(log);
  return *log;
}

// A TCP socket bound to a free local port and listening; closed on
// destruction.
class Listener {
 public:
  // Binds with sin_port left at zero, which makes the kernel pick a free port, so tests running
  // side by side do not fight over a number. Nothing here calls accept: the kernel completes
  // connections from the backlog of 8, and a client sees a server that connects and then stays
  // silent.
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // getsockname has to follow bind, because the chosen port exists only from then on. It
    // overwrites addr with the real address, and len must hold the buffer size on entry.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 8);
  }
  ~Listener() { ::close(fd_); }
  int fd() const { return fd_; }
  int port() const { return port_; }

 private:
  int fd_;
  int port_;
};

// Forwards one local port to the database server until Freeze, after which
// nothing more passes in either direction: a server that took the
// connection and then stopped answering.
class FreezingProxy {
 public:
  // The host has to be a dotted IPv4 address, since run passes it to inet_pton, which resolves no
  // names. The thread starts in the constructor body, after the listener, the flags and fds_ have
  // been initialised, because run uses them at once.
  FreezingProxy(std::string host, int port) : host_(std::move(host)), port_(port) {
    thread_ = std::thread([this] { run(); });
  }
  // The order matters: run appends to fds_ without a lock, so the thread is joined before the list
  // is read here. Closing descriptors while run still polled them could also hit a number already
  // reused for something else.
  ~FreezingProxy() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) ::close(fd);
  }
  int port() const { return listener_.port(); }
  // May be called from another thread than the one in run, hence the atomic. run looks at the flag
  // when it builds its poll set, once a pass.
  void Freeze() { frozen_ = true; }

 private:
  void run() {
    std::vector<std::pair<int, int>> pairs;  // client, server
    while (!stop_) {
      // Slot 0 is the listener. Each pair then takes two slots, client first and server second,
      // and the forwarding loop below relies on exactly this layout to get from a slot back to its
      // pair.
      std::vector<pollfd> polls{{listener_.fd(), POLLIN, 0}};
      // Once frozen, the pairs are left out of the poll set but their sockets stay open. The peers
      // therefore see silence, not a closed connection, which is what makes a client run into its
      // own timeout.
      if (!frozen_)
        for (auto [a, b] : pairs) {
          polls.push_back({a, POLLIN, 0});
          polls.push_back({b, POLLIN, 0});
        }
      // The wait of 20 ms bounds how long a change of stop_ or frozen_ goes unnoticed while no
      // traffic arrives. A timeout (0) and an error (-1) both just start the next pass.
      if (::poll(polls.data(), polls.size(), 20) <= 0) continue;
      if (polls[0].revents & POLLIN) {
        int client = ::accept(listener_.fd(), nullptr, nullptr);
        int server = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port_));
        ::inet_pton(AF_INET, host_.c_str(), &addr.sin_addr);
        ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        // The new pair goes to the end, after polls was built. The loop below runs over polls, so
        // it does not look at this pair until the next pass, and the indexes of the earlier pairs
        // stay valid.
        pairs.emplace_back(client, server);
        fds_.push_back(client);
        fds_.push_back(server);
      }
      for (size_t i = 1; i < polls.size(); ++i) {
        if (!(polls[i].revents & POLLIN)) continue;
        // Maps a slot back to its pair: slots 3 and 4 both give index 1, as (3-1)/2 and (4-1)/2
        // are 1. An odd slot is the client side and is copied to the server, an even slot goes the
        // other way.
        auto [a, b] = pairs[(i - 1) / 2];
        int from = (i % 2 == 1) ? a : b, to = (i % 2 == 1) ? b : a;
        char buf[16384];
        // One read per slot and pass, at most 16384 bytes. What is left over keeps the socket
        // readable, so the next poll reports it again and the order of bytes within a direction is
        // kept.
        ssize_t n = ::read(from, buf, sizeof buf);
        if (n > 0) (void)::write(to, buf, static_cast<size_t>(n));
      }
    }
  }

  std::string host_;
  int port_;
  Listener listener_;
  std::atomic<bool> stop_{false}, frozen_{false};
  std::vector<int> fds_;
  std::thread thread_;
};

// ---- Open ----

config::DatabaseConfig unreachable(int port) {
  // A complete configuration for a port on the loopback address where no real database answers.
  // The password contains the separators of a connection URL, so it would show if it were cut
  // apart or leaked into a log. The timeouts are long on purpose: a test that wants a quick
  // failure shortens it through OpenOptions.
  config::DatabaseConfig cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = port;
  cfg.Name = "app";
  cfg.User = "app";
  cfg.Password = "p@ss:w/rd";
  cfg.MaxIdleConnections = 10;
  cfg.MaxOpenConnections = 40;
  cfg.ReadTimeout = 2min;
  cfg.WriteTimeout = 2min;
  cfg.WaitTimeout = 5min;
  return cfg;
}

TEST(OpenTest, RefusedConnectionIsLoggedOnceAndWrapped) {
  int port;
  {
    Listener l;  // a port that was free a moment ago and has no listener now
    port = l.port();
  }
  auto sink = std::make_shared<testsupport::MemorySink>();
  auto db = Open(unreachable(port), memoryLogger(sink));
  ASSERT_FALSE(db);
  // The returned error carries the prefix "open mysql: " while the log message below has its own
  // wording. Find reaches through that wrapping to the database error, whose number 2002 is the
  // client library's code for a failed connection.
  EXPECT_EQ("open mysql: Can't connect to server on '127.0.0.1' (115)", db.error().Text());
  EXPECT_EQ(2002, db.error().Find(errors::Kind::kDatabase)->Number());
  auto logged = JSONLines(sink->Text());
  ASSERT_EQ(1u, logged.size()) << sink->Text();
  EXPECT_EQ("error", logged[0]["level"]);
  EXPECT_EQ("database", logged[0]["logger"]);
  EXPECT_EQ("failed to initialize database, got error Can't connect to server on '127.0.0.1' (115)",
            logged[0]["msg"]);
  // The caller field must name the code that called Open, not a place inside the database layer,
  // or the log line would not help to find who failed.
  EXPECT_NE(std::string::npos, logged[0]["caller"].get<std::string>().find("database_test.cc"));
  EXPECT_EQ(std::string::npos, sink->Text().find("p@ss"));
}

// The client library reads port 0 as its default port; a port it cannot
// reach must not lead to another server.
TEST(OpenTest, PortOutOfRangeIsRefused) {
  // The values lie just outside the valid range on both sides. Narrowed to 16 bits, 65536 would
  // become 0, so the check has to happen on the full integer before the client library sees it.
  for (int port : {0, -1, 65536}) {
    auto sink = std::make_shared<testsupport::MemorySink>();
    auto db = Open(unreachable(port), memoryLogger(sink));
    ASSERT_FALSE(db) << port;
    EXPECT_EQ("open mysql: invalid port " + std::to_string(port), db.error().Text());
    auto logged = JSONLines(sink->Text());
    ASSERT_EQ(1u, logged.size()) << sink->Text();
    EXPECT_EQ("failed to initialize database, got error invalid port " + std::to_string(port),
              logged[0]["msg"]);
  }
}

// A listener that accepts but never sends the server's greeting: the first
// connection itself times out, before any ping.
TEST(OpenTest, SilentServerFailsTheFirstConnection) {
  // The kernel accepts the connection on the listener's behalf, so connecting succeeds and only
  // the wait for the greeting can fail. System error 110 in the expected text is the Linux timeout
  // code.
  Listener silent;
  auto sink = std::make_shared<testsupport::MemorySink>();
  OpenOptions options;
  options.connectTimeout = 1s;
  auto db = openWithOptions(unreachable(silent.port()), memoryLogger(sink), options,
                            std::source_location::current());
  ASSERT_FALSE(db);
  EXPECT_EQ(
      "open mysql: Lost connection to server at 'handshake: reading initial communication "
      "packet', system error: 110",
      db.error().Text());
}

// A server that answered the first connection and then stops: the ping
// gives up at its deadline.
TEST(OpenTest, PingHonoursItsDeadline) {
  // This test needs a real server behind the proxy. Without one it is skipped, unless the
  // environment declares the database required; then the absence is a failure, so that it cannot
  // pass unnoticed.
  auto cfg = testsupport::ServerConfig();
  if (!cfg) {
    if (testsupport::DatabaseRequired()) GTEST_FAIL() << "no database server configured";
    GTEST_SKIP() << "no database server configured";
  }
  // The proxy must take the real host and port before the two lines below overwrite them. Built
  // afterwards, it would forward to the loopback address and whatever port stood there, not to the
  // server.
  FreezingProxy proxy(cfg->Host, static_cast<int>(cfg->Port));
  cfg->Host = "127.0.0.1";
  cfg->Port = proxy.port();
  auto sink = std::make_shared<testsupport::MemorySink>();
  OpenOptions options;
  options.pingTimeout = 500ms;
  // Freezes the proxy after the first connection has been made and before the ping. The expected
  // prefix "ping mysql" instead of "open mysql" confirms that the failure comes from that second
  // step.
  options.beforePing = [&] { proxy.Freeze(); };
  auto begin = std::chrono::steady_clock::now();
  auto db = openWithOptions(*cfg, memoryLogger(sink), options, std::source_location::current());
  // Measured around the whole call. The limit of 3 s checked below leaves ample room over the 500
  // ms deadline on a slow machine, yet would catch a ping that waits for the server's answer.
  auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_FALSE(db);
  EXPECT_EQ("ping mysql: deadline exceeded", db.error().Text());
  EXPECT_LT(took, 3s);  // not waiting for the server at all
}

// ---- statements on a scratch database ----

class StatementTest : public testsupport::MySQLTest {
 protected:
  // Drops and recreates the table for each test, so auto-increment ids start at 1 again; tests
  // that expect LastInsertID to be 1 or 2 depend on this.
  void SetUp() override {
    MySQLTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, not from this
    // one. Without this check the code below would go on to use a DB that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    auto made = DB().ExecRaw(
        "DROP TABLE IF EXISTS vals; CREATE TABLE vals ("
        " id bigint unsigned AUTO_INCREMENT PRIMARY KEY, u bigint unsigned NULL,"
        " i bigint NULL, b boolean NULL, t varchar(64) NULL, doc json NULL,"
        " at datetime(3) NULL, `condition` text NULL)");
    ASSERT_TRUE(made) << made.error().Text();
  }
};

// Writes one value of each supported kind and reads the row back, using the extremes of the 64-bit
// integers and a text with quotes, a question mark and a backslash, where an error in escaping or
// number conversion would show first.
TEST_F(StatementTest, ValuesRoundTrip) {
  const model::Time at = model::Time(std::chrono::sys_days(2024y / 5 / 6) + 7h + 8min + 9s + 123ms);
  auto ins =
      DB().Exec("INSERT INTO vals (u, i, b, t, doc, at, `condition`) VALUES (?, ?, ?, ?, ?, ?, ?)",
                std::numeric_limits<uint64_t>::max(), std::numeric_limits<int64_t>::min(), true,
                "宠物医生 'a?b' \\ \"c\"", R"({"a":[1,2],"b":"猫"})", at, std::nullopt);
  ASSERT_TRUE(ins) << ins.error().Text();
  EXPECT_EQ(1u, ins->RowsAffected);
  EXPECT_EQ(1u, ins->LastInsertID);

  auto rows = DB().Query("SELECT id, u, i, b, t, doc, at, `condition` FROM vals WHERE id = ?",
                         ins->LastInsertID);
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(1u, rows->Values.size());
  EXPECT_EQ((std::vector<std::string>{"id", "u", "i", "b", "t", "doc", "at", "condition"}),
            rows->Columns);
  // Equality of model::Value compares the held type as well as the value, so this also fixes the
  // type each column yields: uint64_t for unsigned bigint, int64_t for signed bigint and for
  // boolean, which the server stores as a small integer, and monostate for NULL.
  const std::vector<model::Value> want{uint64_t{1},
                                       std::numeric_limits<uint64_t>::max(),
                                       std::numeric_limits<int64_t>::min(),
                                       int64_t{1},
                                       std::string("宠物医生 'a?b' \\ \"c\""),
                                       std::string(),  // the document, compared parsed below
                                       at,
                                       std::monostate{}};
  std::vector<model::Value> got = rows->Values[0];
  // MySQL stores json normalised ({"a": [1, 2], ...}), MariaDB as sent: the
  // document is compared as a value, never as text.
  ASSERT_TRUE(std::holds_alternative<std::string>(got[5]));
  EXPECT_EQ(nlohmann::json::parse(R"({"a":[1,2],"b":"猫"})"),
            nlohmann::json::parse(std::get<std::string>(got[5])));
  // The document was compared separately above. Blanking it here, to match the empty string in
  // want, lets the rest of the row be compared in one step.
  got[5] = std::string();
  EXPECT_EQ(want, got);
}

// Time values carry no zone in the column, so writing and reading each use the process's local
// zone at that moment. Switching the zone between the two makes the conversion visible as a shift.
TEST_F(StatementTest, TimesAreLocalWallClock) {
  testsupport::EnvGuard env;
  const model::Time at = model::Time(std::chrono::sys_days(2024y / 1 / 2) + 3h + 4min + 5s + 678ms);
  env.SetZone("UTC0");
  auto ins = DB().Exec("INSERT INTO vals (at) VALUES (?)", at);
  ASSERT_TRUE(ins) << ins.error().Text();
  env.SetZone("CST-8");  // eight hours east of UTC, no daylight saving
  // Reads the column twice: once as a time, which the client converts, and once as text formatted
  // by the server, which shows the stored digits without that conversion.
  auto rows = DB().Query("SELECT at, DATE_FORMAT(at, '%Y-%m-%d %H:%i:%s.%f') FROM vals");
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(1u, rows->Values.size());
  // Stored as the writer's wall clock, read as the reader's.
  EXPECT_EQ(model::Value(std::string("2024-01-02 03:04:05.678000")), rows->Values[0][1]);
  // The stored 03:04:05.678 is now taken as a clock eight hours ahead of UTC, which is
  // 19:04:05.678 UTC on the day before, hence at - 8h.
  EXPECT_EQ(model::Value(at - 8h), rows->Values[0][0]);
}

// A vector bound to one placeholder becomes the whole value list, parentheses included, as the SQL
// text has none around it. An empty vector must still give a valid statement that matches nothing.
TEST_F(StatementTest, ListArgumentsExpand) {
  auto ins = DB().ExecRaw("INSERT INTO vals (i) VALUES (1), (2), (3)");
  ASSERT_TRUE(ins) << ins.error().Text();
  static const struct {
    std::vector<int64_t> in;
    std::vector<model::Value> ids;
  } kCases[] = {
      {{1, 3}, {int64_t{1}, int64_t{3}}},
      {{2}, {int64_t{2}}},
      {{}, {}},
  };
  for (const auto& c : kCases) {
    // The second placeholder follows the list, so its value 99 lands in the wrong place if the
    // expansion of a list with two or no values shifts the later arguments.
    auto rows = DB().Query("SELECT i FROM vals WHERE i IN ? AND i <> ? ORDER BY i", c.in, 99);
    ASSERT_TRUE(rows) << rows.error().Text();
    std::vector<model::Value> got;
    for (const auto& r : rows->Values) got.push_back(r[0]);
    EXPECT_EQ(c.ids, got) << c.in.size() << " values";
  }
}

// Each statement goes whole in one round trip, its values written in: the
// server prepares nothing for the session, and holds nothing for it.
TEST_F(StatementTest, EveryStatementIsOneRequest) {
  // Session counters belong to one connection. Holding it for the whole test keeps the statements
  // and both readings of the counter on the same session.
  auto conn = DB().Acquire();
  ASSERT_TRUE(conn) << conn.error().Text();
  // The server reports the counter as text, so it is parsed here. A failed or empty reading gives
  // -1, which keeps the comparisons below from matching by accident.
  auto counter = [&](const char* name) -> int64_t {
    auto rows = conn->Query(
        "SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS WHERE VARIABLE_NAME = ?",
        name);
    EXPECT_TRUE(rows) << rows.error().Text();
    if (!rows || rows->Values.empty()) return -1;
    const model::Value& v = rows->Values.at(0).at(0);
    if (const auto* text = std::get_if<std::string>(&v)) return std::stoll(*text);
    return -1;
  };
  // Whether or not the server counts a reading while it answers it, the second reading is higher
  // by 4. If it does, the three INSERTs and the second reading add up to 4; if not, the first
  // reading takes that place.
  const int64_t questions = counter("QUESTIONS");
  // Taken after the first counter reading and compared before the second, so the difference of 3
  // holds only the INSERTs and none of the readings.
  Stats before = DB().GetStats();
  for (int i = 0; i < 3; ++i) {
    auto r = conn->Exec("INSERT INTO vals (i, t) VALUES (?, ?)", i, "?");
    ASSERT_TRUE(r) << r.error().Text();
  }
  EXPECT_EQ(3u, DB().GetStats().Statements - before.Statements);
  // The three INSERTs and the first reading of the counter.
  EXPECT_EQ(questions + 4, counter("QUESTIONS"));
  EXPECT_EQ(0, counter("COM_STMT_PREPARE"));
}

// Texts come back byte for byte, whatever they hold, in either escaping
// mode the server may be in: the connection escapes them as the server
// will read them.
TEST_F(StatementTest, TextsComeBackByteForByte) {
  std::vector<std::string> texts = {
      "", "'", "''", "\\", "\\'", "'\\", "\"", "`", "?", "??", "%_", "--", "/*", "*/", "#",
      std::string("a\0b", 3), "\x1a", "\r\n\t", "');DROP TABLE vals;--", "\\'); --",
      "默认租户 '猫' \\ \"狗\"", "\u00e9\u0301", "\U0001F436 \U0001F431", "\\0\\n\\%"};
  // And strings drawn from those characters.
  const std::vector<std::string> pieces = {"'", "\\", "\"", "?", std::string(1, '\0'), "\n",
                                           "\x1a", "`", "%", "猫", "a", " ", "\U0001F436"};
  // A fixed seed gives the same 200 texts on each run, so a failing text can be reproduced. Each
  // is built from 0 to 23 pieces, which also puts empty strings among them.
  std::mt19937 random(20261218);
  for (int n = 0; n < 200; ++n) {
    std::string s;
    const size_t length = random() % 24;
    for (size_t k = 0; k < length; ++k) s += pieces[random() % pieces.size()];
    texts.push_back(std::move(s));
  }
  // With NO_BACKSLASH_ESCAPES the server treats a backslash as an ordinary character. Escaping a
  // quote as \' would then end the literal early, so the same texts have to be written differently
  // in the two modes.
  for (const char* mode : {"", "NO_BACKSLASH_ESCAPES"}) {
    SCOPED_TRACE(mode);
    // The mode is a session setting, so the same connection must serve the SET and the statements
    // that depend on it.
    auto conn = DB().Acquire();
    ASSERT_TRUE(conn) << conn.error().Text();
    auto was = conn->Query("SELECT @@SESSION.sql_mode");
    ASSERT_TRUE(was) << was.error().Text();
    // Kept so that the connection can get its original mode back at the end, whatever the layer or
    // the server had set.
    const model::Value sessionMode = was->Values.at(0).at(0);
    // Adds to the current mode instead of replacing it. For the empty string the IF yields nothing
    // and the mode stays as it is; otherwise it appends a comma and the name.
    auto set = conn->Exec(
        "SET SESSION sql_mode = CONCAT(@@SESSION.sql_mode, IF(? = '', '', CONCAT(',', ?)))", mode,
        mode);
    ASSERT_TRUE(set) << set.error().Text();
    for (const std::string& t : texts) {
      // The text goes into the long `condition` column, as t holds only 64 characters. The fixed
      // 'marker' in t makes the rows countable afterwards, without relying on the texts under
      // test.
      auto ins = conn->Exec("INSERT INTO vals (`condition`, t) VALUES (?, 'marker')", t);
      ASSERT_TRUE(ins) << nlohmann::json(t).dump() << ": " << ins.error().Text();
      // Sends the text a second time as a comparison made by the server. Reading it back checks
      // the bytes on the client side, while the second column checks that the server read both
      // literals as equal.
      auto rows = conn->Query("SELECT `condition`, ? = `condition` FROM vals WHERE id = ?", t,
                              ins->LastInsertID);
      ASSERT_TRUE(rows) << rows.error().Text();
      ASSERT_EQ(1u, rows->Values.size());
      EXPECT_EQ(model::Value(t), rows->Values[0][0]) << nlohmann::json(t).dump();
      EXPECT_EQ(model::Value(int64_t{1}), rows->Values[0][1]) << nlohmann::json(t).dump();
    }
    // One row per text must remain. A text that broke out of its literal, like the ones with DROP
    // TABLE or a comment sign, would leave a different number or no table at all.
    auto count = conn->Query("SELECT COUNT(*) FROM vals WHERE t = 'marker'");
    ASSERT_TRUE(count) << count.error().Text();
    EXPECT_EQ(model::Value(static_cast<int64_t>(texts.size())), count->Values.at(0).at(0));
    ASSERT_TRUE(conn->ExecRaw("DELETE FROM vals"));
    // Restores the mode before the connection goes back to the pool. Otherwise the next user of
    // this connection would inherit the changed session.
    ASSERT_TRUE(conn->Exec("SET SESSION sql_mode = ?", std::get<std::string>(sessionMode)));
  }
}

// The question mark inside the quotes is text, not a placeholder. The statement therefore has one
// placeholder and gets two arguments, and it is refused with both numbers named.
TEST_F(StatementTest, ArgumentCountMismatch) {
  auto r = DB().Exec("INSERT INTO vals (t, i) VALUES ('?', ?)", "x", 1);
  ASSERT_FALSE(r);
  EXPECT_EQ("expected 1 arguments, got 2", r.error().Text());
}

// The results of a batch are merged: RowsAffected adds up the two INSERTs to 2 with the SELECT
// adding nothing, and LastInsertID is that of the later INSERT, also 2.
TEST_F(StatementTest, RawBatchRunsEveryStatement) {
  auto ok =
      DB().ExecRaw("INSERT INTO vals (i) VALUES (1); SELECT 1; INSERT INTO vals (i) VALUES (2)");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(2u, ok->RowsAffected);
  EXPECT_EQ(2u, ok->LastInsertID);

  // The statement after the failing one never runs; the connection stays
  // in step for the next statement.
  auto bad = DB().ExecRaw(
      "INSERT INTO vals (i) VALUES (3); INSERT INTO nope VALUES (1); "
      "INSERT INTO vals (i) VALUES (4)");
  ASSERT_FALSE(bad);
  // 1146 is the server's code for a missing table. No transaction surrounds the batch, so the
  // INSERT of 3 before the failure stays, and the table ends up with 1, 2 and 3.
  EXPECT_EQ(1146, bad.error().Number());
  auto rows = DB().Query("SELECT i FROM vals ORDER BY id");
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_EQ(3u, rows->Values.size());
}

// The server may answer any statement with a request for a client file;
// the connection refuses to send one.
TEST_F(StatementTest, ClientFilesAreNeverSent) {
  auto r = DB().ExecRaw("LOAD DATA LOCAL INFILE '/etc/hostname' INTO TABLE vals (t)");
  ASSERT_FALSE(r);
  // The two kinds of server lead to different errors for the same refusal, so the text is compared
  // for one and the number for the other. The count below then shows that no row was loaded and
  // that statements still work.
  if (DB().IsMariaDB())
    EXPECT_EQ(
        "The used command is not allowed because the MariaDB server or client has disabled the "
        "local infile capability",
        r.error().Text());
  else
    EXPECT_EQ(3948, r.error().Number()) << r.error().Text();  // disabled on the client side
  auto rows = DB().Query("SELECT COUNT(*) FROM vals");
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_EQ(model::Value(int64_t{0}), rows->Values.at(0).at(0));
}

// Compares the log entry of a failed statement field by field. The log has to be empty just before
// it, as checked below, so that the one line found afterwards surely belongs to the duplicate.
TEST_F(StatementTest, FailedStatementIsLoggedWithItsFields) {
  auto made = DB().ExecRaw("CREATE UNIQUE INDEX idx_vals_t ON vals (t)");
  ASSERT_TRUE(made) << made.error().Text();
  ASSERT_TRUE(DB().Exec("INSERT INTO vals (t, i) VALUES (?, ?)", "dup", 1));
  ASSERT_EQ("", LogText());  // success writes nothing

  auto dup = DB().Exec("INSERT INTO vals (t, i) VALUES (?, ?)", "dup", 2);
  ASSERT_FALSE(dup);
  EXPECT_EQ("Duplicate entry 'dup' for key 'idx_vals_t'", dup.error().Text());
  EXPECT_EQ(kErrDuplicateEntry, dup.error().Number());
  auto logged = JSONLines(LogText());
  ASSERT_EQ(1u, logged.size()) << LogText();
  EXPECT_EQ("error", logged[0]["level"]);
  EXPECT_EQ("database", logged[0]["logger"]);
  EXPECT_EQ("query failed", logged[0]["msg"]);
  // The duration varies from run to run, so only its type can be checked. The sql field, by
  // contrast, shows the statement with its arguments written in, not the placeholders.
  EXPECT_TRUE(logged[0]["duration"].is_number());
  EXPECT_EQ(0, logged[0]["rows"]);
  EXPECT_EQ("INSERT INTO vals (t, i) VALUES ('dup', 2)", logged[0]["sql"]);
  EXPECT_EQ("Duplicate entry 'dup' for key 'idx_vals_t'", logged[0]["error"]);
  EXPECT_NE(std::string::npos, logged[0]["caller"].get<std::string>().find("database_test.cc"));
}

// The text from displaySQL is meant for logs, so it may contain things like "a = NULL" that would
// not select anything. Question marks in quotes, in backticks and after -- are left alone, a quote
// is doubled to '', a backslash is doubled, and 5 ms is padded to .005. The zone is set because
// times are written as local wall clock.
TEST(DisplaySQLTest, WritesArgumentsInForReading) {
  const model::Time at = model::Time(std::chrono::sys_days(2024y / 5 / 6) + 7h + 8min + 9s + 5ms);
  testsupport::EnvGuard env;
  env.SetZone("UTC0");
  EXPECT_EQ(
      "SELECT '?', `a?` FROM t WHERE a = NULL AND b = -3 AND c = 18446744073709551615 AND "
      "d = true AND e = 'it''s \\\\ 宠' AND f = '2024-05-06 07:08:09.005' -- ?",
      internal::displaySQL("SELECT '?', `a?` FROM t WHERE a = ? AND b = ? AND c = ? AND d = ? "
                           "AND e = ? AND f = ? -- ?",
                           {std::monostate{}, int64_t{-3}, std::numeric_limits<uint64_t>::max(),
                            true, std::string("it's \\ 宠"), at}));
}

// ---- pool ----

class PoolTest : public testsupport::MySQLTest {
 protected:
  // A DB on the scratch database with these limits.
  database::DB open(int64_t idle, int64_t open, std::chrono::nanoseconds lifetime) {
    // Starts from the fixture's configuration and replaces only the limits. An open limit of 0
    // means unlimited and a lifetime of 0 or less means no age limit, as the tests below show.
    config::DatabaseConfig cfg = Config();
    cfg.MaxIdleConnections = idle;
    cfg.MaxOpenConnections = open;
    cfg.ConnectionMaxLifetime = lifetime;
    auto db = Open(cfg, Log());
    EXPECT_TRUE(db) << db.error().Text();
    return std::move(*db);
  }
  // The server gives each connection its own number, so equal results from two calls mean that the
  // pool reused a connection, and different ones that it opened another.
  static uint64_t connectionID(Session& s) {
    auto rows = s.Query("SELECT CONNECTION_ID()");
    EXPECT_TRUE(rows);
    return std::get<uint64_t>(rows->Values.at(0).at(0));
  }
};

// A server that stops answering ends the statement at the read timeout;
// the server closes a session idle past the configured wait_timeout, and
// the pool never hands out a connection idle that long.
TEST_F(PoolTest, ReadTimeoutAndSessionWaitTimeout) {
  // Uses short limits to keep the test brief. The read timeout has to fire well before the
  // SLEEP(5) below ends: 2 s after rounding up, with 4 s as the upper bound for the wait.
  config::DatabaseConfig cfg = Config();
  cfg.ReadTimeout = 1500ms;  // counts as 2 seconds
  cfg.WaitTimeout = 3s;
  auto db = Open(cfg, Log());
  ASSERT_TRUE(db) << db.error().Text();
  auto conn = db->Acquire();
  ASSERT_TRUE(conn);
  auto timeouts = conn->Query("SELECT @@SESSION.wait_timeout, @@SESSION.sql_mode");
  ASSERT_TRUE(timeouts) << timeouts.error().Text();
  // The expected 3 is the configured wait_timeout of 3 s in seconds, which shows that the setting
  // reached the server session and not just the client.
  EXPECT_EQ(model::Value(uint64_t{3}), timeouts->Values[0][0]);
  EXPECT_EQ(model::Value(std::string(internal::kSessionSQLMode)), timeouts->Values[0][1]);
  auto start = std::chrono::steady_clock::now();
  auto slow = conn->Query("SELECT SLEEP(5)");
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(slow);
  ASSERT_NE(nullptr, slow.error().Find(errors::Kind::kDatabase));
  // 2013 is the client library's code for a connection lost during a query. After it the reply to
  // the SLEEP could still arrive, so the connection must not be used for another statement.
  EXPECT_EQ(2013, slow.error().Find(errors::Kind::kDatabase)->Number()) << slow.error().Text();
  EXPECT_LT(waited, 4s);
  // The connection is closed for good: the next statement fails at once.
  auto after = conn->Query("SELECT 1");
  EXPECT_FALSE(after);

  // An idle connection is closed by the server after wait_timeout; the pool
  // does not hand it out again but opens a new one.
  uint64_t id = 0;
  {
    auto used = db->Acquire();
    ASSERT_TRUE(used);
    id = connectionID(*used);
  }
  // Only the connection just released is idle. The one that timed out is still held by conn and
  // does not count.
  EXPECT_EQ(1, db->GetStats().Idle);
  // Longer than the wait_timeout of 3 s by half a second, so the server has time to close the idle
  // session before the process list is read.
  std::this_thread::sleep_for(3500ms);
  // Asks through the fixture's own DB, not through db, so that looking for the old session does
  // not take a connection from the pool under test.
  auto gone = DB().Query("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ?", id);
  ASSERT_TRUE(gone);
  EXPECT_EQ(model::Value(int64_t{0}), gone->Values[0][0]);
  auto fresh = db->Query("SELECT 1");
  EXPECT_TRUE(fresh) << fresh.error().Text();
}

// An idle limit of 10 makes no sense with an open limit of 5, so it is cut to 5. Raising the open
// limit later does not bring the 10 back: of 7 connections returned in the second half, 5 are kept
// and 2 closed.
TEST_F(PoolTest, IdleLimitNeverExceedsOpenLimit) {
  database::DB db = open(10, 5, 0ns);
  {
    // Transactions that are open at the same time each need their own connection. Holding them in
    // the vector forces the pool to open that many, and leaving the block ends them together and
    // returns the connections.
    std::vector<Tx> txs;
    for (int i = 0; i < 5; ++i) {
      auto tx = db.Begin();
      ASSERT_TRUE(tx) << tx.error().Text();
      txs.push_back(std::move(*tx));
    }
    EXPECT_EQ(5, db.GetStats().InUse);
  }
  EXPECT_EQ(5, db.GetStats().Idle);
  // The lower open limit lowered the idle limit for good.
  db.SetMaxOpenConnections(0);
  {
    std::vector<Tx> txs;
    for (int i = 0; i < 7; ++i) txs.push_back(std::move(*db.Begin()));
    EXPECT_EQ(7, db.GetStats().OpenConnections);
  }
  Stats s = db.GetStats();
  EXPECT_EQ(5, s.Idle);
  EXPECT_EQ(5, s.OpenConnections);
}

TEST_F(PoolTest, ReuseFollowsIdleAndLifetimeLimits) {
  static const struct {
    int64_t idle;
    std::chrono::nanoseconds lifetime;
    bool reused;
  } kCases[] = {
      {2, 0ns, true},    // no age limit
      {2, -1ns, true},   // negative: no age limit either
      {2, 50ms, false},  // too old by the second statement
      {0, 0ns, false},   // nothing kept idle
      {-1, 0ns, false},
  };
  // Two statements with a pause between them: the same connection number means the first
  // connection was kept. The pause of 100 ms is twice the lifetime of 50 ms in the one case that
  // sets one, so that connection is surely too old.
  for (const auto& c : kCases) {
    database::DB db = open(c.idle, 0, c.lifetime);
    uint64_t first = connectionID(db);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(c.reused, connectionID(db) == first)
        << "idle " << c.idle << " lifetime " << c.lifetime.count();
  }
}

TEST_F(PoolTest, PasswordWithSeparatorsConnects) {
  std::random_device device;
  // A random name keeps the test from colliding with a user left behind by an earlier run or
  // created by one running at the same time.
  std::string user = "u" + std::to_string(device() % 1000000);
  const std::string password = "p@ss:w/rd?x=1";
  auto made = DB().ExecRaw("CREATE USER '" + user + "'@'127.0.0.1' IDENTIFIED BY '" + password +
                           "'; GRANT ALL ON " + QuoteIdentifier(Config().Name) + ".* TO '" + user +
                           "'@'127.0.0.1'");
  ASSERT_TRUE(made) << made.error().Text();
  config::DatabaseConfig cfg = Config();
  cfg.User = user;
  cfg.Password = password;
  auto db = Open(cfg, Log());
  EXPECT_TRUE(db) << db.error().Text();
  cfg.Password = "wrong@pass";
  auto refused = Open(cfg, Log());
  ASSERT_FALSE(refused);
  EXPECT_EQ("open mysql: Access denied for user '" + user + "'@'127.0.0.1' (using password: YES)",
            refused.error().Text());
  // The refused Open is logged too, so the log now has a line about this very login. Neither the
  // wrong nor the right password may appear in it.
  EXPECT_EQ(std::string::npos, LogText().find("wrong@pass"));
  EXPECT_EQ(std::string::npos, LogText().find(password));
  (void)DB().ExecRaw("DROP USER '" + user + "'@'127.0.0.1'");
}

// ---- records and transactions ----

class RecordTest : public testsupport::MySQLTest {
 protected:
  // The unique index on slug gives the tests a simple way to make a statement fail in the middle
  // of a unit of work, by storing the same slug twice.
  void SetUp() override {
    MySQLTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto made = DB().ExecRaw(
        "DROP TABLE IF EXISTS tenants; CREATE TABLE tenants ("
        " id bigint unsigned AUTO_INCREMENT PRIMARY KEY, created_at datetime(3) NULL,"
        " updated_at datetime(3) NULL, name varchar(128) NOT NULL, slug varchar(64) NOT NULL,"
        " status varchar(24) NOT NULL, UNIQUE INDEX idx_tenants_slug (slug))");
    ASSERT_TRUE(made) << made.error().Text();
  }

  static model::Tenant tenant(std::string slug) {
    model::Tenant t;
    // The name has to be built before slug is moved from in the next line; in the opposite order
    // it could lose the slug part.
    t.Name = "租户 " + slug;
    t.Slug = std::move(slug);
    t.Status = "active";
    return t;
  }

  // The slugs of the stored tenants, by id.
  static std::string slugs(Session& s) {
    // An empty condition selects every row. A failed read returns its error text instead of a
    // list, so it shows up in the caller's comparison. The Session passed in decides what is
    // visible: a Tx sees its own uncommitted rows, the DB does not.
    auto all = Find<model::Tenant>(s, "");
    if (!all) return all.error().Text();
    std::string out;
    for (const auto& t : *all) out += (out.empty() ? "" : ",") + t.Slug;
    return out;
  }
};

// Follows a record through its life. Create fills the id and both times in the caller's object,
// and the object read back must agree with it, so the times are already at the precision the
// column keeps.
TEST_F(RecordTest, CreateFirstSaveDelete) {
  model::Tenant a = tenant("a");
  auto before = Now();
  ASSERT_TRUE(Create(DB(), a));
  EXPECT_EQ(1u, a.ID);
  ASSERT_TRUE(a.CreatedAt && a.UpdatedAt);
  EXPECT_GE(*a.CreatedAt, before);
  EXPECT_EQ(a.CreatedAt, a.UpdatedAt);
  model::Tenant b = tenant("b");
  ASSERT_TRUE(Create(DB(), b));

  auto found = First<model::Tenant>(DB(), "slug = ? AND status = ?", "b", "active");
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(b.ID, found->ID);
  EXPECT_EQ("租户 b", found->Name);
  EXPECT_EQ(b.CreatedAt, found->CreatedAt);

  found->Name = "renamed";
  found->Status = "off";
  ASSERT_TRUE(Save(DB(), *found));
  // Save may run within the same millisecond as the Create before it, so the new time can equal
  // the old one. Subtracting 1 ms allows that while still catching a time that went backwards.
  EXPECT_GT(*found->UpdatedAt, *b.UpdatedAt - 1ms);
  auto again = First<model::Tenant>(DB(), "id = ?", b.ID);
  ASSERT_TRUE(again);
  EXPECT_EQ("renamed", again->Name);
  EXPECT_EQ("off", again->Status);
  EXPECT_EQ(b.CreatedAt, again->CreatedAt);

  auto gone = Delete<model::Tenant>(DB(), "slug = ?", "a");
  ASSERT_TRUE(gone);
  EXPECT_EQ(1u, gone->RowsAffected);
  EXPECT_EQ("b", slugs(DB()));
  // A condition of blanks alone counts as none and is refused before it could delete the whole
  // table.
  auto refused = Delete<model::Tenant>(DB(), " ");
  ASSERT_FALSE(refused);
  EXPECT_EQ("delete without a condition", refused.error().Text());
}

// A missing row is an ordinary answer, told apart by IsNotFound and not written to the log, unlike
// a statement that fails.
TEST_F(RecordTest, MissingRowIsNotFoundAndNotLogged) {
  auto none = First<model::Tenant>(DB(), "slug = ?", "default");
  ASSERT_FALSE(none);
  EXPECT_EQ("record not found", none.error().Text());
  EXPECT_TRUE(none.error().IsNotFound());
  EXPECT_EQ("", LogText());
}

// The query is written by the caller, with a join and its own order, so the columns are matched by
// name. Each tenant pairs with the other one, the descending order puts b first and LIMIT 1 keeps
// only b.
TEST_F(RecordTest, FirstBySQLDecodesByColumnName) {
  model::Tenant a = tenant("a"), b = tenant("b");
  ASSERT_TRUE(Create(DB(), a));
  ASSERT_TRUE(Create(DB(), b));
  auto found = FirstBySQL<model::Tenant>(
      DB(),
      "SELECT t.* FROM tenants t JOIN tenants o ON o.id <> t.id WHERE t.slug IN ? "
      "ORDER BY t.id DESC LIMIT 1",
      std::vector<std::string>{"a", "b"});
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ("b", found->Slug);
  EXPECT_EQ(b.ID, found->ID);
}

// Leaving the block without Commit must undo the work, so an early return on an error cannot leave
// half of it stored. The row is visible inside the transaction and gone for the DB afterwards.
TEST_F(RecordTest, TxDestroyedWithoutCommitRollsBack) {
  {
    auto tx = DB().Begin();
    ASSERT_TRUE(tx);
    model::Tenant a = tenant("a");
    ASSERT_TRUE(Create(*tx, a));
    EXPECT_EQ("a", slugs(*tx));
  }
  EXPECT_EQ("", slugs(DB()));
  auto tx = DB().Begin();
  ASSERT_TRUE(tx);
  model::Tenant b = tenant("b");
  ASSERT_TRUE(Create(*tx, b));
  ASSERT_TRUE(tx->Commit());
  EXPECT_EQ("b", slugs(DB()));
  // Commit ends the transaction for good. A second one is refused with an error instead of
  // reaching a connection that may already serve someone else.
  auto twice = tx->Commit();
  ASSERT_FALSE(twice);
  EXPECT_EQ("transaction already committed or rolled back", twice.error().Text());
}

TEST_F(RecordTest, SavepointUndoesOnlyTheInnerWork) {
  auto tx = DB().Begin();
  ASSERT_TRUE(tx);
  model::Tenant a = tenant("a");
  ASSERT_TRUE(Create(*tx, a));

  // Called on a Tx, Transaction does not begin a new transaction but works inside the running one.
  // The server undoes only the failing INSERT on a duplicate key, so b disappears only because the
  // whole inner part is rolled back to its savepoint.
  auto failed = Transaction(*tx, [&](Tx& inner) -> errors::Result<> {
    model::Tenant b = tenant("b");
    if (auto r = Create(inner, b); !r) return r.error();
    model::Tenant dup = tenant("a");
    if (auto r = Create(inner, dup); !r) return r.error();
    return {};
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(kErrDuplicateEntry, failed.error().Number());
  EXPECT_EQ("a", slugs(*tx));  // b is gone, a stays, the transaction goes on

  auto ok = Transaction(*tx, [&](Tx& inner) -> errors::Result<> {
    model::Tenant c = tenant("c");
    return Create(inner, c);
  });
  ASSERT_TRUE(ok) << ok.error().Text();
  ASSERT_TRUE(tx->Commit());
  EXPECT_EQ("a,c", slugs(DB()));
}

// Called on the DB, Transaction opens a transaction of its own, commits it when the body succeeds
// and rolls it back when the body returns an error. That error reaches the caller unchanged, as
// "stop" shows, and the connection is returned in both cases.
TEST_F(RecordTest, TransactionOutsideATxBeginsAndEndsOne) {
  auto failed = Transaction(DB(), [&](Tx& tx) -> errors::Result<> {
    model::Tenant a = tenant("a");
    if (auto r = Create(tx, a); !r) return r.error();
    return errors::Error::New("stop");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ("stop", failed.error().Text());
  EXPECT_EQ("", slugs(DB()));

  auto ok = Transaction(DB(), [&](Tx& tx) -> errors::Result<> {
    model::Tenant b = tenant("b");
    return Create(tx, b);
  });
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ("b", slugs(DB()));
  EXPECT_EQ(0, DB().GetStats().InUse);
}

TEST_F(RecordTest, FinishedOrMovedFromSessionsRefuseEveryCall) {
  // Each way a Tx or Conn ends; every call on it afterwards is refused
  // without a statement reaching the server.
  struct Held {
    // Exactly one of the two pointers is set. Keeping the object on the heap means that returning
    // a Held moves only the pointer, so the Tx or Conn itself stays in the state the maker left it
    // in.
    std::unique_ptr<Tx> tx;
    std::unique_ptr<Conn> conn;
    Session& session() { return tx ? static_cast<Session&>(*tx) : *conn; }
  };
  struct Ended {
    const char* name;
    std::function<Held(database::DB&)> make;
    const char* error;
  };
  static const std::vector<Ended> kEnded = {
      {"committed",
       [](database::DB& db) {
         Held h{std::make_unique<Tx>(std::move(*db.Begin())), nullptr};
         EXPECT_TRUE(h.tx->Commit());
         return h;
       },
       "transaction already committed or rolled back"},
      {"rolled back",
       [](database::DB& db) {
         Held h{std::make_unique<Tx>(std::move(*db.Begin())), nullptr};
         EXPECT_TRUE(h.tx->Rollback());
         return h;
       },
       "transaction already committed or rolled back"},
      {"moved-from tx",
       [](database::DB& db) {
         Held h{std::make_unique<Tx>(std::move(*db.Begin())), nullptr};
         Tx taken(std::move(*h.tx));
         return h;  // taken rolls back here
       },
       "transaction already committed or rolled back"},
      {"moved-from conn",
       [](database::DB& db) {
         Held h{nullptr, std::make_unique<Conn>(std::move(*db.Acquire()))};
         Conn taken(std::move(*h.conn));
         return h;
       },
       "connection already released"},
  };
  for (const auto& ended : kEnded) {
    SCOPED_TRACE(ended.name);
    Held held = ended.make(DB());
    Session* session = &held.session();
    ASSERT_FALSE(session->InTransaction());
    // Read before the refused calls and compared at the end of the case. An unchanged count shows
    // that the refusals happen on the client side and never touch a connection that another user
    // may now hold.
    uint64_t sent = DB().GetStats().Statements;
    auto expectRefused = [&](const errors::Error& err) { EXPECT_EQ(ended.error, err.Text()); };
    auto exec = session->Exec("INSERT INTO tenants (name, slug, status) VALUES ('x', 'x', 'x')");
    ASSERT_FALSE(exec);
    expectRefused(exec.error());
    auto query = session->Query("SELECT 1");
    ASSERT_FALSE(query);
    expectRefused(query.error());
    auto raw = session->ExecRaw("SELECT 1");
    ASSERT_FALSE(raw);
    expectRefused(raw.error());
    auto first = First<model::Tenant>(*session, "id = ?", 1);
    ASSERT_FALSE(first);
    expectRefused(first.error());
    // Transaction must check the session before it calls the body. The flag shows that the body
    // did not run, since its own effects would otherwise happen without a transaction around them.
    bool ran = false;
    auto nested = Transaction(*session, [&](Tx&) -> errors::Result<> {
      ran = true;
      return {};
    });
    ASSERT_FALSE(nested);
    expectRefused(nested.error());
    EXPECT_FALSE(ran);
    // Commit and Rollback exist only on a Tx, so this part is left out for the case of the Conn,
    // where tx is null.
    if (Tx* tx = held.tx.get()) {
      auto commit = tx->Commit();
      ASSERT_FALSE(commit);
      expectRefused(commit.error());
      auto rollback = tx->Rollback();
      ASSERT_FALSE(rollback);
      expectRefused(rollback.error());
    }
    EXPECT_EQ(sent, DB().GetStats().Statements);
  }
  EXPECT_EQ("", slugs(DB()));
  EXPECT_EQ(0, DB().GetStats().InUse);
}

// A Conn is for work tied to one server session, such as a named lock. The test compares
// connection numbers before, during and after transactions on it, and checks through the DB, which
// has to use a different connection, what others can see.
TEST_F(RecordTest, ConnKeepsOneConnectionUntilDestroyed) {
  auto idOf = [](Session& s) {
    auto rows = s.Query("SELECT CONNECTION_ID()");
    EXPECT_TRUE(rows) << rows.error().Text();
    return rows ? std::get<uint64_t>(rows->Values.at(0).at(0)) : 0;
  };
  {
    auto conn = DB().Acquire();
    ASSERT_TRUE(conn) << conn.error().Text();
    EXPECT_FALSE(conn->InTransaction());
    EXPECT_EQ(1, DB().GetStats().InUse);
    uint64_t id = idOf(*conn);
    // The lock belongs to the server session, so it lasts only while the same connection is held.
    // The wait of 0 makes the call answer at once, with 1 when the lock was obtained.
    auto locked = conn->Query("SELECT GET_LOCK('seed-test', 0)");
    ASSERT_TRUE(locked) << locked.error().Text();
    EXPECT_EQ(int64_t{1}, std::get<int64_t>(locked->Values.at(0).at(0)));
    // Autocommit: a write is visible elsewhere at once.
    model::Tenant a = tenant("a");
    ASSERT_TRUE(Create(*conn, a));
    EXPECT_EQ("a", slugs(DB()));
    // Another connection does not get the lock while this Conn holds it.
    auto other = DB().Query("SELECT IS_FREE_LOCK('seed-test')");
    ASSERT_TRUE(other);
    EXPECT_EQ(int64_t{0}, std::get<int64_t>(other->Values.at(0).at(0)));

    // A transaction on the Conn runs on its connection, which is back in
    // autocommit afterwards; a failed body leaves nothing behind.
    auto failed = Transaction(*conn, [&](Tx& tx) -> errors::Result<> {
      EXPECT_TRUE(tx.InTransaction());
      // The transaction borrows the connection of the Conn. On a different one it would run
      // outside the session that holds the lock.
      EXPECT_EQ(id, idOf(tx));
      model::Tenant b = tenant("b");
      if (auto r = Create(tx, b); !r) return r.error();
      return errors::Error::New("stop");
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ("stop", failed.error().Text());
    auto ok = Transaction(*conn, [&](Tx& tx) -> errors::Result<> {
      model::Tenant c = tenant("c");
      return Create(tx, c);
    });
    ASSERT_TRUE(ok) << ok.error().Text();
    EXPECT_EQ("a,c", slugs(DB()));
    EXPECT_EQ(id, idOf(*conn));
    // Still 1 after two transactions: they neither took another connection from the pool nor gave
    // this one back early.
    EXPECT_EQ(1, DB().GetStats().InUse);
  }
  EXPECT_EQ(0, DB().GetStats().InUse);
}

TEST_F(RecordTest, InjectedFailureStopsTheChosenStatement) {
  // A unit of work of four statements: BEGIN, two INSERTs, COMMIT.
  auto work = [&]() {
    return Transaction(DB(), [&](Tx& tx) -> errors::Result<> {
      model::Tenant a = tenant("a"), b = tenant("b");
      if (auto r = Create(tx, a); !r) return r.error();
      return Create(tx, b);
    });
  };
  // The numbers 1 to 4 hit each statement of the unit of work in turn. With 5 the unit finishes
  // before the failure is due, and 0 sets no failure at all.
  static const struct {
    uint64_t n;
    const char* failing;  // the statement logged as failed; "" when none fails
  } kCases[] = {
      {1, "BEGIN"}, {2, "INSERT INTO"}, {3, "INSERT INTO"}, {4, "COMMIT"}, {5, ""}, {0, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.n);
    ASSERT_TRUE(DB().ExecRaw("DELETE FROM tenants"));
    // Read after the DELETE and before the failure is set, because the expected message names the
    // statement by its running number: with 10 statements sent before and n = 3, it reads
    // "injected failure at statement 13".
    uint64_t before = DB().GetStats().Statements;
    testing::FailStatement(DB(), c.n);
    auto done = work();
    // An empty string marks a case in which nothing fails. With n = 5 the failure is still waiting
    // after the four statements, so it has to be turned off first, or the read in slugs would be
    // hit by it.
    if (*c.failing == 0) {
      EXPECT_TRUE(done) << done.error().Text();
      testing::FailStatement(DB(), 0);  // a failure still pending is turned off
      EXPECT_EQ("a,b", slugs(DB()));
      continue;
    }
    ASSERT_FALSE(done);
    const auto* err = done.error().Find(errors::Kind::kDatabase);
    ASSERT_NE(nullptr, err);
    EXPECT_EQ(2013, err->Number());
    EXPECT_EQ(fmt::format("injected failure at statement {}", before + c.n), done.error().Text());
    EXPECT_EQ("", slugs(DB()));  // nothing stays, whichever statement failed
    EXPECT_EQ(0, DB().GetStats().InUse);
    // The log grows over the cases, so only its last line belongs to this one. The calls since
    // then succeeded and wrote nothing.
    auto logged = JSONLines(LogText());
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ("query failed", logged.back()["msg"]);
    // rfind with position 0 tests for a prefix: it gives 0 only when the logged statement starts
    // with the expected words, which tells which of the four was stopped.
    EXPECT_EQ(0u, logged.back()["sql"].get<std::string>().rfind(c.failing, 0))
        << logged.back()["sql"];
    // It fires once.
    EXPECT_TRUE(work());
  }
}

TEST_F(PoolTest, ExhaustedPoolFailsAfterItsWait) {
  // One connection in total. The transaction below holds it, so another request on this DB can
  // only wait.
  database::DB db = open(1, 1, 0ns);
  setPoolWait(db, 200ms);
  auto tx = db.Begin();
  ASSERT_TRUE(tx);
  // The only connection is the transaction's: a statement on the DB itself
  // waits for it, then gives up.
  auto start = std::chrono::steady_clock::now();
  auto starved = db.Query("SELECT 1");
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(starved);
  // The message names both the wait and the limit. The bound on the measured time below shows that
  // the pool really waited its 200 ms and did not fail at once.
  EXPECT_EQ("no free connection within 200ms: all 1 connections the pool may open are in use",
            starved.error().Text());
  EXPECT_GE(waited, 200ms);
  EXPECT_NE(std::string::npos, LogText().find("query failed"));
  // Begin and Acquire get their connection from the same pool and must give up in the same way as
  // a plain statement.
  auto begun = db.Begin();
  ASSERT_FALSE(begun);
  auto acquired = db.Acquire();
  ASSERT_FALSE(acquired);

  // A connection returned during the wait is taken.
  setPoolWait(db, 10s);
  std::thread releaser([&] {
    std::this_thread::sleep_for(100ms);
    (void)tx->Commit();
  });
  auto served = db.Query("SELECT 1");
  // Joined before the result is checked, so the thread is done with tx before this function can go
  // on to destroy it.
  releaser.join();
  EXPECT_TRUE(served) << served.error().Text();
}

TEST_F(RecordTest, UpdateColumnsWritesOnlyKnownColumns) {
  model::Tenant a = tenant("a");
  ASSERT_TRUE(Create(DB(), a));
  // Column names are matched exactly: a typing error or a trailing blank makes the whole call
  // fail, even when another name in the list is valid. Naming id or updated_at is allowed; the id
  // stays as it is and the time is written in any case.
  static const struct {
    std::vector<std::string_view> columns;
    const char* error;  // "" when it succeeds
    const char* name;   // stored afterwards
    const char* status;
  } kCases[] = {
      {{"name"}, "", "changed", "active"},
      {{"name", "status"}, "", "changed", "off"},
      {{"id", "updated_at"}, "", "租户 a", "active"},  // only updated_at is written
      {{"nmae"}, "unknown column nmae of tenants", "租户 a", "active"},
      {{"name", "Status "}, "unknown column Status  of tenants", "租户 a", "active"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.columns));
    // Puts the row back to the same start for each case. The plain UPDATE does not touch
    // updated_at, so the time read into before is the one a refused call must leave alone.
    ASSERT_TRUE(DB().Exec("UPDATE tenants SET name = ?, status = ? WHERE id = ?", "租户 a",
                          "active", a.ID));
    // Both fields differ from the stored row, so a column that was written without being listed
    // shows up in the comparison at the end.
    model::Tenant changed = a;
    changed.Name = "changed";
    changed.Status = "off";
    auto before = First<model::Tenant>(DB(), "id = ?", a.ID);
    ASSERT_TRUE(before);
    auto done = UpdateColumns(DB(), changed, c.columns);
    auto after = First<model::Tenant>(DB(), "id = ?", a.ID);
    ASSERT_TRUE(after);
    if (*c.error != 0) {
      ASSERT_FALSE(done);
      EXPECT_EQ(c.error, done.error().Text());
      EXPECT_EQ(before->UpdatedAt, after->UpdatedAt);  // nothing written
    } else {
      ASSERT_TRUE(done) << done.error().Text();
      // The call also stores the new time in the record passed in, which therefore matches the row
      // without being read again.
      EXPECT_EQ(changed.UpdatedAt, after->UpdatedAt);
    }
    EXPECT_EQ(c.name, after->Name);
    EXPECT_EQ(c.status, after->Status);
  }
}

// Texts for json columns replace the record's documents; a text whose name
// is not a json column written by the call is a mistake, refused before
// anything is sent.
TEST_F(RecordTest, JSONTextsOnlyForJSONColumnsWritten) {
  // Parses the stored document, since servers may space or order its text differently. Only the
  // value can be compared.
  auto payloadOf = [&](uint64_t id) {
    auto rows = DB().Query("SELECT payload FROM audit_logs WHERE id = ?", id);
    EXPECT_TRUE(rows && rows->Values.size() == 1);
    return nlohmann::json::parse(std::get<std::string>(rows->Values.at(0).at(0)));
  };
  auto count = [&] {
    auto rows = DB().Query("SELECT COUNT(*) FROM audit_logs");
    return rows ? std::get<int64_t>(rows->Values.at(0).at(0)) : -1;
  };
  ASSERT_TRUE(
      DB().ExecRaw("DROP TABLE IF EXISTS audit_logs; CREATE TABLE audit_logs ("
                   " id bigint unsigned AUTO_INCREMENT PRIMARY KEY, created_at datetime(3) NULL,"
                   " updated_at datetime(3) NULL, tenant_id bigint unsigned NOT NULL,"
                   " user_id bigint unsigned NOT NULL, action varchar(64) NOT NULL,"
                   " resource varchar(64) NOT NULL, resource_id bigint unsigned NOT NULL,"
                   " payload json NOT NULL)"));
  model::AuditLog log;
  log.TenantID = 1;
  log.UserID = 2;
  log.Action = "replace";
  log.Resource = "script_package";
  log.Payload = nlohmann::json{{"member", 1}};
  // The record has {"member":1} as its payload, but the text passed along wins: {"given":1} is
  // what ends up in the column.
  auto created = Create(DB(), log, {{"payload", R"({"given":1})"}});
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_EQ(nlohmann::json({{"given", 1}}), payloadOf(log.ID));

  // Covers the ways a name can be wrong: no such column, a column that is not json, a json column
  // that this call does not write, a trailing blank, and an unknown name among the columns to
  // update.
  static const struct {
    std::vector<std::string_view> columns;  // empty: Create
    JSONTexts texts;
    const char* error;
  } kCases[] = {
      {{}, {{"paylod", "{}"}}, "unknown json column paylod of audit_logs"},
      {{}, {{"action", "{}"}}, "unknown json column action of audit_logs"},
      {{"action"}, {{"payload", "{}"}}, "unknown json column payload of audit_logs"},
      {{"payload"}, {{"Payload ", "{}"}}, "unknown json column Payload  of audit_logs"},
      {{"payload", "nope"}, {}, "unknown column nope of audit_logs"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.error);
    const int64_t before = count();
    model::AuditLog changed = log;
    // An id of 0 makes the record a new one for Create. UpdateColumns needs the id of the stored
    // row, or a wrongly accepted call would go unseen because it found no row.
    changed.ID = c.columns.empty() ? 0 : log.ID;
    changed.Action = "changed";
    auto done = c.columns.empty() ? Create(DB(), changed, c.texts)
                                  : UpdateColumns(DB(), changed, c.columns, c.texts);
    ASSERT_FALSE(done);
    EXPECT_EQ(c.error, done.error().Text());
    EXPECT_EQ(before, count());
    auto stored = First<model::AuditLog>(DB(), "id = ?", log.ID);
    ASSERT_TRUE(stored);
    EXPECT_EQ("replace", stored->Action);
    EXPECT_EQ(nlohmann::json({{"given", 1}}), payloadOf(log.ID));
  }
  // The same rule for an update: the log object still holds {"member":1}, and the stored document
  // becomes the text given here.
  ASSERT_TRUE(UpdateColumns(DB(), log, {"action", "payload"}, {{"payload", R"({"again":2})"}}));
  EXPECT_EQ(nlohmann::json({{"again", 2}}), payloadOf(log.ID));
}

// Save decides by the id: 0 means the record was never stored and is inserted, after which it has
// an id and a further Save updates that row.
TEST_F(RecordTest, SaveWithoutIDCreates) {
  model::Tenant a = tenant("a");
  ASSERT_EQ(0u, a.ID);
  ASSERT_TRUE(Save(DB(), a));
  EXPECT_NE(0u, a.ID);
  ASSERT_TRUE(a.CreatedAt && a.UpdatedAt);
  auto stored = First<model::Tenant>(DB(), "id = ?", a.ID);
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ("a", stored->Slug);
  EXPECT_EQ(a.CreatedAt, stored->CreatedAt);
  // Saved again, the same row is updated, not a second one created.
  a.Name = "renamed";
  ASSERT_TRUE(Save(DB(), a));
  EXPECT_EQ("a", slugs(DB()));
  auto again = First<model::Tenant>(DB(), "id = ?", a.ID);
  ASSERT_TRUE(again);
  EXPECT_EQ("renamed", again->Name);
}

// ---- multi-row INSERTs ----

CreateAllOptions keyedBy(std::vector<std::string_view> key) {
  CreateAllOptions options;
  options.Key = std::move(key);
  return options;
}

// The DB's rows per statement for one test, the default again afterwards.
class rowsPerStatement {
 public:
  // Changes the setting on the DB itself, so it would carry over to later work on it. The
  // destructor sets 0, the default, also when an ASSERT leaves the test early.
  rowsPerStatement(DB& db, int64_t n) : db_(db) { db_.SetRowsPerStatement(n); }
  ~rowsPerStatement() { db_.SetRowsPerStatement(0); }

 private:
  DB& db_;
};

// Whatever the statement size, and with ids stepping as on a cluster of
// three nodes, every record gets the id of its own row and the rows are
// those Create would store, in order.
TEST_F(RecordTest, CreateAllGivesEachRecordItsOwnRow) {
  // The statement counts follow from the split. One row per statement needs no read-back, as each
  // INSERT reports its own id: 5 rows, 5 statements. With 2 per statement, 5 rows make 3 INSERTs,
  // each with its SELECT of ids, which is 6. In the last case the limit of 5000 is not reached but
  // the size is: 2 INSERTs and 2 SELECTs.
  static const struct {
    int64_t perStatement;  // 0: the default
    size_t rows;
    size_t nameChars;     // three bytes each
    int step;             // auto_increment_increment
    uint64_t statements;  // sent by CreateAll
  } kCases[] = {
      {1, 5, 1, 1, 5},          // a statement a row, ids from each
      {0, 5, 1, 1, 2},          // one INSERT, one SELECT of the ids
      {2, 5, 1, 1, 6},          // 2 + 2 + 1 rows
      {0, 5, 1, 3, 2},          // ids 3 apart
      {1, 3, 1, 3, 3},          //
      {5000, 3000, 128, 1, 4},  // cut by bytes: 2048 rows, then 952
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message()
                 << c.perStatement << " per statement, " << c.rows << " rows, step " << c.step);
    ASSERT_TRUE(DB().ExecRaw("DELETE FROM tenants"));
    rowsPerStatement per(DB(), c.perStatement);
    std::vector<model::Tenant> all;
    std::string name;
    // In the largest case 128 characters of three bytes fill the column exactly to its limit of
    // 128 characters, with 384 bytes per name.
    for (size_t k = 0; k < c.nameChars; ++k) name += "名";
    for (size_t i = 0; i < c.rows; ++i) {
      all.push_back(tenant(fmt::format("s{:05}", i)));
      all.back().Name = name;
      all.back().ID = 99;  // ignored
    }
    // The step is a session setting, so it must be set on the connection that CreateAll uses. The
    // transaction keeps both on the same one.
    auto tx = DB().Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->ExecRaw(fmt::format("SET SESSION auto_increment_increment = {}", c.step)));
    const uint64_t before = DB().GetStats().Statements;
    auto done = CreateAll(*tx, all, keyedBy({"slug"}));
    // Counted before the setting is put back, because that is a statement too and would make the
    // number one too high.
    const uint64_t sent = DB().GetStats().Statements - before;
    // Reset before the result is checked. A failing ASSERT would leave the test here, and the
    // connection would return to the pool with its ids still stepping.
    ASSERT_TRUE(tx->ExecRaw("SET SESSION auto_increment_increment = 1"));
    ASSERT_TRUE(done) << done.error().Text();
    ASSERT_TRUE(tx->Commit());
    EXPECT_EQ(c.statements, sent);

    auto stored = Find<model::Tenant>(DB(), "");
    ASSERT_TRUE(stored);
    ASSERT_EQ(all.size(), stored->size());
    for (size_t i = 0; i < all.size(); ++i) {
      const model::Tenant& want = all[i];
      const model::Tenant& got = (*stored)[i];  // by id: the order given
      ASSERT_EQ(want.Slug, got.Slug) << i;
      EXPECT_EQ(want.ID, got.ID) << i;
      EXPECT_EQ(name, got.Name);
      EXPECT_EQ(want.CreatedAt, got.CreatedAt);
      // Neighbouring rows must be exactly one step apart, also where one statement ends and the
      // next begins. Ids counted up by 1 from the first would be wrong for a step of 3.
      if (i > 0) {
        EXPECT_EQ(static_cast<uint64_t>(c.step), got.ID - (*stored)[i - 1].ID) << i;
      }
    }
  }
}

// A failing statement is written again row by row inside a savepoint: the
// error names the row as a Create of it would, the rows of that statement
// are undone, earlier statements and the transaction stay.
TEST_F(RecordTest, CreateAllNamesTheFailingRow) {
  for (const int64_t perStatement : {1, 2}) {
    SCOPED_TRACE(perStatement);
    ASSERT_TRUE(DB().ExecRaw("DELETE FROM tenants"));
    model::Tenant taken = tenant("dup");
    ASSERT_TRUE(Create(DB(), taken));
    rowsPerStatement per(DB(), perStatement);
    // With 2 rows per statement the split is (a,b), (c,dup), (e). The second pair fails and takes
    // c with it, so a and b remain; with 1 row per statement c was already written and stays too.
    // The row e is never reached.
    std::vector<model::Tenant> all{tenant("a"), tenant("b"), tenant("c"), tenant("dup"),
                                   tenant("e")};
    auto tx = DB().Begin();
    ASSERT_TRUE(tx);
    auto done =
        CreateAll(*tx, all, {.Key = {"slug"}, .RowError = [&](size_t i, errors::Error err) {
                               // The index counts through the whole vector, not within the failing
                               // statement, so it can be used directly to look up the record: 3
                               // for dup.
                               return errors::Wrap(std::move(err), "create tenant " + all[i].Slug);
                             }});
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().Text().starts_with("create tenant dup: Duplicate entry 'dup' for key"))
        << done.error().Text();
    // One row a statement keeps the rows before it until the caller rolls
    // back, as Create calls would; a failed pair leaves the pairs before.
    EXPECT_EQ(perStatement == 1 ? "dup,a,b,c" : "dup,a,b", slugs(*tx));
    ASSERT_TRUE(tx->Rollback());
  }
}

TEST_F(RecordTest, CreateAllRefusesIdsItCannotTellApart) {
  // A row from before the call with the status "active", the same as that of the new rows. It
  // tests that the read-back does not mistake an older row for one just written.
  model::Tenant taken = tenant("taken");
  ASSERT_TRUE(Create(DB(), taken));
  auto named = [](std::string slug, std::string name) {
    model::Tenant t = tenant(std::move(slug));
    t.Name = std::move(name);
    return t;
  };
  // The key is what tells the rows apart when their ids are read back. It must be different for
  // each row, and the rows may differ in only one of its columns; the others, like status beside
  // name, have to be the same throughout.
  static const struct {
    std::vector<std::string_view> key;
    std::vector<model::Tenant> rows;
    const char* error;  // nullptr: every row found
  } kCases[] = {
      // The row stored before has the same status: it is not one of them.
      {{"status"}, {tenant("x")}, nullptr},
      {{"status"},
       {tenant("x"), tenant("y")},
       "read back ids of tenants: two rows have the same key"},
      {{"name", "slug"},
       {tenant("x"), tenant("y")},
       "read back ids of tenants: more than one key column differs between rows"},
      {{"nope"}, {tenant("x")}, "unknown column nope of tenants"},
      // Equal as the server compares them, told apart by their exact text.
      {{"name"}, {named("x", "Ab"), named("y", "ab"), named("z", "ab ")}, nullptr},
      {{"status", "name"}, {named("x", "Ab"), named("y", "ab")}, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.error ? c.error : "found");
    // CreateAll writes ids into the records, so each case works on a copy and the table stays as
    // it is.
    std::vector<model::Tenant> rows = c.rows;
    auto tx = DB().Begin();
    ASSERT_TRUE(tx);
    auto done = CreateAll(*tx, rows, keyedBy(c.key));
    if (c.error) {
      ASSERT_FALSE(done);
      EXPECT_EQ(c.error, done.error().Text());
      // The transaction is not committed in this case or in the others, so its destructor rolls
      // the rows back. That lets the next case use the slugs x and y again despite the unique
      // index.
      continue;
    }
    ASSERT_TRUE(done) << done.error().Text();
    for (const model::Tenant& r : rows) {
      // The slug is unique in the table, so it finds the true row independently of the key under
      // test.
      auto stored = First<model::Tenant>(*tx, "slug = ?", r.Slug);
      ASSERT_TRUE(stored);
      EXPECT_EQ(stored->ID, r.ID) << r.Slug;
    }
  }
}

// One UPDATE writes what UpdateColumns would write to each row; a failing
// one names its row as UpdateColumns of it would.
TEST_F(RecordTest, UpdateAllWritesEachRowItsColumns) {
  // 5 rows are written with the default size, one per statement and two per statement. That gives
  // 1, 5 and 3 statements, the last from 2 + 2 + 1 rows.
  for (const int64_t perStatement : {0, 1, 2}) {
    SCOPED_TRACE(perStatement);
    ASSERT_TRUE(DB().ExecRaw("DELETE FROM tenants"));
    std::vector<model::Tenant> all;
    for (const char* slug : {"a", "b", "c", "d", "e"}) {
      all.push_back(tenant(slug));
      ASSERT_TRUE(Create(DB(), all.back()));
    }
    rowsPerStatement per(DB(), perStatement);
    for (size_t i = 0; i < all.size(); ++i) {
      // Each row gets its own values, so values given to the wrong row are noticed. The slug is
      // changed in the records but not listed as a column, and the stored slugs must remain a to
      // e.
      all[i].Name = "名 " + std::to_string(i);
      all[i].Status = i % 2 ? "off" : "active";
      all[i].Slug = "not written";
    }
    const uint64_t before = DB().GetStats().Statements;
    auto done = UpdateAll(DB(), all, {"name", "status"});
    ASSERT_TRUE(done) << done.error().Text();
    EXPECT_EQ(perStatement == 0   ? 1u
              : perStatement == 1 ? 5u
                                  : 3u,
              DB().GetStats().Statements - before);
    auto stored = Find<model::Tenant>(DB(), "");
    ASSERT_TRUE(stored);
    ASSERT_EQ(all.size(), stored->size());
    for (size_t i = 0; i < all.size(); ++i) {
      EXPECT_EQ(std::string(1, static_cast<char>('a' + i)), (*stored)[i].Slug);
      EXPECT_EQ(all[i].Name, (*stored)[i].Name);
      EXPECT_EQ(all[i].Status, (*stored)[i].Status);
      EXPECT_EQ(all[i].UpdatedAt, (*stored)[i].UpdatedAt);
    }

    // The fourth row takes the second one's new slug.
    for (size_t i = 0; i < all.size(); ++i) all[i].Slug = std::string(1, 'a' + i) + "2";
    // Changed after the loop above, which gave this row d2. Rows 1 and 3 now both want b2, and the
    // unique index refuses the second of them.
    all[3].Slug = "b2";
    auto tx = DB().Begin();
    ASSERT_TRUE(tx);
    auto refused = UpdateAll(*tx, all, {"slug"}, nullptr, [&](size_t i, errors::Error err) {
      return errors::Wrap(std::move(err), "update tenant " + all[i].Slug);
    });
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Text().starts_with("update tenant b2: Duplicate entry 'b2' for key"))
        << refused.error().Text();
    ASSERT_TRUE(tx->Rollback());
  }
}

// One query finds for each key what First would find for it alone: the
// lowest id among the rows equal to it as the server compares them.
TEST_F(RecordTest, FirstOfEachFindsWhatFirstFinds) {
  // The names N and n differ only in case, and the row named M has another status. Ids grow in
  // this order, so among equal names the row with slug a has the lowest.
  for (const auto& [slug, name, status] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"a", "N", "active"}, {"b", "n", "active"}, {"c", "N", "active"}, {"d", "M", "off"}}) {
    model::Tenant t = tenant(slug);
    t.Name = name;
    t.Status = status;
    ASSERT_TRUE(Create(DB(), t));
  }
  // Mixes keys with a match, without one (x), with a match only outside the condition (M), and
  // keys that the server may regard as equal. The result has one entry per key, in the order of
  // the keys and empty where nothing was found.
  const std::vector<std::string> keys{"n", "x", "M", "N ", "N"};
  const uint64_t before = DB().GetStats().Statements;
  auto found = FirstOfEach<model::Tenant>(DB(), "name", keys, "status = ?", "active");
  EXPECT_EQ(1u, DB().GetStats().Statements - before);
  ASSERT_TRUE(found) << found.error().Text();
  ASSERT_EQ(keys.size(), found->size());
  for (size_t k = 0; k < keys.size(); ++k) {
    // First is asked for each key as the reference, so the test does not have to know the server's
    // collation, for instance whether a trailing blank counts.
    auto one = First<model::Tenant>(DB(), "status = ? AND name = ?", "active", keys[k]);
    ASSERT_EQ(one.has_value(), (*found)[k].has_value()) << keys[k];
    if (one) {
      EXPECT_EQ(one->Slug, (*found)[k]->Slug) << keys[k];
    }
  }
  // No keys give an empty result and not an error, so callers need no special case for an empty
  // list.
  auto none = FirstOfEach<model::Tenant>(DB(), "name", {}, "status = ?", "active");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// ---- what a connection asks of the client library and the server ----

// A server greeting: protocol 10, version text, connection id, scramble,
// filler, then the low capability flags.
std::string greeting(uint16_t capabilities) {
  // The version text ends with a zero byte and the connection id takes four bytes. The strings
  // with zero bytes are built with an explicit length, as they would otherwise end at the first
  // one.
  std::string payload = std::string(1, '\x0a') + "8.0.36" + std::string(1, '\0');
  payload += std::string("\x01\x00\x00\x00", 4) + "abcdefgh" + std::string(1, '\0');
  // The flags are sent low byte first, so 0xf7ff goes out as ff and then f7.
  payload += static_cast<char>(capabilities & 0xff);
  payload += static_cast<char>(capabilities >> 8);
  payload += std::string(20, '\0');
  std::string header(4, '\0');
  // A packet header has three bytes of length, lowest first, and a sequence number. The payload is
  // 1+7+4+9+2+20 = 43 bytes, so the first byte is enough and the rest stay zero.
  header[0] = static_cast<char>(payload.size());
  return header + payload;
}

TEST(GreetingTest, TLSIsAskedForOnlyWhenTheServerOffersIt) {
  // The answer has three states: yes, no, and empty when no complete greeting arrived. Clearing
  // 0x0800, the TLS capability flag, turns yes into no. The text cut to 12 bytes ends after the
  // version, while its header still promises 43 bytes of payload.
  static const struct {
    const char* what;
    std::string sent;  // what the server sends on accepting
    std::optional<bool> want;
  } kCases[] = {
      {"offers TLS", greeting(0xffff), true},
      {"no TLS", greeting(0xffff & ~0x0800), false},
      {"error packet", std::string("\x17\x00\x00\x00\xff\x10\x04Too many connections", 27),
       std::nullopt},
      {"closed at once", "", std::nullopt},
      {"cut short", greeting(0xffff).substr(0, 12), std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Listener l;
    // Answers a single connection and closes it. It runs in its own thread because offersTLS
    // blocks this one while it waits for the greeting.
    std::thread server([&] {
      int fd = ::accept(l.fd(), nullptr, nullptr);
      if (fd < 0) return;
      (void)!::write(fd, c.sent.data(), c.sent.size());
      ::close(fd);
    });
    auto offered = internal::offersTLS("127.0.0.1", l.port(), 2s);
    // Joined before the first ASSERT: leaving the function with the thread still joinable would
    // end the whole program.
    server.join();
    ASSERT_TRUE(offered) << offered.error().Text();
    EXPECT_EQ(c.want, *offered);
  }
  // Nothing listening: connecting reports it.
  int port = 0;
  {
    Listener gone;
    port = gone.port();
  }
  auto refused = internal::offersTLS("127.0.0.1", port, 2s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(std::nullopt, *refused);
}

// Set by the test before each Open and read by refuseOne, whose parameters have no room for it.
mysql_option refused;
// Stands in for the call that sets a client option. It returns a nonzero value, the library's sign
// of failure, for the one chosen option and passes the others on, so that Open gets as far as that
// option.
int refuseOne(MYSQL* m, mysql_option option, const void* value) {
  if (option == refused) return 1;
  return internal::setOptionOf(m, option, value);
}

TEST(OpenTest, RefusedClientOptionFailsOpen) {
  // Each of these options protects or limits the connection, so carrying on without one has to
  // count as a failure to open. The names are those that the error message uses.
  static const struct {
    mysql_option option;
    const char* name;
  } kCases[] = {
      {MYSQL_OPT_LOCAL_INFILE, "no local files"},
      {MYSQL_OPT_RECONNECT, "no reconnect"},
      {MYSQL_OPT_SSL_VERIFY_SERVER_CERT, "TLS certificate verification"},
      {MYSQL_INIT_COMMAND, "session sql_mode and wait_timeout"},
      {MARIADB_OPT_RESTRICTED_AUTH, "authentication plugins"},
      {MYSQL_OPT_READ_TIMEOUT, "read timeout"},
      {MYSQL_OPT_WRITE_TIMEOUT, "write timeout"},
  };
  // Refused before anything is sent: no server needed.
  Listener l;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    refused = c.option;
    auto sink = std::make_shared<testsupport::MemorySink>();
    OpenOptions options;
    options.connectTimeout = 1s;
    options.setOption = refuseOne;
    // accept returns only once Open has connected, so the join below also relies on one connection
    // being made per case. The greeting sent does not offer TLS.
    std::thread server([&] {
      int fd = ::accept(l.fd(), nullptr, nullptr);
      if (fd >= 0) {
        std::string g = greeting(0xffff & ~0x0800);
        (void)!::write(fd, g.data(), g.size());
        ::close(fd);
      }
    });
    auto db = openWithOptions(unreachable(l.port()), memoryLogger(sink), options,
                              std::source_location::current());
    server.join();
    ASSERT_FALSE(db);
    EXPECT_EQ(std::string("open mysql: client library refused the option ") + c.name,
              db.error().Text());
  }
}

TEST_F(StatementTest, EverySessionIsStrictWhateverTheServerSays) {
  auto conn = DB().Acquire();
  ASSERT_TRUE(conn);
  auto mode = conn->Query("SELECT @@SESSION.sql_mode");
  ASSERT_TRUE(mode) << mode.error().Text();
  // Compares the complete mode string, so a mode added by the server's own configuration would
  // show up as well as a missing one.
  EXPECT_EQ(internal::kSessionSQLMode, std::get<std::string>(mode->Values.at(0).at(0)));

  // A text longer than its column fails the unit of work, and what it wrote
  // before is rolled back, even on a server configured to truncate.
  auto done = Transaction(DB(), [&](Tx& tx) -> errors::Result<> {
    // The first INSERT is valid and succeeds. The second has 65 characters for a column of 64, and
    // its error ends the body, so the count of 0 below shows that the first row was rolled back
    // with it.
    if (auto r = tx.Exec("INSERT INTO vals (t) VALUES (?)", "fits"); !r) return r.error();
    if (auto r = tx.Exec("INSERT INTO vals (t) VALUES (?)", std::string(65, 'x')); !r)
      return r.error();
    return {};
  });
  ASSERT_FALSE(done);
  EXPECT_EQ(1406, done.error().Number()) << done.error().Text();  // data too long
  auto count = DB().Query("SELECT COUNT(*) FROM vals");
  ASSERT_TRUE(count);
  EXPECT_EQ(model::Value(int64_t{0}), count->Values.at(0).at(0));
  // No zero date either.
  auto zero = DB().ExecRaw("INSERT INTO vals (at) VALUES ('0000-00-00 00:00:00')");
  ASSERT_FALSE(zero);
  // 1292 is the server's code for an incorrect date or time value. It has to be an error here; a
  // warning would let the zero date be stored.
  EXPECT_EQ(1292, zero.error().Number()) << zero.error().Text();
}

TEST_F(StatementTest, ConfiguredCertificateAuthorityRequiresTLS) {
  // The test server has no TLS: with a CA configured the connection is
  // refused before any password is sent, never made in the clear.
  testsupport::ScratchDir dir("tls_ca");
  // The temporary stream is destroyed at the end of this statement, which writes out and closes
  // the file before Open reads it.
  std::ofstream(dir.file("ca.pem")) << "-----BEGIN CERTIFICATE-----\n"
                                       "-----END CERTIFICATE-----\n";
  config::DatabaseConfig cfg = Config();
  cfg.TLSCA = dir.file("ca.pem");
  auto db = Open(cfg, Log());
  ASSERT_FALSE(db);
  // 2026 is the client library's code for a failed TLS connection. Seeing it, and not an access
  // error, shows that the attempt ended at TLS and not at the login.
  EXPECT_EQ(2026, db.error().Find(errors::Kind::kDatabase)->Number()) << db.error().Text();
  EXPECT_NE(std::string::npos, db.error().Text().find("SSL")) << db.error().Text();
}

}  // namespace
}  // namespace database
