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
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "internal/testsupport/mysql_fixture.h"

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
    "    \tconfiguration directory (default \"configs\")\n"
    "  -confirm-script-file string\n"
    "    \tpet disease confirm script JSON file (default \"../docs/疾病确认话术.json\")\n"
    "  -env string\n"
    "    \truntime environment\n"
    "  -knowledge-file string\n"
    "    \tpet SKU knowledge Excel file (default \"../docs/症状-疾病-方案.xlsx\")\n"
    "  -pre-guide-file string\n"
    "    \tpet pre-symptom guide script JSON file (default \"../docs/症状确认前引导话术.json\")\n"
    "  -script-file string\n"
    "    \tpet script knowledge JSON file (default \"../docs/症状-疾病-话术.json\")\n"
    "  -small-ask-script-file string\n"
    "    \tpet symptom small ask script JSON file (default \"../docs/症状小类询问话术.json\")\n"
    "  -small-category-file string\n"
    "    \tpet symptom small category mapping JSON file (default "
    "\"../docs/症状小类-大类.json\")\n";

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

// Runs the binary in ROOT/dir with only PATH and the given variables set.
Outcome runSeed(const fs::path& root, const std::string& dir, const std::vector<std::string>& args,
                const std::vector<std::string>& env) {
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

  const std::string cwd = (root / dir).string();
  const std::string outPath = (root / "stdout").string();
  const std::string errPath = (root / "stderr").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, SEED_BINARY, &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  Outcome outcome;
  if (spawned != 0) {
    ADD_FAILURE() << "spawn " SEED_BINARY ": " << spawned;
    return outcome;
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  outcome.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  outcome.out = readAll(outPath);
  outcome.err = readAll(errPath);
  return outcome;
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
  };
  for (const auto& c : kCases) {
    Outcome o = run("empty", c.args);
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(c.status, o.status) << label;
    EXPECT_EQ(std::string(c.message) + kUsage, o.err) << label;
    EXPECT_EQ("", o.out) << label;
  }
}

TEST_F(SeedCommandTest, ConfigurationFailures) {
  const std::string secret = "APP_AUTH_JWT_SECRET=0123456789abcdef";
  static const struct {
    const char* dir;
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char* err;
  } kCases[] = {
      {"backend",
       {},
       {"APP_AUTH_JWT_SECRET=too-short"},
       "load configuration: auth.jwt_secret must contain at least 16 characters\n"},
      {"empty",
       {},
       {},
       "load configuration: load base config configs/config.yml: open configs/config.yml: no "
       "such file or directory\n"},
      {"empty",
       {"-config-dir", "../backend/configs/", "pos", "-x"},
       {},
       "load configuration: auth.jwt_secret must contain at least 16 characters\n"},
      // An empty -env falls back to APP_ENV: production needs a password.
      {"backend",
       {"-env="},
       {"APP_ENV= Production", secret},
       "load configuration: database password is required in production\n"},
      {"backend",
       {"--env", "staging"},
       {"APP_ENV=prod", secret, "APP_SERVER_PORT=http"},
       "load configuration: load base config configs/config.yml: parsing field Port env "
       "APP_SERVER_PORT: invalid integer \"http\"\n"},
  };
  for (const auto& c : kCases) {
    Outcome o = run(c.dir, c.args, c.env);
    std::string label = ::testing::PrintToString(c.args) + ::testing::PrintToString(c.env);
    EXPECT_EQ(1, o.status) << label;
    EXPECT_EQ(c.err, o.err) << label;
    EXPECT_EQ("", o.out) << label;  // no log line before the logger exists
  }
}

// The production log is JSON lines; returns them parsed.
std::vector<nlohmann::json> logLines(const std::string& out) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false));
    EXPECT_FALSE(lines.back().is_discarded()) << line;
  }
  return lines;
}

const char* const kSecret = "APP_AUTH_JWT_SECRET=0123456789abcdef0123";

TEST_F(SeedCommandTest, NothingListeningIsAFatalConnectLine) {
  // A bound socket that does not listen: connections to it are refused, and
  // no other process can take the port meanwhile.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  socklen_t len = sizeof addr;
  ASSERT_EQ(0, ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len));
  const std::string port = std::to_string(ntohs(addr.sin_port));

  const std::string password = "p@ss:w/rd-never-shown";
  Outcome o = run("backend", {"-env", "prod"},
                  {kSecret, "APP_DATABASE_PORT=" + port, "APP_DATABASE_PASSWORD=" + password});
  ::close(fd);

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

TEST_F(DatabaseStageTest, SynchronisesAnEmptyDatabaseAndRepeats) {
  const auto& c = Config();
  for (int round = 1; round <= 2; ++round) {
    Outcome o = runSeed(root_, "backend", {"-env", "test"}, env(c.User, c.Password));
    EXPECT_EQ(0, o.status) << "round " << round << "\n" << o.out << o.err;
    EXPECT_EQ("", o.err);
    EXPECT_EQ(std::string::npos, o.out.find("query failed")) << o.out;
    EXPECT_EQ(27, tableCount()) << "round " << round;
  }
}

TEST_F(DatabaseStageTest, SchemaFailureIsAFatalSynchroniseLine) {
  // An account that may read but not create tables.
  const auto& c = Config();
  const std::string user = "seed_ro_" + std::to_string(::getpid());
  const std::string password = "ro-secret-0123456789";
  ASSERT_TRUE(DB().ExecRaw("CREATE USER '" + user + "'@'%' IDENTIFIED BY '" + password + "'"));
  ASSERT_TRUE(DB().ExecRaw("GRANT SELECT ON `" + c.Name + "`.* TO '" + user + "'@'%'"));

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

}  // namespace
