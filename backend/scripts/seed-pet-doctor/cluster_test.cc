// Runs the built seed-pet-doctor against a real 3-node multi-primary cluster
// (tools/galera.sh, started by tools/test.sh): runs in sequence and at the
// same moment through different nodes, a schema synchronisation through one
// node while a run is open on another, and a run whose node loses its
// quorum. Whatever happens, the cluster ends with at most one scenario,
// package and SOP, nothing of a losing run, and every node showing the same
// rows.
//
// The cluster comes from GALERA_PORTS and GALERA_PIDS (nodes 1 to 3) and the
// account from APP_DATABASE_HOST, _USER and _PASSWORD. Without them the
// tests are skipped, unless SEED_TEST_REQUIRE_CLUSTER=1.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <mysql.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/config/config.h"
#include "internal/database/database.h"
#include "internal/database/database_testing.h"
#include "internal/logger/logger.h"
#include "internal/model/scenario.h"
#include "internal/model/tenancy.h"
#include "internal/seeding/seed.h"
#include "internal/testsupport/mysql_fixture.h"
#include "internal/testsupport/tables.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char* const kConflict =
    "another run changed the same data first; nothing of this run was kept: ";
const char* const kNoQuorum =
    "the database node is not part of a working cluster (quorum lost, or the node is not "
    "synced); nothing of this run was kept: ";

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::vector<std::string> words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::string readAll(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// An operator's tree: ROOT/backend/configs and ROOT/docs holding the
// knowledge files of docs.
fs::path makeTree(const fs::path& docs) {
  std::string pattern = ::testing::TempDir() + "seed_cluster_XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp " << pattern;
  fs::path root = pattern;
  fs::create_directories(root / "backend");
  fs::copy(CONFIGS_DIR, root / "backend" / "configs", fs::copy_options::recursive);
  fs::create_directory_symlink(fs::absolute(docs), root / "docs");
  return root;
}

// One run of the command in the background.
struct Child {
  pid_t pid = -1;
  fs::path out;
};

struct Outcome {
  int status = -1;
  std::string out;
  std::string fatal;  // the fatal line's message, or ""
  std::string error;  // its "error" field
};

struct Shared {
  std::vector<int64_t> ports;
  std::vector<pid_t> pids;
  config::DatabaseConfig base;
  std::unique_ptr<logger::Logger> log;
  fs::path work;        // generated corpus and trees
  fs::path sampleTree;  // the sample corpus of docs/
  fs::path bigTree;     // a corpus of ten times the sample: runs long enough to pause
  std::string unavailable;
  int runs = 0;
};

Shared& shared() {
  static Shared s;
  return s;
}

class ClusterTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    Shared& s = shared();
    auto ports = env("GALERA_PORTS");
    auto pids = env("GALERA_PIDS");
    auto cfg = testsupport::ServerConfig();
    if (!ports || !pids || !cfg) {
      s.unavailable = "no cluster configured (GALERA_PORTS, GALERA_PIDS, APP_DATABASE_*)";
      return;
    }
    for (const auto& p : words(*ports)) s.ports.push_back(std::stoll(p));
    for (const auto& p : words(*pids)) s.pids.push_back(static_cast<pid_t>(std::stol(p)));
    if (s.ports.size() != 3 || s.pids.size() != 3) {
      s.unavailable = "GALERA_PORTS and GALERA_PIDS must name three nodes";
      return;
    }
    s.base = *cfg;
    auto log = logger::New("test", "cluster-test");
    if (!log) {
      s.unavailable = log.error().Text();
      return;
    }
    s.log = std::make_unique<logger::Logger>(std::move(*log));
    std::string pattern = ::testing::TempDir() + "seed_corpus_XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      s.unavailable = "mkdtemp";
      return;
    }
    s.work = pattern;
    const std::string gen =
        std::string(CORPUS_GEN) + " synthetic 10 " + (s.work / "x10").string() + " >/dev/null";
    if (std::system(gen.c_str()) != 0) {
      s.unavailable = "corpus_gen failed";
      return;
    }
    s.sampleTree = makeTree(DOCS_DIR);
    s.bigTree = makeTree(s.work / "x10");
  }

  static void TearDownTestSuite() {
    Shared& s = shared();
    for (const auto& dir : {s.sampleTree, s.bigTree, s.work})
      if (!dir.empty()) fs::remove_all(dir);
  }

 protected:
  void SetUp() override {
    Shared& s = shared();
    if (!s.unavailable.empty()) {
      if (env("SEED_TEST_REQUIRE_CLUSTER").value_or("") == "1") GTEST_FAIL() << s.unavailable;
      GTEST_SKIP() << s.unavailable;
    }
    freshDatabase();
  }

  void TearDown() override {
    // A test that failed while nodes were stopped must not leave them so.
    for (pid_t p : shared().pids) ::kill(p, SIGCONT);
    nodes_.clear();
    scratch_.reset();
  }

  // A new scratch database made through node 1, with the schema and the
  // default tenant with its active administrator, as the back end's own
  // set-up leaves them; and a handle on it through every node.
  void freshDatabase() {
    Shared& s = shared();
    nodes_.clear();
    scratch_.reset();
    auto scratch = testsupport::ScratchDatabase::Create(s.base, *s.log, testsupport::Migrate::kYes);
    ASSERT_TRUE(scratch) << scratch.error().Text();
    scratch_ = std::move(*scratch);
    database::DB& db = scratch_->DB();
    ASSERT_TRUE(db.IsClusterNode());
    ASSERT_TRUE(testsupport::CreateDefaultOwner(db));
    auto opened = openNodes();
    ASSERT_TRUE(opened) << opened.error().Text();
  }

  // A handle on the scratch database through each node, in node order.
  errors::Result<> openNodes() {
    nodes_.clear();
    increments_.clear();
    offsets_.clear();
    for (int64_t port : shared().ports) {
      config::DatabaseConfig cfg = scratch_->Config();
      cfg.Port = port;
      auto db = database::Open(cfg, *shared().log);
      if (!db) return db.error();
      if (!db->IsClusterNode())
        return errors::Error::New("port " + std::to_string(port) + " is no cluster node");
      auto steps = db->Query("SELECT @@auto_increment_increment, @@auto_increment_offset");
      if (!steps) return steps.error();
      increments_.push_back(number(steps->Values.at(0).at(0)));
      offsets_.push_back(number(steps->Values.at(0).at(1)));
      nodes_.push_back(std::make_unique<database::DB>(std::move(*db)));
    }
    return {};
  }

  // Starts the command through node (1 to 3) from tree, as an operator runs
  // it in production: JSON log lines on standard output.
  Child start(const fs::path& tree, int node) {
    Shared& s = shared();
    const auto& c = scratch_->Config();
    std::vector<std::string> envs = {
        "PATH=/usr/bin:/bin",
        "APP_AUTH_JWT_SECRET=0123456789abcdef0123",
        "APP_DATABASE_HOST=" + c.Host,
        "APP_DATABASE_PORT=" + std::to_string(s.ports.at(node - 1)),
        "APP_DATABASE_NAME=" + c.Name,
        "APP_DATABASE_USER=" + c.User,
        "APP_DATABASE_PASSWORD=" + c.Password,
    };
    // The row setting under test, when one is given (both are run).
    if (const char* rows = std::getenv("APP_SEED_ROWS_PER_STATEMENT"))
      envs.push_back(std::string("APP_SEED_ROWS_PER_STATEMENT=") + rows);
    std::vector<std::string> argv = {SEED_BINARY, "-env", "prod"};
    std::vector<char*> argp, envp;
    for (auto& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    Child run;
    run.out = s.work / ("run" + std::to_string(++s.runs) + ".out");
    const std::string cwd = (tree / "backend").string();
    const std::string outPath = run.out.string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int spawned = posix_spawn(&run.pid, SEED_BINARY, &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) ADD_FAILURE() << "spawn " SEED_BINARY ": " << spawned;
    return run;
  }

  // Waits for the run to end, at most limit; a run still going then is
  // killed and reported.
  Outcome finish(Child& run, std::chrono::seconds limit = 120s) {
    Outcome o;
    if (run.pid <= 0) return o;
    const auto deadline = Clock::now() + limit;
    int wstatus = 0;
    for (;;) {
      pid_t done = ::waitpid(run.pid, &wstatus, WNOHANG);
      if (done == run.pid) break;
      if (Clock::now() > deadline) {
        ::kill(run.pid, SIGCONT);
        ::kill(run.pid, SIGKILL);
        ::waitpid(run.pid, &wstatus, 0);
        ADD_FAILURE() << "run still going after " << limit.count() << "s";
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    run.pid = -1;
    o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    o.out = readAll(run.out);
    std::istringstream in(o.out);
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_discarded() || !j.is_object() || j.value("level", "") != "fatal") continue;
      o.fatal = j.value("msg", "");
      o.error = j.value("error", "");
    }
    return o;
  }

  // Waits until the run's seeding transaction is open on node 1 and has
  // written, then stops the run's process there.
  void pauseInsideTransaction(Child& run) {
    database::DB& node1 = *nodes_.at(0);
    const auto deadline = Clock::now() + 60s;
    for (;;) {
      auto rows = node1.Query(
          "SELECT COUNT(*) FROM information_schema.INNODB_TRX WHERE trx_rows_modified > 0");
      ASSERT_TRUE(rows) << rows.error().Text();
      if (std::get<int64_t>(rows->Values.at(0).at(0)) > 0) break;
      int wstatus = 0;
      ASSERT_EQ(0, ::waitpid(run.pid, &wstatus, WNOHANG)) << "the run ended before its pause:\n"
                                                          << readAll(run.out);
      ASSERT_LT(Clock::now(), deadline) << "no open seeding transaction";
      // The server refreshes its list of transactions only when nobody read
      // it in the last 100ms: a faster poll would keep seeing the old list.
      std::this_thread::sleep_for(120ms);
    }
    ASSERT_EQ(0, ::kill(run.pid, SIGSTOP));
  }

  // What the seeding wrote, as one line, read through a node: row counts of
  // the seeded tables and of the audit and outbox rows.
  static std::string summary(database::DB& db) {
    static const char* const kTables[] = {
        "scenarios", "scenario_fields", "scenario_rules", "script_packages", "package_stages",
        "sops",      "sop_nodes",       "sop_edges",      "audit_logs",      "multitable_outbox"};
    std::string out;
    for (const char* table : kTables) {
      auto rows = db.Query(std::string("SELECT COUNT(*) FROM `") + table + "`");
      if (!rows) return rows.error().Text();
      out += (out.empty() ? "" : " ") + std::string(table) + "=" +
             std::to_string(std::get<int64_t>(rows->Values.at(0).at(0)));
    }
    return out;
  }

  // The summary after `winners` successful runs of the sample corpus.
  static std::string expected(int winners) {
    if (winners == 0)
      return "scenarios=0 scenario_fields=0 scenario_rules=0 script_packages=0 package_stages=0 "
             "sops=0 sop_nodes=0 sop_edges=0 audit_logs=0 multitable_outbox=0";
    return "scenarios=1 scenario_fields=11 scenario_rules=2 script_packages=1 package_stages=4 "
           "sops=1 sop_nodes=6 sop_edges=5 audit_logs=" +
           std::to_string(2 * winners) + " multitable_outbox=" + std::to_string(winners);
  }

  // Every node reads the same rows and the expected summary.
  void expectEveryNode(int winners, const std::string& label) {
    auto first = testsupport::Snapshot(*nodes_.at(0));
    ASSERT_TRUE(first) << first.error().Text();
    for (size_t i = 0; i < nodes_.size(); ++i) {
      EXPECT_EQ(expected(winners), summary(*nodes_[i])) << label << ", node " << i + 1;
      auto snap = testsupport::Snapshot(*nodes_[i]);
      ASSERT_TRUE(snap) << snap.error().Text();
      EXPECT_TRUE(*snap == *first) << label << ": node " << i + 1 << " differs from node 1";
    }
  }

  // The highest audit and outbox ids now: rows written later lie above.
  struct Marks {
    uint64_t audit = 0;
    uint64_t outbox = 0;
  };
  Marks marks() {
    Marks m;
    for (auto [table, mark] :
         {std::pair{"audit_logs", &m.audit}, std::pair{"multitable_outbox", &m.outbox}}) {
      auto rows = nodes_.at(0)->Query(std::string("SELECT MAX(id) FROM ") + table);
      EXPECT_TRUE(rows) << rows.error().Text();
      if (!rows) return m;
      // MAX of no rows is NULL.
      const model::Value& v = rows->Values.at(0).at(0);
      if (!std::holds_alternative<std::monostate>(v)) *mark = number(v);
    }
    return m;
  }

  // The audit and outbox rows written since marks, told apart by the node
  // that wrote them: every node takes the ids of its own auto-increment
  // offset. One entry a node, e.g. "node 2: script_package/replace
  // sop/seed outbox:script_package/replace". Counts alone cannot tell a
  // winner that lost part of its transaction from a loser that kept part
  // of its own.
  std::string rowsByNode(const Marks& since) {
    std::map<int, std::vector<std::string>> byNode;
    std::map<uint64_t, std::string> audits;
    for (size_t i = 0; i < nodes_.size(); ++i) byNode[static_cast<int>(i) + 1];
    auto nodeOf = [&](uint64_t id) {
      for (size_t i = 0; i < nodes_.size(); ++i)
        if (id % increments_.at(i) == offsets_.at(i) % increments_.at(i))
          return static_cast<int>(i) + 1;
      return 0;
    };
    auto audit = nodes_.at(0)->Query(
        "SELECT id, resource, action FROM audit_logs WHERE id > ? ORDER BY resource, id",
        since.audit);
    EXPECT_TRUE(audit) << audit.error().Text();
    if (!audit) return "";
    for (const auto& row : audit->Values) {
      const uint64_t id = number(row.at(0));
      audits[id] = std::get<std::string>(row.at(1)) + "/" + std::get<std::string>(row.at(2));
      byNode[nodeOf(id)].push_back(audits[id]);
    }
    auto outbox = nodes_.at(0)->Query(
        "SELECT id, audit_log_id FROM multitable_outbox WHERE id > ? ORDER BY id", since.outbox);
    EXPECT_TRUE(outbox) << outbox.error().Text();
    if (!outbox) return "";
    for (const auto& row : outbox->Values) {
      const uint64_t auditID = number(row.at(1));
      const std::string of =
          audits.count(auditID) ? audits[auditID] : "audit " + std::to_string(auditID);
      byNode[nodeOf(number(row.at(0)))].push_back("outbox:" + of);
    }
    std::string out;
    for (const auto& [node, entries] : byNode) {
      out += (out.empty() ? "" : "; ") +
             (node == 0 ? std::string("no node") : "node " + std::to_string(node)) + ":";
      for (const auto& e : entries) out += " " + e;
    }
    return out;
  }

  // What rowsByNode reads when the nodes marked true won and the others lost.
  static std::string expectedByNode(const std::vector<bool>& won) {
    std::string out;
    for (size_t i = 0; i < won.size(); ++i) {
      out += (out.empty() ? "" : "; ") + ("node " + std::to_string(i + 1)) + ":";
      if (won[i]) out += " script_package/replace sop/seed outbox:script_package/replace";
    }
    return out;
  }

  static uint64_t number(const model::Value& v) {
    if (std::holds_alternative<uint64_t>(v)) return std::get<uint64_t>(v);
    if (std::holds_alternative<int64_t>(v)) return static_cast<uint64_t>(std::get<int64_t>(v));
    ADD_FAILURE() << "not a number";
    return 0;
  }

  static void expectLost(const Outcome& o, const char* why, const std::string& label) {
    EXPECT_EQ(1, o.status) << label << "\n" << o.out;
    EXPECT_EQ("seed pet doctor scenario", o.fatal) << label << "\n" << o.out;
    EXPECT_EQ(0u, o.error.rfind(why, 0)) << label << "\n" << o.error;
  }

  // The wsrep status of a node ("" for a node that does not answer):
  // "<cluster status> <size> <state> <ready>", e.g. "Primary 3 Synced ON".
  // Asked over a plain client connection: a node without quorum refuses
  // prepared statements, which the data layer uses.
  static std::string nodeState(int node) {
    std::string out;
    rawSQL(node,
           "SHOW GLOBAL STATUS WHERE Variable_name IN ('wsrep_cluster_status',"
           " 'wsrep_cluster_size', 'wsrep_local_state_comment', 'wsrep_ready')",
           &out);
    return out;
  }

  // Runs sql on node with the text protocol; out, when given, receives the
  // values of the result's second column, space-separated, in the order
  // the status names sort. False when the node does not answer.
  static bool rawSQL(int node, const std::string& sql, std::string* out = nullptr) {
    const Shared& s = shared();
    MYSQL* m = mysql_init(nullptr);
    if (m == nullptr) return false;
    unsigned timeout = 5;
    mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &timeout);
    bool ok =
        mysql_real_connect(m, s.base.Host.c_str(), s.base.User.c_str(), s.base.Password.c_str(),
                           nullptr, static_cast<unsigned>(s.ports.at(node - 1)), nullptr, 0) &&
        mysql_real_query(m, sql.data(), sql.size()) == 0;
    if (ok && out != nullptr) {
      MYSQL_RES* res = mysql_store_result(m);
      std::map<std::string, std::string> values;
      for (MYSQL_ROW row; res != nullptr && (row = mysql_fetch_row(res)) != nullptr;)
        values[row[0]] = row[1] ? row[1] : "";
      if (res != nullptr) mysql_free_result(res);
      out->clear();
      for (const char* key : {"wsrep_cluster_status", "wsrep_cluster_size",
                              "wsrep_local_state_comment", "wsrep_ready"})
        *out += (out->empty() ? "" : " ") + values[key];
    }
    mysql_close(m);
    return ok;
  }

  // Resumes nodes 2 and 3, one after the other, and waits until all three
  // are synced in one primary component again. Two nodes resumed at once
  // after a long freeze may each give up on the other and stay outside any
  // primary component; the test then does what an operator would:
  // bootstraps the component of node 1 and reconnects a node that left.
  void restoreCluster() {
    Shared& s = shared();
    auto states = [] {
      std::vector<std::string> out;
      for (int node = 1; node <= 3; ++node) out.push_back(nodeState(node));
      return out;
    };
    ::kill(s.pids[1], SIGCONT);
    for (auto until = Clock::now() + 10s; Clock::now() < until;) {
      if (nodeState(1).starts_with("Primary")) break;
      std::this_thread::sleep_for(250ms);
    }
    ::kill(s.pids[2], SIGCONT);
    const auto start = Clock::now();
    bool bootstrapped = false;
    std::vector<Clock::time_point> reconnected(3, start);
    for (;;) {
      auto now = states();
      if (now == std::vector<std::string>(3, "Primary 3 Synced ON")) return;
      const auto t = Clock::now();
      ASSERT_LT(t - start, 150s) << "the cluster did not come back: [" << now[0] << "] [" << now[1]
                                 << "] [" << now[2] << "]";
      if (t - start > 20s) {
        bool primary = false;
        for (const auto& st : now) primary = primary || st.starts_with("Primary");
        if (!primary && !bootstrapped) {
          std::fprintf(stderr, "cluster not back by itself: [%s] [%s] [%s]; bootstrapping node 1\n",
                       now[0].c_str(), now[1].c_str(), now[2].c_str());
          (void)rawSQL(1, "SET GLOBAL wsrep_provider_options = 'pc.bootstrap=YES'");
          bootstrapped = true;
        }
        for (int node = 1; node <= 3; ++node) {
          if (!now[node - 1].starts_with("Disconnected") || t - reconnected[node - 1] < 15s)
            continue;
          std::fprintf(stderr, "node %d left the cluster; reconnecting it\n", node);
          (void)rawSQL(node, "SET GLOBAL wsrep_cluster_address = @@GLOBAL.wsrep_cluster_address");
          reconnected[node - 1] = t;
        }
      }
      std::this_thread::sleep_for(500ms);
    }
  }

  std::unique_ptr<testsupport::ScratchDatabase> scratch_;
  std::vector<std::unique_ptr<database::DB>> nodes_;
  // Each node's auto-increment step and offset, in node order.
  std::vector<uint64_t> increments_, offsets_;
};

TEST_F(ClusterTest, RunsInSequenceThroughEachNodeUpdateOneScenario) {
  std::optional<model::Scenario> first;
  for (int node = 1; node <= 3; ++node) {
    Child run = start(shared().sampleTree, node);
    Outcome o = finish(run);
    ASSERT_EQ(0, o.status) << "node " << node << "\n" << o.out;
    expectEveryNode(node, "after the run through node " + std::to_string(node));
    auto scenario = database::First<model::Scenario>(*nodes_.at(node - 1), "");
    ASSERT_TRUE(scenario) << scenario.error().Text();
    if (!first) first = *scenario;
    // Later runs update the scenario the first run made.
    EXPECT_EQ(first->ID, scenario->ID) << "node " << node;
    EXPECT_EQ(first->CreatedAt, scenario->CreatedAt) << "node " << node;
  }
}

// The server ends a transaction when another node's write collides with
// it. Between two statements the next statement reports that (1213),
// whether it was prepared on the connection before or not. Under load the
// end has also come while a statement ran, and that statement reported
// success: the case "unreported" leaves the transaction the same way, by a
// ROLLBACK the Tx does not see. Whatever the way, nothing the transaction
// wrote may be kept, before or after that moment, and its commit fails.
TEST_F(ClusterTest, TransactionEndedByTheServerKeepsNothing) {
  database::DB& node1 = *nodes_.at(0);
  database::DB& node2 = *nodes_.at(1);
  ASSERT_TRUE(node1.ExecRaw("CREATE TABLE probe (id INT PRIMARY KEY, what VARCHAR(40))"));
  enum class End { kReportedPrepared, kReportedFresh, kUnreported };
  static const struct {
    const char* what;
    End end;
  } kCases[] = {
      {"a write from node 2, then a statement prepared before", End::kReportedPrepared},
      {"a write from node 2, then a statement never prepared", End::kReportedFresh},
      {"an end the server does not report", End::kUnreported},
  };
  int round = 0;
  for (const auto& c : kCases) {
    ++round;
    const std::string marker = std::to_string(round);
    const std::string after = "INSERT INTO probe (id, what) VALUES (?, 'after " +
                              std::string(c.end == End::kReportedFresh ? marker : "") + "')";
    auto done = database::Transaction(node1, [&](database::Tx& tx) -> errors::Result<> {
      if (auto w =
              tx.Exec("UPDATE tenants SET name = ? WHERE slug = 'default'", "node 1 " + marker);
          !w)
        return w.error();
      if (auto w = tx.Exec("INSERT INTO probe (id, what) VALUES (?, 'before')", round * 10); !w)
        return w.error();
      if (c.end == End::kReportedPrepared) {
        if (auto w = tx.Exec(after, round * 10 + 1); !w) return w.error();
      }
      if (c.end == End::kUnreported) {
        if (auto w = tx.ExecRaw("ROLLBACK"); !w) return w.error();
      } else {
        // Node 2 changes the row this transaction holds; its write reaches
        // node 1 and ends the transaction there.
        if (auto w = node2.Exec("UPDATE tenants SET name = ? WHERE slug = 'default'",
                                "node 2 " + marker);
            !w)
          return w.error();
        for (auto until = Clock::now() + 10s; Clock::now() < until;) {
          auto rows = node1.Query("SELECT name FROM tenants WHERE slug = 'default'");
          if (rows && std::get<std::string>(rows->Values.at(0).at(0)) == "node 2 " + marker) break;
          std::this_thread::sleep_for(20ms);
        }
      }
      if (auto w = tx.Exec(after, round * 10 + 2); !w) return w.error();
      if (auto w = tx.Exec("INSERT INTO probe (id, what) VALUES (?, 'last')", round * 10 + 3); !w)
        return w.error();
      return {};
    });
    ASSERT_FALSE(done) << c.what << ": the transaction committed";
    const errors::Error* db = done.error().Find(errors::Kind::kDatabase);
    ASSERT_NE(nullptr, db) << done.error().Text();
    // Reported, the server's deadlock number; unreported, the client's own.
    EXPECT_EQ(c.end == End::kUnreported ? database::kErrEndedUnreported : database::kErrDeadlock,
              db->Number())
        << c.what << ": " << done.error().Text();
    auto rows = node2.Query("SELECT COUNT(*) FROM probe");
    ASSERT_TRUE(rows) << rows.error().Text();
    EXPECT_EQ(0u, number(rows->Values.at(0).at(0)))
        << c.what << ": rows of the ended transaction were kept";
    auto autocommit = node1.Query("SELECT @@autocommit");
    ASSERT_TRUE(autocommit) << autocommit.error().Text();
    EXPECT_EQ(1u, number(autocommit->Values.at(0).at(0))) << c.what << ": pooled connection";
    ASSERT_TRUE(node2.Exec("DELETE FROM probe"));
  }
}

// A transaction on a node turns autocommit off before BEGIN. When BEGIN
// then fails (a node without quorum refuses it), the connection goes back
// to the pool in autocommit, or not at all: the next user of the pool
// would otherwise write into a transaction nobody commits.
TEST_F(ClusterTest, FailedBeginLeavesNoConnectionWithoutAutocommit) {
  database::DB& node1 = *nodes_.at(0);
  // The statements of a Begin: SET SESSION autocommit = 0, then BEGIN.
  database::testing::FailStatement(node1, 2, database::kErrNodeNotReady);
  auto tx = node1.Begin();
  ASSERT_FALSE(tx) << "BEGIN did not fail";
  EXPECT_EQ(database::kErrNodeNotReady, tx.error().Find(errors::Kind::kDatabase)->Number());
  for (int i = 0; i < 3; ++i) {
    auto autocommit = node1.Query("SELECT @@autocommit");
    ASSERT_TRUE(autocommit) << autocommit.error().Text();
    EXPECT_EQ(1u, number(autocommit->Values.at(0).at(0))) << "pooled connection " << i;
  }
}

TEST_F(ClusterTest, SimultaneousRunsThroughThreeNodesLeaveOneSetOfRows) {
  static const struct {
    const char* what;
    bool freshEachRound;  // every round races the first run on an empty schema
    int rounds;
  } kCases[] = {
      {"first runs", true, 3},
      {"repeated runs", false, 3},
  };
  for (const auto& c : kCases) {
    if (!c.freshEachRound) freshDatabase();
    int winners = 0;
    for (int round = 1; round <= c.rounds; ++round) {
      if (c.freshEachRound) {
        freshDatabase();
        winners = 0;
      }
      const std::string label = std::string(c.what) + ", round " + std::to_string(round);
      const Marks before = marks();
      std::vector<Child> runs;
      for (int node = 1; node <= 3; ++node) runs.push_back(start(shared().sampleTree, node));
      std::vector<bool> wonAt(runs.size(), false);
      std::string outputs;
      for (size_t i = 0; i < runs.size(); ++i) {
        Outcome o = finish(runs[i]);
        outputs += "-- node " + std::to_string(i + 1) + ", exit " + std::to_string(o.status) +
                   ":\n" + o.out;
        if (o.status == 0) {
          wonAt[i] = true;
          ++winners;
        } else {
          expectLost(o, kConflict, label + ", node " + std::to_string(i + 1));
        }
      }
      EXPECT_NE(std::count(wonAt.begin(), wonAt.end(), true), 0) << label;
      expectEveryNode(winners, label);
      // Each winner's rows are all there, and nothing of a loser is.
      EXPECT_EQ(expectedByNode(wonAt), rowsByNode(before)) << label << "\n" << outputs;
    }
    // Whatever the races left, a later run through any node succeeds.
    const Marks before = marks();
    Child last = start(shared().sampleTree, 2);
    Outcome o = finish(last);
    ASSERT_EQ(0, o.status) << c.what << "\n" << o.out;
    expectEveryNode(winners + 1, std::string(c.what) + ", final run");
    EXPECT_EQ(expectedByNode({false, true, false}), rowsByNode(before)) << c.what << ", final run";
  }
}

TEST_F(ClusterTest, SchemaSynchronisationThroughAnotherNodeDuringARun) {
  // A run is held inside its seeding transaction on node 1 while a second run
  // through node 2 finds an index missing, re-creates it (a cluster-wide
  // schema change) and seeds. The held run loses, whichever of the two ended
  // its transaction: the schema change itself when it touched a table the
  // run had written, otherwise the second run's commit.
  static const struct {
    const char* what;
    const char* table;
  } kCases[] = {
      {"a table the held run has not written", "refresh_tokens"},
      {"a table the held run has written", "tenants"},
  };
  for (const auto& c : kCases) {
    freshDatabase();
    auto index = nodes_.at(1)->Query(
        "SELECT INDEX_NAME FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE()"
        " AND TABLE_NAME = ? AND INDEX_NAME <> 'PRIMARY' ORDER BY INDEX_NAME LIMIT 1",
        c.table);
    ASSERT_TRUE(index && !index->Values.empty()) << c.what;
    const std::string name = std::get<std::string>(index->Values[0][0]);

    Child held = start(shared().bigTree, 1);
    pauseInsideTransaction(held);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(nodes_.at(1)->ExecRaw("ALTER TABLE `" + std::string(c.table) + "` DROP INDEX `" +
                                      name + "`"))
        << c.what;
    Child other = start(shared().sampleTree, 2);
    Outcome second = finish(other);
    EXPECT_EQ(0, second.status) << c.what << "\n" << second.out;
    ASSERT_EQ(0, ::kill(held.pid, SIGCONT));
    Outcome first = finish(held);
    expectLost(first, kConflict, c.what);

    expectEveryNode(1, c.what);
    auto back = nodes_.at(2)->Query(
        "SELECT COUNT(*) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE()"
        " AND TABLE_NAME = ? AND INDEX_NAME = ?",
        c.table, name);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_LT(0, std::get<int64_t>(back->Values.at(0).at(0))) << c.what << ": index not restored";
  }
}

TEST_F(ClusterTest, TwoNodesStoppedMidRunFailItCleanly) {
  Shared& s = shared();
  Child run = start(s.bigTree, 1);
  pauseInsideTransaction(run);
  if (HasFatalFailure()) return;
  // Nodes 2 and 3 freeze: node 1 is left without a quorum while the run
  // still has statements and its COMMIT to send.
  ASSERT_EQ(0, ::kill(s.pids[1], SIGSTOP));
  ASSERT_EQ(0, ::kill(s.pids[2], SIGSTOP));
  ASSERT_EQ(0, ::kill(run.pid, SIGCONT));
  Outcome o = finish(run);
  expectLost(o, kNoQuorum, "run through node 1 without quorum");
  // A run that starts on the node while it is still without quorum stops
  // before it touches anything.
  Child late = start(s.sampleTree, 1);
  Outcome refused = finish(late);
  EXPECT_EQ(1, refused.status) << refused.out;
  EXPECT_EQ(0u, refused.error.rfind("the database node is not part of a working cluster (quorum "
                                    "lost, or the node is not synced): ",
                                    0))
      << refused.out;
  // Whatever failed there, the node's state explains it; asked after the
  // fact, on a connection the pool already holds or one of its own.
  const auto trouble = nodes_.at(0)->ClusterNodeTrouble();
  EXPECT_TRUE(trouble.has_value()) << "node 1 reports no trouble without quorum";
  const std::string explained =
      seeding::explainClusterFailure(
          *nodes_.at(0),
          errors::Error::New("make sop_nodes.sop_id required: Lock wait timeout exceeded"))
          .Text();
  EXPECT_EQ(0u, explained.rfind("the database node is not part of a working cluster (quorum lost, "
                                "or the node is not synced); the node reports ",
                                0))
      << explained;
  EXPECT_TRUE(explained.ends_with(": make sop_nodes.sop_id required: Lock wait timeout exceeded"))
      << explained;
  restoreCluster();
  if (HasFatalFailure()) return;
  auto opened = openNodes();
  ASSERT_TRUE(opened) << opened.error().Text();
  expectEveryNode(0, "after the cluster came back");
  EXPECT_EQ(std::nullopt, nodes_.at(0)->ClusterNodeTrouble());
  Child again = start(s.sampleTree, 3);
  Outcome later = finish(again);
  EXPECT_EQ(0, later.status) << later.out;
  expectEveryNode(1, "a run after the cluster came back");
}

}  // namespace
