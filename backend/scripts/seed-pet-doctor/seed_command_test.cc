// Runs the built seed-pet-doctor the way an operator does, from a back end
// tree with configs/ and a sibling docs/, and checks what it prints and how
// it exits, up to and including the database stage.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/database/migrate.h"
#include "internal/knowledge/files.h"
#include "internal/logger/logger.h"
#include "internal/model/tenancy.h"
#include "internal/seeding/saved_plan.h"
#include "internal/seeding/seed.h"
#include "internal/testsupport/mysql_fixture.h"
#include "internal/testsupport/own_server.h"
#include "internal/testsupport/scratch_dir.h"
#include "internal/testsupport/shell.h"
#include "internal/testsupport/tables.h"
#include "internal/testsupport/write_zip.h"
#include "internal/version/version.h"

namespace {

namespace fs = std::filesystem;

const char* const kUsage =
    "Usage of " SEED_BINARY
    ":\n"
    "  -ask-script-file string\n"
    "    \tpet symptom ask script JSON file (default \"../docs/症状询问话术.json\")\n"
    "  -classification-file string\n"
    "    \tpet symptom classification JSON file (default \"../docs/症状分类.json\")\n"
    "  -config-dir string\n"
    "    \tconfiguration directory (default: configs when the working directory has one, else "
    "/etc/seed-pet-doctor)\n"
    "  -confirm-script-file string\n"
    "    \tpet disease confirm script JSON file (default \"../docs/疾病确认话术.json\")\n"
    "  -docs string\n"
    "    \tthe folder that holds the eight knowledge files under their usual names (a file option "
    "given as well wins)\n"
    "  -env string\n"
    "    \truntime environment\n"
    "  -knowledge-file string\n"
    "    \tpet SKU knowledge Excel file (default \"../docs/症状-疾病-方案.xlsx\")\n"
    "  -plan string\n"
    "    \tapply only this plan saved by pet-knowledge plan -out; refused when anything it was "
    "made from changed\n"
    "  -pre-guide-file string\n"
    "    \tpet pre-symptom guide script JSON file (default \"../docs/症状确认前引导话术.json\")\n"
    "  -script-file string\n"
    "    \tpet script knowledge JSON file (default \"../docs/症状-疾病-话术.json\")\n"
    "  -small-ask-script-file string\n"
    "    \tpet symptom small ask script JSON file (default \"../docs/症状小类询问话术.json\")\n"
    "  -small-category-file string\n"
    "    \tpet symptom small category mapping JSON file (default "
    "\"../docs/症状小类-大类.json\")\n"
    "  -version\n"
    "    \tprint the version and exit\n";

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string readAll(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A started run of the binary: its process and where its output goes.
struct Child {
  pid_t pid = -1;
  fs::path out;
  fs::path err;
};

// Starts the binary in ROOT/dir with only PATH and the given variables set;
// its standard output and error go to ROOT/<name>.out and ROOT/<name>.err.
Child spawnSeed(const fs::path& root, const std::string& dir, const std::vector<std::string>& args,
                const std::vector<std::string>& env, const std::string& name = "run") {
  std::vector<std::string> argv = {SEED_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> argp;
  for (std::string& a : argv) argp.push_back(a.data());
  argp.push_back(nullptr);
  std::vector<std::string> envs = {"PATH=/usr/bin:/bin"};
  envs.insert(envs.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (std::string& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  Child child;
  child.out = root / (name + ".out");
  child.err = root / (name + ".err");
  const std::string cwd = (root / dir).string();
  const std::string outPath = child.out.string();
  const std::string errPath = child.err.string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  int spawned = posix_spawn(&child.pid, SEED_BINARY, &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "spawn " SEED_BINARY ": " << spawned;
    child.pid = -1;
  }
  return child;
}

// Waits for the run to end.
Outcome waitSeed(const Child& child) {
  Outcome outcome;
  if (child.pid < 0) return outcome;
  int wstatus = 0;
  waitpid(child.pid, &wstatus, 0);
  outcome.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  outcome.out = readAll(child.out);
  outcome.err = readAll(child.err);
  return outcome;
}

Outcome waitSeedAtMost(const Child& child, std::chrono::seconds limit);
std::optional<std::string> sessionRunning(database::Session& db, const std::string& prefix);
bool sessionGone(database::Session& db, const std::string& id);

// Runs the binary in ROOT/dir and waits for it.
Outcome runSeed(const fs::path& root, const std::string& dir, const std::vector<std::string>& args,
                const std::vector<std::string>& env) {
  return waitSeed(spawnSeed(root, dir, args, env));
}

// Makes an operator's tree: ROOT/backend/configs (a copy of the
// repository's configuration), ROOT/docs and an empty ROOT/empty.
fs::path makeOperatorTree() {
  std::string pattern = ::testing::TempDir() + "seed_command_XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp " << pattern;
  fs::path root = pattern;
  fs::create_directories(root / "backend");
  fs::create_directories(root / "docs");
  fs::create_directories(root / "empty");
  fs::copy(CONFIGS_DIR, root / "backend" / "configs", fs::copy_options::recursive);
  return root;
}

// An operator's tree: ROOT/backend/configs (a copy of the repository's
// configuration) and ROOT/docs. Runs start in ROOT/backend.
class SeedCommandTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = makeOperatorTree(); }
  void TearDown() override { fs::remove_all(root_); }

  Outcome run(const std::string& dir, const std::vector<std::string>& args,
              const std::vector<std::string>& env = {}) {
    return runSeed(root_, dir, args, env);
  }

  fs::path root_;
};

// Option handling comes first: these run where there is no configuration at
// all, so reaching it would fail differently.
TEST_F(SeedCommandTest, OptionsBeforeAnythingElse) {
  static const struct {
    std::vector<std::string> args;
    int status;
    const char* message;  // before the usage listing
  } kCases[] = {
      {{"-h"}, 0, ""},
      {{"--help", "-nope"}, 0, ""},
      {{"-nope"}, 2, "flag provided but not defined: -nope\n"},
      {{"-env=prod", "--script-file"}, 2, "flag needs an argument: -script-file\n"},
      {{"---x"}, 2, "bad flag syntax: ---x\n"},
      {{"-=x"}, 2, "bad flag syntax: -=x\n"},
      // A word stops the parser; the options after it would go unread, a
      // saved plan's included, so any word is refused.
      {{"apply", "-plan", "reviewed.json"}, 2, "unexpected argument: apply\n"},
      {{"plan"}, 2, "unexpected argument: plan\n"},
      {{"-env", "prod", "now"}, 2, "unexpected argument: now\n"},
      {{"-env=prod", "--", "-plan", "x"}, 2, "unexpected argument: -plan\n"},
      {{"-", "-h"}, 2, "unexpected argument: -\n"},
  };
  for (const auto& c : kCases) {
    Outcome o = run("empty", c.args);
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(c.status, o.status) << label;
    EXPECT_EQ(std::string(c.message) + kUsage, o.err) << label;
    EXPECT_EQ("", o.out) << label;
  }
}

TEST_F(SeedCommandTest, Version) {
  for (const char* option : {"-version", "--version", "-version=true"}) {
    Outcome o = run("empty", {option});
    EXPECT_EQ(0, o.status) << option;
    EXPECT_EQ("seed-pet-doctor " + version::Text() + "\n", o.out) << option;
    EXPECT_EQ("", o.err) << option;
  }
  EXPECT_TRUE(version::Text().starts_with("1.0.0")) << version::Text();
}

TEST_F(SeedCommandTest, ConfigurationFailures) {
  const std::string secret = "APP_AUTH_JWT_SECRET=0123456789abcdef";
  // An installed configuration in /etc would be found from a folder
  // without configs/.
  const bool installed = fs::exists("/etc/seed-pet-doctor/config.yml");
  const struct {
    const char* dir;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string err;
  } kCases[] = {
      {"backend",
       {},
       {"APP_AUTH_JWT_SECRET=too-short"},
       "load configuration: auth.jwt_secret must contain at least 16 characters: set "
       "APP_AUTH_JWT_SECRET\n"},
      {"empty",
       {},
       {},
       installed ? ""
                 : "load configuration: load base config /etc/seed-pet-doctor/config.yml: open "
                   "/etc/seed-pet-doctor/config.yml: no such file or directory; looked in configs/ "
                   "under the "
                   "working directory " +
                       (root_ / "empty").string() +
                       ", /etc/seed-pet-doctor; -config-dir "
                       "names the folder that holds config.yml\n"},
      {"empty",
       {"-config-dir", "nowhere/"},
       {},
       "load configuration: load base config nowhere/config.yml: open nowhere/config.yml: no "
       "such file or directory; looked in nowhere; -config-dir names the folder that holds "
       "config.yml\n"},
      {"empty",
       {"-config-dir", "../backend/configs/", "--"},
       {},
       "load configuration: auth.jwt_secret must contain at least 16 characters: set "
       "APP_AUTH_JWT_SECRET\n"},
      // An empty -env falls back to APP_ENV: production needs a password.
      {"backend",
       {"-env="},
       {"APP_ENV= Production", secret},
       "load configuration: database password is required in production\n"},
      {"backend",
       {"--env", "staging"},
       {"APP_ENV=prod", secret, "APP_SERVER_PORT=http"},
       "load configuration: load base config configs/config.yml: parsing field Port env "
       "APP_SERVER_PORT: invalid integer\n"},
  };
  for (const auto& c : kCases) {
    if (c.err.empty()) continue;
    Outcome o = run(c.dir, c.args, c.env);
    std::string label = ::testing::PrintToString(c.args) + ::testing::PrintToString(c.env);
    EXPECT_EQ(1, o.status) << label;
    EXPECT_EQ(c.err, o.err) << label;
    EXPECT_EQ("", o.out) << label;  // no log line before the logger exists
  }
}

// The production log is JSON lines; returns them parsed, less the first:
// every run that has a logger starts with the line that names its version,
// checked here.
std::vector<nlohmann::json> logLines(const std::string& out) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false));
    EXPECT_FALSE(lines.back().is_discarded()) << line;
  }
  if (lines.empty()) return lines;
  EXPECT_EQ("info", lines[0]["level"]) << out;
  EXPECT_EQ("seed-pet-doctor starting", lines[0]["msg"]) << out;
  EXPECT_EQ(version::Text(), lines[0]["version"]) << out;
  lines.erase(lines.begin());
  return lines;
}

const char* const kSecret = "APP_AUTH_JWT_SECRET=0123456789abcdef0123";

// A bound socket that does not listen: connections to it are refused, and
// no other process can take the port while it is open.
class ClosedPort {
 public:
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_GE(fd_, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    socklen_t len = sizeof addr;
    EXPECT_EQ(0, ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len));
    port_ = std::to_string(ntohs(addr.sin_port));
  }
  ~ClosedPort() { ::close(fd_); }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  const std::string& port() const { return port_; }

 private:
  int fd_ = -1;
  std::string port_;
};

TEST_F(SeedCommandTest, NothingListeningIsAFatalConnectLine) {
  ClosedPort closed;
  const std::string port = closed.port();

  const std::string password = "p@ss:w/rd-never-shown";
  Outcome o = run("backend", {"-env", "prod"},
                  {kSecret, "APP_DATABASE_PORT=" + port, "APP_DATABASE_PASSWORD=" + password});

  EXPECT_EQ(1, o.status);
  EXPECT_EQ("", o.err);
  auto lines = logLines(o.out);
  ASSERT_EQ(2u, lines.size()) << o.out;
  EXPECT_EQ("error", lines[0]["level"]);
  EXPECT_EQ("database", lines[0]["logger"]);
  EXPECT_TRUE(
      lines[0]["msg"].get<std::string>().starts_with("failed to initialize database, got error "))
      << lines[0];
  EXPECT_EQ("fatal", lines[1]["level"]);
  EXPECT_EQ("connect database", lines[1]["msg"]);
  EXPECT_EQ("norvo-desk-seed", lines[1]["service"]);
  EXPECT_EQ("prod", lines[1]["env"]);
  EXPECT_TRUE(lines[1]["error"].get<std::string>().starts_with("open mysql: ")) << lines[1];
  EXPECT_EQ(std::string::npos, o.out.find("p@ss")) << "the password reached the log";
}

// With a connect wait, the first connection is retried with a progress
// line until the wait has passed; the run then ends as without one.
TEST_F(SeedCommandTest, ConnectWaitRetriesThenGivesUp) {
  ClosedPort closed;
  static const struct {
    const char* wait;
    int minProgress;
    int maxProgress;
  } kCases[] = {{"0", 0, 0}, {"1500ms", 2, 3}};
  for (const auto& c : kCases) {
    const auto start = std::chrono::steady_clock::now();
    Outcome o = run("backend", {"-env", "prod"},
                    {kSecret, "APP_DATABASE_PORT=" + closed.port(), "APP_DATABASE_PASSWORD=pw",
                     std::string("APP_DATABASE_CONNECT_WAIT=") + c.wait});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(1, o.status) << c.wait;
    auto lines = logLines(o.out);
    int progress = 0;
    for (const auto& line : lines) {
      if (line["msg"] != "waiting for the database") continue;
      ++progress;
      EXPECT_EQ("info", line["level"]);
      EXPECT_EQ(progress, line["attempt"]);
      EXPECT_TRUE(line["error"].get<std::string>().starts_with("open mysql: ")) << line;
    }
    EXPECT_LE(c.minProgress, progress) << c.wait << "\n" << o.out;
    EXPECT_GE(c.maxProgress, progress) << c.wait << "\n" << o.out;
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ("connect database", lines.back()["msg"]);
    if (c.minProgress > 0) {
      EXPECT_GE(took, std::chrono::milliseconds(1500)) << c.wait;
    }
  }
}

// Warnings at start: an environment without a profile of its own runs on
// config.yml alone.
// The runs end at the refused connection.
TEST_F(SeedCommandTest, StartUpWarnings) {
  ClosedPort closed;
  static const struct {
    std::vector<std::string> args;
    std::vector<std::string> warnings;  // message, tab, a field of the line
  } kCases[] = {
      {{"-env", "prdo"},
       {"environment has no configuration profile\t\"files\": \"configs/config.yml\""}},
      {{"-env=staging", "--"},
       {"environment has no configuration profile\t\"files\": \"configs/config.yml\""}},
      {{"-env", "dev", "--"}, {}},
      {{"-env", "test"}, {}},
  };
  for (const auto& c : kCases) {
    // Development's console lines, without colour codes.
    Outcome o =
        run("backend", c.args,
            {kSecret, "APP_DATABASE_PORT=" + closed.port(), "APP_DATABASE_NAME=n", "NO_COLOR=1"});
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(1, o.status) << label << o.err;
    EXPECT_EQ(std::string::npos, o.out.find('\x1b')) << label;
    std::vector<std::string> warnings;
    std::istringstream in(o.out);
    for (std::string line; std::getline(in, line);) {
      // time, level, caller, message, fields
      std::vector<std::string> parts;
      std::istringstream fields(line);
      for (std::string part; std::getline(fields, part, '\t');) parts.push_back(part);
      if (parts.size() != 5 || parts[1] != "WARN") continue;
      warnings.push_back(parts[3]);
      for (const std::string& want : c.warnings) {
        const size_t tab = want.find('\t');
        if (want.substr(0, tab) == parts[3]) {
          EXPECT_NE(std::string::npos, parts[4].find(want.substr(tab + 1))) << label << line;
        }
      }
    }
    std::vector<std::string> wanted;
    for (const std::string& want : c.warnings) wanted.push_back(want.substr(0, want.find('\t')));
    EXPECT_EQ(wanted, warnings) << label << "\n" << o.out;
  }
}

// The database stage against the test server: each test suite gets a
// scratch database, named to the command through APP_DATABASE_*.
class DatabaseStageTest : public testsupport::MySQLTest {
 protected:
  void SetUp() override {
    MySQLTest::SetUp();
    root_ = makeOperatorTree();
  }
  void TearDown() override { fs::remove_all(root_); }

  std::vector<std::string> env(const std::string& user, const std::string& password) {
    const auto& c = Config();
    return {kSecret,
            "APP_DATABASE_HOST=" + c.Host,
            "APP_DATABASE_PORT=" + std::to_string(c.Port),
            "APP_DATABASE_NAME=" + c.Name,
            "APP_DATABASE_USER=" + user,
            "APP_DATABASE_PASSWORD=" + password};
  }

  int64_t tableCount() {
    auto rows = DB().Query(
        "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE()");
    EXPECT_TRUE(rows) << rows.error().Text();
    return rows ? std::get<int64_t>(rows->Values.at(0).at(0)) : -1;
  }

  fs::path root_;
};

// The tool never creates the default tenant: on an empty database the
// schema is synchronised and the seeding then stops at its first step,
// writing nothing; a second run does the same.
TEST_F(DatabaseStageTest, SynchronisesAnEmptyDatabaseThenNeedsTheDefaultTenant) {
  const auto& c = Config();
  for (int round = 1; round <= 2; ++round) {
    Outcome o = runSeed(root_, "backend", {"-env", "prod"}, env(c.User, c.Password));
    EXPECT_EQ(1, o.status) << "round " << round << "\n" << o.out << o.err;
    EXPECT_EQ("", o.err);
    auto lines = logLines(o.out);
    ASSERT_EQ(1u, lines.size()) << o.out;
    EXPECT_EQ("fatal", lines[0]["level"]);
    EXPECT_EQ("seed pet doctor scenario", lines[0]["msg"]);
    EXPECT_EQ("find default tenant: record not found", lines[0]["error"]);
    // An expected step of the set-up, said in one line: what makes the
    // tenant, and the example for a trial database; no call stack.
    EXPECT_EQ(
        "the back end's set-up creates the default tenant and its administrator; for a trial "
        "database, apply /usr/share/doc/seed-pet-doctor/examples/demo-owner.sql and run again",
        lines[0].value("hint", ""));
    EXPECT_FALSE(lines[0].contains("stacktrace")) << lines[0];
    EXPECT_EQ(27, tableCount()) << "round " << round;
    auto rows =
        DB().Query("SELECT (SELECT COUNT(*) FROM scenarios) + (SELECT COUNT(*) FROM audit_logs)");
    ASSERT_TRUE(rows);
    EXPECT_EQ(model::Value(int64_t{0}), rows->Values[0][0]);
  }
}

TEST_F(DatabaseStageTest, SchemaFailureIsAFatalSynchroniseLine) {
  // An account that may read but not create tables.
  const auto& c = Config();
  const std::string user = "seed_ro_" + std::to_string(::getpid());
  const std::string password = "ro-secret-0123456789";
  ASSERT_TRUE(DB().ExecRaw("CREATE USER '" + user + "'@'%' IDENTIFIED BY '" + password + "'"));
  ASSERT_TRUE(DB().ExecRaw("GRANT SELECT ON `" + c.Name + "`.* TO '" + user + "'@'%'"));
  // An up-to-date schema needs no schema right at all: leave something to
  // change when an earlier test synchronised the database.
  (void)DB().ExecRaw("DROP INDEX idx_sop_runs_external_ref ON sop_runs");

  const int64_t before = tableCount();
  Outcome o = runSeed(root_, "backend", {"-env", "prod"}, env(user, password));
  (void)DB().ExecRaw("DROP USER '" + user + "'@'%'");

  EXPECT_EQ(1, o.status);
  auto lines = logLines(o.out);
  ASSERT_FALSE(lines.empty());
  const auto& fatal = lines.back();
  EXPECT_EQ("fatal", fatal["level"]);
  EXPECT_EQ("synchronize database schema", fatal["msg"]);
  // Which statement is refused first depends on how far the suite's
  // database already is; either way it is the server's refusal.
  EXPECT_NE(std::string::npos,
            fatal["error"].get<std::string>().find(" command denied to user '" + user + "'"))
      << fatal;
  // The refused statement was logged by the data layer first.
  EXPECT_EQ("query failed", lines.front()["msg"]);
  EXPECT_EQ(before, tableCount());
}

// Whole runs against a migrated scratch database with the default tenant,
// from an operator's tree whose docs/ holds the sample knowledge files.
class SeedRunTest : public testsupport::MigratedMySQLTest {
 protected:
  void SetUp() override {
    MigratedMySQLTest::SetUp();
    if (IsSkipped()) return;
    root_ = makeOperatorTree();
    fs::copy(DOCS_DIR, root_ / "docs", fs::copy_options::recursive);
    ASSERT_TRUE(testsupport::ClearTables(DB()));
    ASSERT_TRUE(testsupport::CreateDefaultOwner(DB()));
  }
  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
  }

  std::vector<std::string> env() {
    const auto& c = Config();
    return {kSecret,
            "APP_DATABASE_HOST=" + c.Host,
            "APP_DATABASE_PORT=" + std::to_string(c.Port),
            "APP_DATABASE_NAME=" + c.Name,
            "APP_DATABASE_USER=" + c.User,
            "APP_DATABASE_PASSWORD=" + c.Password};
  }

  std::string snapshot() {
    auto s = testsupport::Snapshot(DB());
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : "";
  }

  std::string counts() {
    auto rows = DB().Query(
        "SELECT (SELECT COUNT(*) FROM scenarios), (SELECT COUNT(*) FROM sops),"
        " (SELECT COUNT(*) FROM script_packages), (SELECT COUNT(*) FROM audit_logs),"
        " (SELECT COUNT(*) FROM multitable_outbox WHERE status = 'pending')");
    EXPECT_TRUE(rows) << rows.error().Text();
    if (!rows) return "";
    std::string out;
    for (const auto& v : rows->Values.at(0)) out += std::to_string(std::get<int64_t>(v)) + " ";
    return out;
  }

  // The package's and the SOP graph's rows by keys, not ids, sorted.
  std::string packageRows() {
    auto rows = DB().Query(
        "SELECT CONCAT_WS('|', 'dim', x.dim_key, x.name, x.sort_order) FROM package_dimensions x"
        " UNION ALL SELECT CONCAT_WS('|', 'value', d.dim_key, x.value_key, x.name,"
        " x.initial_weight, x.sort_order) FROM dimension_values x"
        " JOIN package_dimensions d ON d.id = x.dimension_id"
        " UNION ALL SELECT CONCAT_WS('|', 'script', s.stage_key, x.script_key, x.content,"
        " COALESCE(v.value_key, '-'), x.products) FROM stage_scripts x"
        " JOIN package_stages s ON s.id = x.stage_id"
        " LEFT JOIN dimension_values v ON v.id = x.dimension_value_id"
        " UNION ALL SELECT CONCAT_WS('|', 'option', s.script_key, x.option_key,"
        " COALESCE(v.value_key, '-'), x.effect) FROM script_options x"
        " JOIN stage_scripts s ON s.id = x.script_id"
        " LEFT JOIN dimension_values v ON v.id = x.target_dimension_value_id"
        " UNION ALL SELECT CONCAT_WS('|', 'linkage', f.value_key, t.value_key) FROM"
        " dimension_linkages x JOIN dimension_values f ON f.id = x.from_dimension_value_id"
        " JOIN dimension_values t ON t.id = x.to_dimension_value_id"
        " UNION ALL SELECT CONCAT_WS('|', 'adapter', x.match_value, v.value_key) FROM"
        " package_adapters x JOIN dimension_values v ON v.id = x.target_dimension_value_id"
        " UNION ALL SELECT CONCAT_WS('|', 'node', node_key, title) FROM sop_nodes"
        " UNION ALL SELECT CONCAT_WS('|', 'edge', source_node_key, target_node_key) FROM "
        "sop_edges");
    EXPECT_TRUE(rows) << rows.error().Text();
    if (!rows) return "";
    std::vector<std::string> lines;
    for (const auto& r : rows->Values) lines.push_back(std::get<std::string>(r.at(0)));
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }

  fs::path root_;
};

TEST_F(SeedRunTest, SeedsAndRepeats) {
  // Multi-row INSERTs (the default) and one row per statement store the
  // same rows.
  std::string stored;
  for (const char* perStatement : {"1000", "1"}) {
    SCOPED_TRACE(perStatement);
    ASSERT_TRUE(testsupport::ClearTables(DB()));
    ASSERT_TRUE(testsupport::CreateDefaultOwner(DB()));
    std::vector<std::string> vars = env();
    vars.push_back(std::string("APP_SEED_ROWS_PER_STATEMENT=") + perStatement);
    for (int round = 1; round <= 2; ++round) {
      Outcome o = runSeed(root_, "backend", {"-env", "prod"}, vars);
      ASSERT_EQ(0, o.status) << "round " << round << "\n" << o.out << o.err;
      EXPECT_EQ("", o.err);
      auto lines = logLines(o.out);
      ASSERT_EQ(1u, lines.size()) << o.out;
      EXPECT_EQ("info", lines[0]["level"]);
      EXPECT_EQ("pet doctor scenario is ready", lines[0]["msg"]);
      EXPECT_EQ("norvo-desk-seed", lines[0]["service"]);
      EXPECT_EQ("prod", lines[0]["env"]);
      // What the run changed, in the plan's words; the schema was up to date.
      const std::string changes = lines[0].value("changes", "");
      if (round == 1) {
        EXPECT_TRUE(
            changes.starts_with("scenario 1 created; field 11 created; rule 2 created; "
                                "package 1 created; "))
            << changes;
      } else {
        EXPECT_EQ("nothing", changes);
      }
      EXPECT_EQ(0, lines[0].value("schema_statements", -1));
    }
    // One scenario, SOP and package; two audit rows and one outbox row a run.
    EXPECT_EQ("1 1 1 4 2 ", counts());
    const std::string rows = packageRows();
    if (stored.empty()) stored = rows;
    EXPECT_EQ(stored, rows);
  }
}

// The server's general log, written to its table while the object lives,
// for counting the statements a run's connections send.
class generalLog {
 public:
  explicit generalLog(database::Session& db) : db_(db) {
    // The general log is the server's, shared by every test process that
    // ctest runs at the same time: one of them at a time switches it.
    auto locked = db_.Query("SELECT GET_LOCK('seed-test-general-log', 120)");
    EXPECT_TRUE(locked) << locked.error().Text();
    auto was = db_.Query("SELECT @@GLOBAL.general_log, @@GLOBAL.log_output");
    EXPECT_TRUE(was) << was.error().Text();
    if (was) {
      on_ = was->Values.at(0).at(0) == model::Value(int64_t{1});
      output_ = std::get<std::string>(was->Values.at(0).at(1));
    }
    auto set = db_.ExecRaw("SET GLOBAL log_output = 'TABLE'; SET GLOBAL general_log = 1");
    EXPECT_TRUE(set) << set.error().Text();
  }
  ~generalLog() {
    (void)db_.Exec("SET GLOBAL log_output = ?", output_);
    if (!on_) (void)db_.ExecRaw("SET GLOBAL general_log = 0");
    (void)db_.Query("SELECT RELEASE_LOCK('seed-test-general-log')");
  }

  // The last connection (thread) the log has seen.
  uint64_t Last() {
    auto rows = db_.Query("SELECT COALESCE(MAX(thread_id), 0) FROM mysql.general_log");
    EXPECT_TRUE(rows) << rows.error().Text();
    return rows ? asNumber(rows->Values.at(0).at(0)) : 0;
  }
  // The statements answered on connections to database opened after
  // thread after: every command but connecting, quitting and closing a
  // statement, which gets no answer. Each is one round trip.
  uint64_t Answered(const std::string& database, uint64_t after) {
    auto rows = db_.Query(
        "SELECT COUNT(*) FROM mysql.general_log WHERE thread_id > ?"
        " AND command_type NOT IN ('Connect', 'Quit', 'Close stmt')"
        " AND thread_id IN (SELECT thread_id FROM mysql.general_log"
        "  WHERE command_type = 'Connect' AND argument LIKE ?)",
        after, "% on " + database + " using %");
    EXPECT_TRUE(rows) << rows.error().Text();
    return rows ? asNumber(rows->Values.at(0).at(0)) : 0;
  }

 private:
  static uint64_t asNumber(const model::Value& v) {
    if (const auto* u = std::get_if<uint64_t>(&v)) return *u;
    if (const auto* i = std::get_if<int64_t>(&v)) return static_cast<uint64_t>(*i);
    if (const auto* t = std::get_if<std::string>(&v)) return std::stoull(*t);  // a decimal
    return 0;
  }

  database::Session& db_;
  bool on_ = false;
  std::string output_ = "FILE";
};

// A run's round trips barely grow with the knowledge: each table's rows go
// in a few statements, whatever their number. Counted by the server on a
// synchronised schema (the schema's part is then its catalogue queries),
// for the sample and a corpus ten times its size.
TEST_F(SeedRunTest, RoundTripsBarelyGrowWithTheKnowledge) {
  const fs::path big = root_ / "x10";
  ASSERT_EQ(
      0, std::system(
             (std::string(CORPUS_GEN) + " synthetic 10 " + big.string() + " >/dev/null").c_str()));
  auto conn = DB().Acquire();  // the counting's own, opened before any run
  ASSERT_TRUE(conn);
  generalLog log(*conn);
  // At most, for a first and a repeated run of the sample; ten times the
  // knowledge may add a statement or two per table.
  constexpr uint64_t kFirst = 150, kRepeated = 80, kGrowth = 30;
  uint64_t sample[2] = {0, 0};
  for (const char* corpus : {"sample", "x10"}) {
    SCOPED_TRACE(corpus);
    ASSERT_TRUE(testsupport::ClearTables(DB()));
    ASSERT_TRUE(testsupport::CreateDefaultOwner(DB()));
    std::vector<std::string> args{"-env", "prod"};
    const bool isSample = std::string_view(corpus) == "sample";
    if (!isSample) {
      for (const auto& o : knowledge::kKnowledgeOptions) {
        const std::string path(o.defaultPath);
        args.push_back("-" + std::string(o.name));
        args.push_back((big / path.substr(path.rfind('/') + 1)).string());
      }
    }
    for (int run = 0; run < 2; ++run) {
      const uint64_t after = log.Last();
      Outcome o = runSeed(root_, "backend", args, env());
      ASSERT_EQ(0, o.status) << o.out << o.err;
      const uint64_t trips = log.Answered(Config().Name, after);
      const char* which = run == 0 ? "first run" : "repeated run";
      EXPECT_LE(trips, run == 0 ? kFirst : kRepeated) << which;
      if (isSample) {
        sample[run] = trips;
      } else {
        EXPECT_LE(trips, sample[run] + kGrowth) << which << " against the sample's " << sample[run];
      }
      std::printf("%s %s: %llu round trips\n", corpus, which,
                  static_cast<unsigned long long>(trips));
    }
  }
}

// A run that had to complete the schema says so, and counts what that
// changed in the rows.
TEST_F(SeedRunTest, ReadyLineCountsSchemaStatements) {
  ASSERT_EQ(0, runSeed(root_, "backend", {"-env", "prod"}, env()).status);
  auto dropped = DB().ExecRaw("ALTER TABLE scenarios DROP COLUMN goal");
  ASSERT_TRUE(dropped) << dropped.error().Text();
  Outcome o = runSeed(root_, "backend", {"-env", "prod"}, env());
  ASSERT_EQ(0, o.status) << o.out << o.err;
  auto lines = logLines(o.out);
  ASSERT_EQ(1u, lines.size()) << o.out;
  EXPECT_EQ("scenario 1 updated", lines[0].value("changes", ""));
  EXPECT_EQ(1, lines[0].value("schema_statements", -1));
}

// A row broken by hand that the run replaces anyway (a NULL stage name)
// does not stop the run for the sake of counting its changes.
TEST_F(SeedRunTest, UncountableChangesDoNotStopTheRun) {
  ASSERT_EQ(0, runSeed(root_, "backend", {"-env", "prod"}, env()).status);
  for (const char* sql : {"ALTER TABLE package_stages MODIFY name varchar(128) NULL",
                          "UPDATE package_stages SET name = NULL WHERE stage_key = 'symptom'"}) {
    auto done = DB().ExecRaw(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().Text();
  }
  Outcome o = runSeed(root_, "backend", {"-env", "prod"}, env());
  auto restored = DB().ExecRaw("ALTER TABLE package_stages MODIFY name varchar(128) NOT NULL");
  EXPECT_TRUE(restored) << restored.error().Text();
  ASSERT_EQ(0, o.status) << o.out << o.err;
  auto lines = logLines(o.out);
  ASSERT_EQ(1u, lines.size()) << o.out;
  EXPECT_EQ("not counted: scan name: got NULL, want a text", lines[0].value("changes", ""));
}

TEST_F(SeedRunTest, MissingKnowledgeFileIsFatalAndRollsBack) {
  const std::string before = snapshot();
  fs::remove(root_ / "docs" / "疾病确认话术.json");
  Outcome o = runSeed(root_, "backend", {"-env", "prod"}, env());
  EXPECT_EQ(1, o.status);
  auto lines = logLines(o.out);
  ASSERT_FALSE(lines.empty()) << o.out;
  EXPECT_EQ("fatal", lines.back()["level"]);
  EXPECT_EQ("seed pet doctor scenario", lines.back()["msg"]);
  EXPECT_NE(std::string::npos,
            lines.back()["error"].get<std::string>().find("no such file or directory"))
      << lines.back();
  // Where it was looked for and how to point elsewhere.
  EXPECT_EQ("knowledge file ../docs/疾病确认话术.json: no such file or directory; looked in " +
                (root_ / "docs").string() +
                " (the default ../docs under the working directory); -docs DIR or "
                "APP_SEED_KNOWLEDGE_DIR names the folder of the eight files, "
                "-confirm-script-file this file alone",
            lines.back().value("hint", ""))
      << lines.back();
  EXPECT_EQ(before, snapshot());
}

// Run from anywhere: the knowledge folder named by -docs or by the setting
// (a file option still wins), and a missing one named with where it was
// looked for.
TEST_F(SeedRunTest, KnowledgeFolderFromDocsOrSetting) {
  const std::string docs = (root_ / "docs").string();
  const std::string configs = (root_ / "backend" / "configs").string();
  fs::create_directories(root_ / "other");
  fs::copy_file(root_ / "docs" / "症状分类.json", root_ / "other" / "分类.json");
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string error;  // empty: the run succeeds
  } kCases[] = {
      {"-docs", {"-docs", docs}, {}, ""},
      {"setting", {}, {"APP_SEED_KNOWLEDGE_DIR=" + docs}, ""},
      {"-docs before the setting", {"-docs", docs}, {"APP_SEED_KNOWLEDGE_DIR=/nowhere"}, ""},
      {"a file option before -docs",
       {"-docs", docs, "-classification-file", (root_ / "other" / "分类.json").string()},
       {},
       ""},
      {"-docs missing",
       {"-docs", "gone"},
       {"APP_SEED_KNOWLEDGE_DIR=" + docs},
       "no knowledge file in " + (root_ / "empty" / "gone").string() +
           " (given by -docs); -docs DIR or APP_SEED_KNOWLEDGE_DIR names the folder of the "
           "eight files"},
      {"setting missing",
       {},
       {"APP_SEED_KNOWLEDGE_DIR=/nowhere"},
       "no knowledge file in /nowhere (seed.knowledge_dir, APP_SEED_KNOWLEDGE_DIR); -docs DIR "
       "or APP_SEED_KNOWLEDGE_DIR names the folder of the eight files"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-env", "prod", "-config-dir", configs};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::vector<std::string> e = env();
    e.insert(e.end(), c.env.begin(), c.env.end());
    Outcome o = runSeed(root_, "empty", args, e);
    auto lines = logLines(o.out);
    ASSERT_FALSE(lines.empty()) << o.out << o.err;
    if (c.error.empty()) {
      EXPECT_EQ(0, o.status) << o.out << o.err;
      EXPECT_EQ("pet doctor scenario is ready", lines.back()["msg"]);
    } else {
      EXPECT_EQ(1, o.status);
      EXPECT_EQ("seed pet doctor scenario", lines.back()["msg"]);
      EXPECT_EQ(c.error, lines.back().value("hint", ""));
    }
  }
}

// A knowledge file that would once have taken the process down or been
// read in part: a workbook of a few tens of kilobytes naming a 32 MiB
// shared string 400 times (13 GB, then a signal), and a NUL byte followed
// by garbage after a JSON document (ignored). The run ends with its fatal
// line and keeps nothing.
TEST_F(SeedRunTest, HostileKnowledgeFileIsFatalAndRollsBack) {
  const std::string before = snapshot();
  const fs::path workbook = root_ / "docs" / "症状-疾病-方案.xlsx";
  const fs::path smallCategories = root_ / "docs" / "症状小类-大类.json";
  const fs::path savedWorkbook = root_ / "saved.xlsx";
  fs::copy_file(workbook, savedWorkbook);
  testsupport::WriteRepeatedStringWorkbook(workbook.string(), std::string(size_t{32} << 20, 'a'),
                                           400);
  ASSERT_FALSE(HasFatalFailure());
  const std::string garbage("\0{\"garbage\": [1,2", 17);
  const struct {
    const char* name;
    std::string error;
  } kCases[] = {
      {"workbook",
       "open pet knowledge ../docs/症状-疾病-方案.xlsx: xl/sharedStrings.xml: shared "
       "string 0 is longer than 1048576 bytes"},
      {"NUL", "unexpected NUL byte outside a string"},
  };
  for (const auto& c : kCases) {
    if (std::string(c.name) == "NUL") {
      fs::copy_file(savedWorkbook, workbook, fs::copy_options::overwrite_existing);
      std::ofstream(smallCategories, std::ios::binary | std::ios::app) << garbage;
    }
    Outcome o = runSeed(root_, "backend", {"-env", "prod"}, env());
    EXPECT_EQ(1, o.status) << c.name << "\n" << o.err;
    auto lines = logLines(o.out);
    ASSERT_FALSE(lines.empty()) << o.out;
    EXPECT_EQ("fatal", lines.back()["level"]) << c.name;
    EXPECT_EQ("seed pet doctor scenario", lines.back()["msg"]) << c.name;
    EXPECT_NE(std::string::npos, lines.back()["error"].get<std::string>().find(c.error))
        << lines.back();
    EXPECT_EQ(before, snapshot()) << c.name;
  }
}

// A knowledge file that is a named pipe or never ends fails the run at once,
// naming the file, instead of holding the seeding transaction open.
TEST_F(SeedRunTest, KnowledgeFileThatIsNoRegularFileIsFatal) {
  const std::string before = snapshot();
  const fs::path file = root_ / "docs" / "症状询问话术.json";
  for (const char* kind : {"pipe", "zero"}) {
    fs::remove(file);
    if (std::string(kind) == "pipe") {
      ASSERT_EQ(0, ::mkfifo(file.c_str(), 0600));
    } else {
      fs::create_symlink("/dev/zero", file);
    }
    Child child = spawnSeed(root_, "backend", {"-env", "prod"}, env());
    Outcome o = waitSeedAtMost(child, std::chrono::seconds(60));
    EXPECT_EQ(1, o.status) << kind;
    auto lines = logLines(o.out);
    ASSERT_FALSE(lines.empty()) << kind;
    EXPECT_EQ("seed pet doctor scenario", lines.back()["msg"]) << kind;
    EXPECT_EQ(
        std::string("read pet script map ../docs/症状询问话术.json: not a regular file but ") +
            (std::string(kind) == "pipe" ? "a named pipe" : "a character device"),
        lines.back()["error"])
        << kind;
    EXPECT_EQ(before, snapshot()) << kind;
  }
}

// The seeding connection is killed from another session while its
// transaction waits on a row lock the test holds: nothing of the run stays.
TEST_F(SeedRunTest, ConnectionKilledMidTransactionLeavesNothing) {
  ASSERT_EQ(0, runSeed(root_, "backend", {"-env", "prod"}, env()).status);
  const std::string before = snapshot();

  // The run blocks at the update of the SOP row, after the fields, rules
  // and the package were written.
  auto holder = DB().Begin();
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->Query("SELECT id FROM sops FOR UPDATE"));
  Child child = spawnSeed(root_, "backend", {"-env", "prod"}, env());

  std::optional<model::Value> victim;
  for (int i = 0; i < 300 && !victim; ++i) {
    auto rows = DB().Query(
        "SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE 'UPDATE `sops`%'");
    ASSERT_TRUE(rows) << rows.error().Text();
    if (!rows->Values.empty()) victim = rows->Values[0][0];
    if (!victim) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(victim) << "the run never reached the SOP update";
  const std::string id = std::holds_alternative<int64_t>(*victim)
                             ? std::to_string(std::get<int64_t>(*victim))
                             : std::to_string(std::get<uint64_t>(*victim));
  ASSERT_TRUE(DB().ExecRaw("KILL CONNECTION " + id));
  ASSERT_TRUE(holder->Rollback());

  Outcome o = waitSeed(child);
  EXPECT_EQ(1, o.status) << o.out << o.err;
  auto lines = logLines(o.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ("fatal", lines.back()["level"]);
  EXPECT_EQ("seed pet doctor scenario", lines.back()["msg"]);
  EXPECT_EQ(before, snapshot());
}

// The knowledge files of an operator's tree (ROOT/docs) under the default
// options' names, as a run started in ROOT/backend reads them.
knowledge::KnowledgeFiles treeFiles(const fs::path& root) {
  knowledge::KnowledgeFiles files;
  for (const auto& option : knowledge::kKnowledgeOptions)
    files.*option.member = (root / "backend" / std::string(option.defaultPath)).string();
  return files;
}

// Saves, to path, a plan of what db now holds and of the knowledge files of
// root's tree: the plan a run started now would apply. Its body is left
// empty; only its digests are checked.
void savePlanOfNow(database::DB& db, const std::string& databaseName, const fs::path& root,
                   const std::string& path) {
  auto owner = seeding::seedOwner(db);
  ASSERT_TRUE(owner) << owner.error().Text();
  seeding::SavedPlan plan;
  plan.Version = version::Text();
  plan.Database = databaseName;
  plan.TenantID = owner->Tenant.ID;
  plan.UserID = owner->User.ID;
  auto knowledge = seeding::DigestKnowledgeFiles(treeFiles(root));
  ASSERT_TRUE(knowledge) << knowledge.error().Text();
  plan.Knowledge = *knowledge;
  auto tables =
      db.Query("SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE()");
  ASSERT_TRUE(tables) << tables.error().Text();
  std::set<std::string> existing;
  for (const auto& row : tables->Values) existing.insert(std::get<std::string>(row.at(0)));
  auto stored = seeding::DigestStoredRows(db, plan.TenantID, plan.UserID, existing, {});
  ASSERT_TRUE(stored) << stored.error().Text();
  plan.Stored = *stored;
  plan.Plan = nlohmann::ordered_json::object();
  auto written = seeding::WriteSavedPlan(path, plan);
  ASSERT_TRUE(written) << written.error().Text();
}

// Names in dir, sorted.
std::vector<std::string> entriesOf(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A run given a saved plan builds its package from the bytes it compared,
// kept in memory: it writes nothing under the temporary directory (which
// another local user might reach), needs none (TMPDIR may name nothing),
// and leaves nothing there whatever signal ends it.
TEST_F(SeedRunTest, SavedPlanRunWritesNoTemporaryFile) {
  ASSERT_EQ(0, runSeed(root_, "backend", {"-env", "prod"}, env()).status);
  testsupport::ScratchDir scratch("saved_plan_tmp");
  const std::string tmp = scratch.file("tmp");
  fs::create_directory(tmp);
  const std::string planFile = scratch.file("plan.json");

  // TMPDIR naming no directory at all.
  savePlanOfNow(DB(), Config().Name, root_, planFile);
  auto e = env();
  e.push_back("TMPDIR=" + scratch.file("none"));
  Outcome o = runSeed(root_, "backend", {"-env", "prod", "-plan", planFile}, e);
  EXPECT_EQ(0, o.status) << o.out << o.err;

  // Runs ended by a signal while their transaction waits for a row lock
  // the test holds (the knowledge files are read by then).
  e = env();
  e.push_back("TMPDIR=" + tmp);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(sig);
    savePlanOfNow(DB(), Config().Name, root_, planFile);
    auto holder = DB().Begin();
    ASSERT_TRUE(holder);
    ASSERT_TRUE(holder->Query("SELECT id FROM sops FOR UPDATE"));
    Child child = spawnSeed(root_, "backend", {"-env", "prod", "-plan", planFile}, e);
    auto id = sessionRunning(DB(), "%`sops`");
    ASSERT_TRUE(id) << "the run never waited for the SOP row";
    ASSERT_EQ(0, ::kill(child.pid, sig));
    int wstatus = 0;
    ASSERT_EQ(child.pid, ::waitpid(child.pid, &wstatus, 0));
    EXPECT_TRUE(WIFSIGNALED(wstatus));
    ASSERT_TRUE(holder->Rollback());
    EXPECT_EQ(std::vector<std::string>{}, entriesOf(tmp));
    EXPECT_TRUE(sessionGone(DB(), *id));
  }
}

// One connection is enough: the lock's connection synchronises the schema
// and carries the seeding transaction.
TEST_F(SeedRunTest, OneConnectionSuffices) {
  auto e = env();
  e.push_back("APP_DATABASE_MAX_OPEN_CONNECTIONS=1");
  Outcome o = runSeed(root_, "backend", {"-env", "prod"}, e);
  EXPECT_EQ(0, o.status) << o.out << o.err;
  EXPECT_EQ("1 1 1 2 1 ", counts());
}

// The connection id of the session running a statement that starts with
// prefix, waiting up to 15 seconds for it to appear.
std::optional<std::string> sessionRunning(database::Session& db, const std::string& prefix) {
  for (int i = 0; i < 300; ++i) {
    auto rows =
        // Not this query's own session, whose text holds the pattern.
        db.Query("SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE ? AND ID <> "
                 "CONNECTION_ID()",
                 prefix + "%");
    if (!rows) return std::nullopt;
    if (!rows->Values.empty()) {
      const model::Value& v = rows->Values[0][0];
      return std::holds_alternative<int64_t>(v) ? std::to_string(std::get<int64_t>(v))
                                                : std::to_string(std::get<uint64_t>(v));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

// Whether the session id has left the server, waiting up to 30 seconds.
bool sessionGone(database::Session& db, const std::string& id) {
  for (int i = 0; i < 600; ++i) {
    auto rows = db.Query("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ?",
                         std::stoll(id));
    if (rows && rows->Values[0][0] == model::Value(int64_t{0})) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Waits for the run to end, at most limit; a run still going then is
// killed and reported as status -1.
Outcome waitSeedAtMost(const Child& child, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int wstatus = 0;
  while (::waitpid(child.pid, &wstatus, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child.pid, SIGCONT);
      ::kill(child.pid, SIGKILL);
      ::waitpid(child.pid, &wstatus, 0);
      ADD_FAILURE() << "the run did not end within " << limit.count() << "s";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Outcome o;
  o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  o.out = readAll(child.out);
  o.err = readAll(child.err);
  return o;
}

// A run whose process is stopped mid-transaction (a frozen machine) does
// not keep its transaction and the seeding lock: the server ends its
// session after the configured wait_timeout.
TEST_F(SeedRunTest, StoppedRunIsEndedByTheServer) {
  ASSERT_EQ(0, runSeed(root_, "backend", {"-env", "prod"}, env()).status);
  const std::string before = snapshot();
  const std::string lock = seeding::seedingLockName(Config().Name);

  // The run waits at the update of the SOP row, after the fields, rules
  // and the package were written; it is stopped there.
  auto holder = DB().Begin();
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->Query("SELECT id FROM sops FOR UPDATE"));
  auto e = env();
  e.push_back("APP_DATABASE_WAIT_TIMEOUT=2s");
  Child child = spawnSeed(root_, "backend", {"-env", "prod"}, e);
  auto id = sessionRunning(DB(), "UPDATE `sops`");
  ASSERT_TRUE(id) << "the run never reached the SOP update";
  ASSERT_EQ(0, ::kill(child.pid, SIGSTOP));
  // The update completes; the session then waits for its stopped client.
  ASSERT_TRUE(holder->Rollback());

  EXPECT_TRUE(sessionGone(DB(), *id)) << "the server kept the stopped run's session";
  auto free = DB().Query("SELECT IS_FREE_LOCK(?)", lock);
  ASSERT_TRUE(free);
  EXPECT_EQ(model::Value(int64_t{1}), free->Values[0][0]);
  EXPECT_EQ(before, snapshot());

  ASSERT_EQ(0, ::kill(child.pid, SIGCONT));
  Outcome o = waitSeedAtMost(child, std::chrono::seconds(60));
  EXPECT_EQ(1, o.status) << o.out << o.err;
  auto lines = logLines(o.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ("fatal", lines.back()["level"]);
  EXPECT_EQ("seed pet doctor scenario", lines.back()["msg"]);
  EXPECT_EQ(before, snapshot());
}

// A server that stops answering (a stalled host, a half-open connection)
// ends the run at the read timeout with a fatal line; once the server
// resumes, nothing of the run is there.
TEST(StalledServerTest, EndsTheRunAtTheReadTimeoutKeepingNothing) {
  std::string why;
  auto server = testsupport::OwnServer::Start(TOOLS_DIR, why);
  if (!server) {
    if (testsupport::DatabaseRequired()) FAIL() << why;
    GTEST_SKIP() << why;
  }
  auto log = logger::New("test", "seed-test");
  ASSERT_TRUE(log);
  config::DatabaseConfig cfg = server->cfg;
  cfg.ReadTimeout = std::chrono::minutes(2);
  cfg.WriteTimeout = std::chrono::minutes(2);
  cfg.WaitTimeout = std::chrono::minutes(5);
  auto db = database::Open(cfg, *log);
  ASSERT_TRUE(db) << db.error().Text();
  ASSERT_TRUE(database::AutoMigrate(*db));
  ASSERT_TRUE(testsupport::CreateDefaultOwner(*db));

  const fs::path root = makeOperatorTree();
  fs::copy(DOCS_DIR, root / "docs", fs::copy_options::recursive);
  const std::vector<std::string> env = {kSecret,
                                        "APP_DATABASE_HOST=127.0.0.1",
                                        "APP_DATABASE_PORT=" + std::to_string(cfg.Port),
                                        "APP_DATABASE_NAME=" + cfg.Name,
                                        "APP_DATABASE_USER=" + cfg.User,
                                        "APP_DATABASE_PASSWORD=" + cfg.Password,
                                        "APP_DATABASE_READ_TIMEOUT=3s"};
  ASSERT_EQ(0, runSeed(root, "backend", {"-env", "prod"}, env).status);
  auto before = testsupport::Snapshot(*db);
  ASSERT_TRUE(before);

  // The run waits at the update of the SOP row, after the fields, rules and
  // the package were written; the server is stopped there.
  auto holder = db->Begin();
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->Query("SELECT id FROM sops FOR UPDATE"));
  Child child = spawnSeed(root, "backend", {"-env", "prod"}, env);
  auto id = sessionRunning(*db, "UPDATE `sops`");
  ASSERT_TRUE(id) << "the run never reached the SOP update";
  ASSERT_EQ(0, ::kill(server->pid, SIGSTOP));
  Outcome o = waitSeedAtMost(child, std::chrono::seconds(30));
  ASSERT_EQ(0, ::kill(server->pid, SIGCONT));

  EXPECT_EQ(1, o.status) << o.out << o.err;
  EXPECT_EQ("", o.err);
  auto lines = logLines(o.out);
  ASSERT_FALSE(lines.empty()) << o.out;
  EXPECT_EQ("fatal", lines.back()["level"]);
  EXPECT_EQ("seed pet doctor scenario", lines.back()["msg"]);
  EXPECT_NE(std::string::npos,
            lines.back()["error"].get<std::string>().find("Lost connection to server"))
      << lines.back();

  ASSERT_TRUE(holder->Rollback());
  EXPECT_TRUE(sessionGone(*db, *id)) << "the server kept the run's session";
  auto after = testsupport::Snapshot(*db);
  ASSERT_TRUE(after);
  EXPECT_EQ(*before, *after);
  fs::remove_all(root);
}

// Several operators at once: the runs queue on the seeding lock, which the
// test holds until every run is waiting for it.
TEST_F(SeedRunTest, ConcurrentRunsSeedOnce) {
  auto conn = DB().Acquire();
  ASSERT_TRUE(conn);
  const std::string name = seeding::seedingLockName(Config().Name);
  auto got = conn->Query("SELECT GET_LOCK(?, 5)", name);
  ASSERT_TRUE(got);
  ASSERT_EQ(model::Value(int64_t{1}), got->Values[0][0]);

  constexpr int kRuns = 4;
  std::vector<Child> children;
  for (int i = 0; i < kRuns; ++i)
    children.push_back(
        spawnSeed(root_, "backend", {"-env", "prod"}, env(), "run" + std::to_string(i)));
  for (int i = 0; i < kRuns; ++i) {
    bool waiting = false;
    for (int tries = 0; tries < 400 && !waiting; ++tries) {
      waiting = readAll(children[i].out).find("waiting for seeding lock") != std::string::npos;
      if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(waiting) << "run " << i;
  }
  ASSERT_TRUE(conn->Query("SELECT RELEASE_LOCK(?)", name));

  for (int i = 0; i < kRuns; ++i) {
    Outcome o = waitSeed(children[i]);
    auto lines = logLines(o.out);
    ASSERT_FALSE(lines.empty()) << "run " << i;
    EXPECT_EQ("warn", lines.front()["level"]) << o.out;
    EXPECT_EQ("waiting for seeding lock", lines.front()["msg"]) << o.out;
    EXPECT_EQ(name, lines.front()["lock"]);
    if (o.status == 0) {
      EXPECT_EQ("pet doctor scenario is ready", lines.back()["msg"]) << o.out;
    } else {
      // A run may give up waiting, and then changes nothing.
      EXPECT_EQ(1, o.status);
      EXPECT_EQ("acquire seeding lock", lines.back()["msg"]) << o.out;
    }
  }
  auto rows = DB().Query(
      "SELECT (SELECT COUNT(*) FROM scenarios), (SELECT COUNT(*) FROM sops),"
      " (SELECT COUNT(*) FROM script_packages)");
  ASSERT_TRUE(rows);
  EXPECT_EQ(model::Value(int64_t{1}), rows->Values[0][0]);
  EXPECT_EQ(model::Value(int64_t{1}), rows->Values[0][1]);
  EXPECT_EQ(model::Value(int64_t{1}), rows->Values[0][2]);
}

// A run that cannot get the lock within its 30 seconds ends before it
// touches anything, the schema included.
class SeedLockTimeoutTest : public testsupport::MySQLTest {};

TEST_F(SeedLockTimeoutTest, GivesUpNamingTheHolderAndChangesNothing) {
  const fs::path root = makeOperatorTree();
  auto conn = DB().Acquire();
  ASSERT_TRUE(conn);
  const std::string name = seeding::seedingLockName(Config().Name);
  auto got = conn->Query("SELECT GET_LOCK(?, 5), CONNECTION_ID()", name);
  ASSERT_TRUE(got);
  ASSERT_EQ(model::Value(int64_t{1}), got->Values[0][0]);
  const model::Value& idValue = got->Values[0][1];
  const std::string holder = std::holds_alternative<int64_t>(idValue)
                                 ? std::to_string(std::get<int64_t>(idValue))
                                 : std::to_string(std::get<uint64_t>(idValue));

  const auto& c = Config();
  Outcome o = runSeed(root, "backend", {"-env", "prod"},
                      {kSecret, "APP_DATABASE_HOST=" + c.Host,
                       "APP_DATABASE_PORT=" + std::to_string(c.Port), "APP_DATABASE_NAME=" + c.Name,
                       "APP_DATABASE_USER=" + c.User, "APP_DATABASE_PASSWORD=" + c.Password});
  fs::remove_all(root);
  EXPECT_EQ(1, o.status);
  auto lines = logLines(o.out);
  ASSERT_EQ(2u, lines.size()) << o.out;
  EXPECT_EQ("waiting for seeding lock", lines[0]["msg"]);
  EXPECT_EQ(holder, lines[0]["holder"]);
  EXPECT_EQ("fatal", lines[1]["level"]);
  EXPECT_EQ("acquire seeding lock", lines[1]["msg"]);
  const std::string error = lines[1]["error"];
  EXPECT_TRUE(error.starts_with("seeding lock \"" + name + "\" is held by connection " + holder +
                                "; waited 3"))
      << error;

  auto tables =
      DB().Query("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE()");
  ASSERT_TRUE(tables);
  EXPECT_EQ(model::Value(int64_t{0}), tables->Values[0][0]);
}

// A run with exactly the grants the README lists for production (CREATE,
// ALTER, INDEX, SELECT, INSERT, UPDATE, DELETE on the database, nothing
// global) synchronises an empty database and one that lacks a column and
// an index; once the schema is up to date, the schema rights are not even
// used.
class LeastPrivilegeTest : public testsupport::MySQLTest {};

TEST_F(LeastPrivilegeTest, RunsWithTheListedGrants) {
  const fs::path root = makeOperatorTree();
  fs::copy(DOCS_DIR, root / "docs", fs::copy_options::recursive);
  const auto& c = Config();
  const std::string suffix = std::to_string(::getpid());
  const std::string password = "least-0123456789";
  std::vector<std::string> users;
  auto account = [&](const std::string& name, const std::string& grants) {
    const std::string user = name + "_" + suffix;
    EXPECT_TRUE(DB().ExecRaw("CREATE USER '" + user + "'@'%' IDENTIFIED BY '" + password + "'"));
    EXPECT_TRUE(DB().ExecRaw("GRANT " + grants + " ON `" + c.Name + "`.* TO '" + user + "'@'%'"));
    users.push_back(user);
    return user;
  };
  auto run = [&](const std::string& user) {
    return runSeed(root, "backend", {"-env", "prod"},
                   {kSecret, "APP_DATABASE_HOST=" + c.Host,
                    "APP_DATABASE_PORT=" + std::to_string(c.Port), "APP_DATABASE_NAME=" + c.Name,
                    "APP_DATABASE_USER=" + user, "APP_DATABASE_PASSWORD=" + password});
  };
  auto last = [](const Outcome& o) {
    auto lines = logLines(o.out);
    return lines.empty() ? nlohmann::json() : lines.back();
  };

  const std::string least =
      account("seed_least", "CREATE, ALTER, INDEX, SELECT, INSERT, UPDATE, DELETE");
  // Empty database: every table is created, then the default tenant is
  // missing.
  Outcome o = run(least);
  EXPECT_EQ(1, o.status) << o.out << o.err;
  EXPECT_EQ("find default tenant: record not found", last(o).value("error", "")) << o.out;
  ASSERT_TRUE(testsupport::CreateDefaultOwner(DB()));
  // A column and an index to add.
  ASSERT_TRUE(DB().ExecRaw(
      "ALTER TABLE refresh_tokens DROP COLUMN expires_at; DROP INDEX idx_sop_runs_external_ref ON "
      "sop_runs"));
  o = run(least);
  EXPECT_EQ(0, o.status) << o.out << o.err;
  EXPECT_EQ("pet doctor scenario is ready", last(o).value("msg", "")) << o.out;

  const std::string writer = account("seed_dml", "SELECT, INSERT, UPDATE, DELETE");
  o = run(writer);
  EXPECT_EQ(0, o.status) << o.out << o.err;
  EXPECT_EQ("pet doctor scenario is ready", last(o).value("msg", "")) << o.out;

  for (const auto& user : users) (void)DB().ExecRaw("DROP USER '" + user + "'@'%'");
  fs::remove_all(root);
}

}  // namespace
