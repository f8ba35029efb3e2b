// Runs the built seed-pet-doctor the way an operator does, from a back end
// tree with configs/ and a sibling docs/, and checks what it prints and how
// it exits before it reaches the database.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

// An operator's tree: ROOT/backend/configs (a copy of the repository's
// configuration) and ROOT/docs. Runs start in ROOT/backend.
class SeedCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "seed_command_XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(pattern.data()));
    root_ = pattern;
    fs::create_directories(root_ / "backend");
    fs::create_directories(root_ / "docs");
    fs::create_directories(root_ / "empty");
    fs::copy(CONFIGS_DIR, root_ / "backend" / "configs", fs::copy_options::recursive);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Runs the binary in ROOT/dir with only PATH and the given variables set.
  Outcome run(const std::string& dir, const std::vector<std::string>& args,
              const std::vector<std::string>& env = {}) {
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

    const std::string cwd = (root_ / dir).string();
    const std::string outPath = (root_ / "stdout").string();
    const std::string errPath = (root_ / "stderr").string();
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

}  // namespace
