/*
 * Checks how text from files and environment variables becomes a validated Config. The parser and
 * path tests call the helpers directly with tables of input and expected result or message. The
 * load tests use the LoadTest fixture: a test writes YAML into a scratch directory, sets variables
 * through the guard, and then calls load, which reads both at that moment, so the preparation has
 * to come first. The validation tests touch no files: they start from a Config that passes and
 * change a copy of it, then compare the first failure reported. Messages are compared as whole
 * texts, so rewording one in the loader means changing it here too.
 */
#include "internal/config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "internal/config/config_internal.h"
#include "internal/testsupport/env_guard.h"
#include "internal/testsupport/scratch_dir.h"

namespace config {
namespace {

using namespace std::chrono_literals;
using testsupport::EnvGuard;

// A minimal base file that passes validation.
constexpr const char* kValidBase =
    "database:\n"
    "  name: desk\n"
    "  user: norvo\n"
    "auth:\n"
    "  jwt_secret: 0123456789abcdef\n";

// A scratch configuration directory, removed at the end of the test.
class ConfigDir {
 public:
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file, so a load that follows sees the full content. Opening it truncates, which lets a test
  // replace a file by writing the same name again. A folder inside name must already exist,
  // because the stream creates none.
  void Write(const std::string& name, const std::string& content) const {
    std::ofstream(dir_.file(name)) << content;
  }
  const std::string& path() const { return dir_.path(); }

 private:
  testsupport::ScratchDir dir_{"config_test"};
};

// Loads from dir with a clean APP_* environment plus the given variables.
struct LoadTest : ::testing::Test {
  EnvGuard env{EnvGuard::Start::kWithoutApp};
  ConfigDir dir;

  // The braces fill LoadOptions by position: Environment, ConfigDir, ConfigFile. All of these are
  // strings, so reordering the fields there would still compile and swap them silently. Validation
  // keeps its default kAll, hence a load that should succeed needs the database name, the user and
  // a long enough token secret, which kValidBase supplies.
  errors::Result<Config> load(std::string environment = "", std::string configFile = "") {
    return Load({std::move(environment), dir.path(), std::move(configFile)});
  }
  // Joins without cleaning. Error texts carry the cleaned path, so the names given here must
  // already be in their clean form, such as "nowhere/config.yml".
  std::string path(const std::string& name) const { return dir.path() + "/" + name; }
};

// The prefix picks the base: "017" is octal, 1*8+7 = 15, and "08" fails because 8 is no octal
// digit. INT64_MIN has a magnitude one larger than INT64_MAX, so that row breaks a parser that
// reads the digits as a positive int64_t and negates afterwards. One past INT64_MAX must be
// reported as out of range, not wrapped.
TEST(ParseTest, Integers) {
  static const struct {
    const char* in;
    int64_t out;
    const char* error;
  } kCases[] = {
      {"8080", 8080, nullptr},
      {"-1", -1, nullptr},
      {"+7", 7, nullptr},
      {"0x1F", 31, nullptr},
      {"0o17", 15, nullptr},
      {"0b101", 5, nullptr},
      {"017", 15, nullptr},
      {"0", 0, nullptr},
      {"9223372036854775807", INT64_MAX, nullptr},
      {"-9223372036854775808", INT64_MIN, nullptr},
      {"", 0, "invalid integer"},
      {"abc", 0, "invalid integer"},
      {"08", 0, "invalid integer"},
      {"0x", 0, "invalid integer"},
      {" 1", 0, "invalid integer"},
      {"1.5", 0, "invalid integer"},
      {"9223372036854775808", 0, "invalid integer: out of range"},
  };
  for (const auto& c : kCases) {
    auto r = parseInteger(c.in);
    // A null error marks a row that must parse. The ASSERT leaves the test at once on a mismatch,
    // so neither the value nor the error is read from a result that does not hold it.
    if (c.error) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(c.error, r.error().Text());
    } else {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
      EXPECT_EQ(c.out, *r) << c.in;
    }
  }
  // Sixteen f digits are 2^64-1, beyond what int64_t holds, so unsigned parsing cannot pass
  // through the signed type. "-1" has to be refused, as wrapping it would give this same number.
  EXPECT_EQ(18446744073709551615ULL, *parseUnsigned("0xffffffffffffffff"));
  EXPECT_EQ("invalid unsigned integer", parseUnsigned("-1").error().Text());
}

TEST(ParseTest, Booleans) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*parseBool(t)) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*parseBool(f)) << f;
  // Mixed case such as "tRUE" is refused. So is "yes", although a YAML file may use it for a
  // boolean, as ValuesAndNullsInFiles shows: the environment's parser is the stricter one.
  for (const char* bad : {"", "yes", "tRUE", "on"}) {
    ASSERT_FALSE(parseBool(bad)) << bad;
  }
  EXPECT_EQ("invalid boolean", parseBool("yes").error().Text());
}

// Digits may be missing before the point (".5m" is 30s) but not on both sides of it (".s"). The
// longest row is exactly INT64_MAX nanoseconds: 2562047h47m16s is 9223372036 seconds, and the
// fraction supplies the last nine digits. 2562048h is 9223372800 seconds, which no longer fits and
// must fail instead of overflowing.
TEST(ParseTest, Durations) {
  static const struct {
    const char* in;
    Duration out;
    const char* error;
  } kCases[] = {
      {"1h30m", 90min, nullptr},
      {"1.5s", 1500ms, nullptr},
      {"500ms", 500ms, nullptr},
      {"10us", 10us, nullptr},
      {"10µs", 10us, nullptr},
      {"5ns", 5ns, nullptr},
      {".5m", 30s, nullptr},
      {"168h", 168h, nullptr},
      {"-2s", -2s, nullptr},
      {"0", 0ns, nullptr},
      {"1h0.25s", 1h + 250ms, nullptr},
      {"2562047h47m16.854775807s", Duration(INT64_MAX), nullptr},
      {"", 0ns, "invalid duration"},
      {"10", 0ns, "invalid duration: missing unit"},
      {"10x", 0ns, "invalid duration: unknown unit"},
      {"s", 0ns, "invalid duration"},
      {".s", 0ns, "invalid duration"},
      {"1h 2m", 0ns, "invalid duration: unknown unit"},
      {"2562048h", 0ns, "invalid duration: out of range"},
  };
  for (const auto& c : kCases) {
    auto r = parseDuration(c.in);
    if (c.error) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(c.error, r.error().Text());
    } else {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
      EXPECT_EQ(c.out.count(), r->count()) << c.in;
    }
  }
}

// The row with U+3000, the ideographic space, shows that trimming goes beyond ASCII blanks. A name
// without an alias, such as "Staging", still comes back trimmed and lowered, and blank text
// becomes empty, which Load treats as no environment given.
TEST(PathTest, EnvironmentNamesAndPaths) {
  static const struct {
    const char* in;
    const char* out;
  } kNormalized[] = {
      {"dev", "development"},
      {" Local ", "development"},
      {"DEVELOPMENT", "development"},
      {"prod", "prod"},
      {"\u3000Production\t", "prod"},
      {"testing", "test"},
      {"Staging", "staging"},
      {"  ", ""},
      {"ÉTÉ", "été"},
      {"ＰＲＯＤ", "ｐｒｏｄ"},  // not ASCII: lowered, no alias
  };
  for (const auto& c : kNormalized) EXPECT_EQ(c.out, normalizeEnvironment(c.in)) << c.in;

  // "a.b/config" guards against taking a dot in a folder name for the start of an extension. In
  // "config.yml" the name left after removing the extension is "config" with no dot behind it, so
  // there is no "config." to strip and the word itself is returned.
  static const struct {
    const char* in;
    const char* out;
  } kFromFile[] = {
      {"config.prod.yml", "prod"}, {"/etc/desk/config.test.yaml", "test"},
      {"config.yml", "config"},    {"configs/staging.yml", "staging"},
      {"a.b/config", "config"},    {"x/config.local.json", "local"},
  };
  for (const auto& c : kFromFile) EXPECT_EQ(c.out, environmentFromConfigFile(c.in)) << c.in;

  // Cleaning works on the text alone, so none of these folders has to exist. For "a/../b/./c" with
  // "../config.yml", a and its ".." cancel, "." drops out, and the last ".." removes c, leaving
  // b/config.yml. Leading ".." parts of a relative path stay, as there is nothing to cancel them
  // against, while at the root they vanish.
  static const struct {
    const char* dir;
    const char* name;
    const char* out;
  } kJoined[] = {
      {"configs", "config.yml", "configs/config.yml"},
      {"./configs//", "config.yml", "configs/config.yml"},
      {"a/../b/./c", "../config.yml", "b/config.yml"},
      {"../../configs", "config.yml", "../../configs/config.yml"},
      {"/..", "config.yml", "/config.yml"},
      {"/etc/desk/", "sub/../x.yml", "/etc/desk/x.yml"},
  };
  for (const auto& c : kJoined) EXPECT_EQ(c.out, joinPath(c.dir, c.name)) << c.dir;
}

// The appended text opens a second database section after the one in kValidBase. Both must merge,
// since the DSN below needs the name and user from the first. Port 0 and the empty host count as
// absent and take their defaults, 0x0CEA is 12*256+14*16+10 = 3306, and the unknown key and
// section are ignored without an error.
TEST_F(LoadTest, DefaultsFillWhatFilesLeaveZero) {
  dir.Write("config.yml", std::string(kValidBase) +
                              "server:\n"
                              "  port: 0\n"
                              "  read_timeout: 3s\n"
                              "  unknown_key: 1\n"
                              "database:\n"
                              "  host: \"\"\n"
                              "  port: 0x0CEA\n"
                              "multitable:\n"
                              "  tables:\n"
                              "    runs: 7\n"
                              "extra_section: {a: 1}\n");
  auto c = load();
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ("norvo-desk", c->App.Name);
  EXPECT_EQ("development", c->App.Env);
  EXPECT_EQ(8080, c->Server.Port);
  EXPECT_EQ(3s, c->Server.ReadTimeout);
  EXPECT_EQ(20s, c->Server.WriteTimeout);
  EXPECT_EQ("127.0.0.1", c->Database.Host);
  EXPECT_EQ(3306, c->Database.Port);
  EXPECT_EQ(30min, c->Database.ConnectionMaxLifetime);
  EXPECT_EQ(2s, c->Database.DDLLockWaitTimeout);
  EXPECT_EQ(60s, c->Database.DDLLockWaitTotal);
  EXPECT_EQ(5000, c->Database.SyncChunkRows);
  EXPECT_EQ(2min, c->Database.ReadTimeout);
  EXPECT_EQ(2min, c->Database.WriteTimeout);
  EXPECT_EQ(5min, c->Database.WaitTimeout);
  // Without a setting this stays zero, which means a single connection attempt.
  EXPECT_EQ(0s, c->Database.ConnectWait);
  EXPECT_EQ(168h, c->Auth.RefreshTokenTTL);
  EXPECT_FALSE(c->MultiTable.Enabled);
  EXPECT_EQ("https://multitable.example.com/open/v1", c->MultiTable.BaseURL);
  EXPECT_EQ(12, c->MultiTable.MaxAttempts);
  EXPECT_EQ(7u, c->MultiTable.Tables.Runs);
  // The password has no default. The load still passes because the environment is "development",
  // and the password rule applies to "prod".
  EXPECT_EQ("", c->Database.Password);
  // With an empty password the colon after the user remains.
  EXPECT_EQ(
      "norvo:@tcp(127.0.0.1:3306)/desk?charset=utf8mb4&parseTime=True&loc=Local&"
      "multiStatements=true",
      c->Database.DSN());
}

// Each setting is given in a different number of layers, so the result shows which layer won. The
// port goes from 1000 in the base to 2000 in the profile to 3000 in the variable, the host stops
// at the profile's value, and write_timeout comes through from the base untouched.
TEST_F(LoadTest, EnvironmentOverProfileOverBase) {
  dir.Write("config.yml", std::string(kValidBase) +
                              "app: {name: base-name}\n"
                              "server: {host: base-host, port: 1000, write_timeout: 1m}\n");
  // Only some keys: the sections merge into what the base file set.
  dir.Write("config.test.yml",
            "server: {host: test-host, port: 2000}\ndatabase: {name: t, connect_wait: 1m30s}\n");
  env.Set("APP_SERVER_PORT", "3000");
  // A text variable that is set but empty is a value, not a parse error as it would be for a
  // number, and it passes here because "test" needs no password.
  env.Set("APP_DATABASE_PASSWORD", "");
  env.Set("APP_MULTITABLE_TABLES_SOPS", "0o10");
  env.Set("APP_DATABASE_DDL_LOCK_WAIT_TOTAL", "5m");
  // The upper-case name must be normalised before the profile is chosen, or config.test.yml would
  // not be looked for.
  auto c = load("TEST");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ("test", c->App.Env);
  EXPECT_EQ("base-name", c->App.Name);
  EXPECT_EQ("test-host", c->Server.Host);
  EXPECT_EQ(3000, c->Server.Port);
  EXPECT_EQ(1min, c->Server.WriteTimeout);
  EXPECT_EQ("t", c->Database.Name);
  EXPECT_EQ("norvo", c->Database.User);
  EXPECT_EQ(8u, c->MultiTable.Tables.SOPs);
  EXPECT_EQ(5min, c->Database.DDLLockWaitTotal);
  EXPECT_EQ(90s, c->Database.ConnectWait);
  // The variable's zero has to replace the 90s from the profile. A merge that skipped zero values
  // from the environment would leave the wait switched on.
  env.Set("APP_DATABASE_CONNECT_WAIT", "0");
  auto noWait = load("test");
  ASSERT_TRUE(noWait) << noWait.error().Text();
  EXPECT_EQ(0s, noWait->Database.ConnectWait);
}

TEST_F(LoadTest, WhichEnvironmentAndProfile) {
  // The base file and the profile each name an environment of their own, so App.Env tells which
  // source decided. The profile also supplies the password, without which the "prod" rows would
  // fail validation. The files marked as never read hold broken YAML, so opening one by mistake
  // fails the load.
  dir.Write("config.yml", std::string(kValidBase) + "app: {env: production}\n");
  dir.Write("config.prod.yml", "database: {password: secret}\napp: {env: from-profile}\n");
  dir.Write("config.development.yml", "not: [valid");  // never read
  dir.Write("config.staging.yml", "not: [valid");      // never read

  // An option of " " is empty after trimming, so in the last row APP_ENV decides. An APP_ENV that
  // is set but empty differs from one that is unset: it clears the file's "production", and the
  // loaded name is empty.
  static const struct {
    const char* option;
    const char* appEnv;  // unset when nullptr
    const char* want;
    bool profile;  // config.prod.yml read after the base file
  } kCases[] = {
      {"", nullptr, "production", false},  // from the file, not normalised: no profile
      {"", "", "", false},                 // a set variable wins over the file even when empty
      {"dev", nullptr, "development", false},
      {"local", "prod", "development", false},  // the option wins over APP_ENV
      {"", "  Production ", "prod", true},      // profile read, then overridden
      {"", "Staging", "staging", false},
      {" ", "prod", "prod", true},
  };
  for (const auto& c : kCases) {
    if (c.appEnv) {
      env.Set("APP_ENV", c.appEnv);
    } else {
      // An earlier row may have set the variable, so a row without one has to remove it.
      env.Unset("APP_ENV");
    }
    auto loaded = load(c.option);
    ASSERT_TRUE(loaded) << c.option << "/" << (c.appEnv ? c.appEnv : "-") << ": "
                        << loaded.error().Text();
    EXPECT_EQ(c.want, loaded->App.Env) << c.option << "/" << (c.appEnv ? c.appEnv : "-");
    // Comparing the whole list checks the paths, their order, and that no further file was read.
    std::vector<std::string> files = {path("config.yml")};
    if (c.profile) files.push_back(path("config.prod.yml"));
    EXPECT_EQ(files, loaded->Files) << c.option << "/" << (c.appEnv ? c.appEnv : "-");
  }
}

// The steps build on one another: no profile at all, a profile without a password, then the
// password from a variable. The first shows that a missing profile is an error for "prod" and not
// a silent fall back to the base file.
TEST_F(LoadTest, ProductionProfileIsRequiredAndNeedsPassword) {
  dir.Write("config.yml", kValidBase);
  auto missing = load("production");
  ASSERT_FALSE(missing);
  EXPECT_EQ("load profile config " + path("config.prod.yml") + ": open " + path("config.prod.yml") +
                ": no such file or directory",
            missing.error().Text());

  dir.Write("config.prod.yml", "server: {host: 0.0.0.0}\n");
  auto noPassword = load("prod");
  ASSERT_FALSE(noPassword);
  EXPECT_EQ("database password is required in production", noPassword.error().Text());

  // Validation runs after the variables are applied, so a password that stands in no file
  // satisfies the production rule.
  env.Set("APP_DATABASE_PASSWORD", "pw");
  auto ok = load("prod");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ("0.0.0.0", ok->Server.Host);
}

TEST_F(LoadTest, ExplicitConfigFile) {
  dir.Write("config.yml", kValidBase);
  dir.Write("config.prod.yml", "database: {password: pw}\nserver: {port: 4000}\n");
  dir.Write("other.yaml", "server: {port: 5000}\n");
  dir.Write("config.test.yml", "server: {port: 6000}\n");  // not read: replaced by the file

  // No environment is requested and APP_ENV is unset, so "prod" comes from the file's name. That
  // brings in the password rule, which is why config.prod.yml sets one.
  auto prod = load("", "config.prod.yml");
  ASSERT_TRUE(prod) << prod.error().Text();
  EXPECT_EQ("prod", prod->App.Env);
  EXPECT_EQ(4000, prod->Server.Port);

  // The absolute path must not be joined to the configuration directory. Port 5000 instead of 6000
  // shows that the explicit file took the place of config.test.yml.
  auto absolute = load("test", path("other.yaml"));
  ASSERT_TRUE(absolute) << absolute.error().Text();
  EXPECT_EQ("test", absolute->App.Env);
  EXPECT_EQ(5000, absolute->Server.Port);

  dir.Write("settings.json", "{}");
  // "sub" does not exist, yet the path resolves because ".." is removed from the text before the
  // file is opened. The upper-case extension is kept, so on a case-sensitive file system the file
  // is not found, and that is reported ahead of the unsupported format.
  auto json = load("", "./sub/../settings.JSON");
  ASSERT_FALSE(json);
  EXPECT_EQ("load config file " + path("settings.JSON") + ": open " + path("settings.JSON") +
                ": no such file or directory",
            json.error().Text());
  auto format = load("", "settings.json");
  ASSERT_FALSE(format);
  EXPECT_EQ("load config file " + path("settings.json") +
                ": file format '.json' doesn't supported by the parser",
            format.error().Text());
}

TEST_F(LoadTest, MissingDirectory) {
  // The trailing slash of the directory must be gone from both the file path and the list of
  // folders looked in.
  auto c = Load({"", dir.path() + "/nowhere/", ""});
  ASSERT_FALSE(c);
  EXPECT_EQ("load base config " + path("nowhere/config.yml") + ": open " +
                path("nowhere/config.yml") + ": no such file or directory; looked in " +
                path("nowhere") + "; -config-dir names the folder that holds config.yml",
            c.error().Text());
}

// Without a directory named, configs/ under the working directory when it
// is there (the back end's tree), else the installed tool's folder in /etc.
TEST_F(LoadTest, DirectoryFoundFromTheWorkingDirectory) {
  const std::filesystem::path before = std::filesystem::current_path();
  // Puts the working directory back even when an ASSERT returns early. As a local it is destroyed
  // before the fixture, so the process has left the scratch directory by the time that is removed.
  struct restore {
    std::filesystem::path dir;
    ~restore() { std::filesystem::current_path(dir); }
  } restoreCwd{before};
  std::filesystem::current_path(dir.path());

  // With an error code the check returns false instead of throwing when the folder cannot be
  // examined.
  std::error_code ignored;
  const bool installed =
      std::filesystem::exists(std::string(kInstalledConfigDir) + "/config.yml", ignored);
  auto none = Load({});
  // On a machine where the tool is installed the result depends on that machine's own file, so the
  // message is checked just where there is none.
  if (!installed) {
    ASSERT_FALSE(none);
    EXPECT_EQ(
        "load base config /etc/seed-pet-doctor/config.yml: open "
        "/etc/seed-pet-doctor/config.yml: no such file or directory; looked in configs/ "
        "under the working directory " +
            dir.path() +
            ", /etc/seed-pet-doctor; -config-dir names the folder that holds config.yml",
        none.error().Text());
  }

  // The folder has to exist before Write puts a file into it. From here on configs/ wins over the
  // installed folder, whether or not that one exists.
  std::filesystem::create_directory(path("configs"));
  dir.Write("configs/config.yml", kValidBase);
  auto found = Load({});
  ASSERT_TRUE(found) << found.error().Text();
  // The recorded path stays relative to the working directory, as it was found.
  EXPECT_EQ(std::vector<std::string>{"configs/config.yml"}, found->Files);
}

TEST_F(LoadTest, FileErrors) {
  // These contents fail while being read, before validation, so they need no name, user or secret.
  // Lines count from 1 and the setting is named by its full key. 597h is 2149200000 ms, just above
  // the 2147483647 a signed 32-bit count holds, and 4294967296s is 2^32, which would become 0 in
  // 32 bits. The messages name the setting and what was wanted, but not the text that was typed.
  static const struct {
    const char* content;
    const char* cause;
  } kCases[] = {
      {"", "config file parsing error: EOF"},
      {"# only a comment\n", "config file parsing error: EOF"},
      {"server:\n  port: abc\n", "config file parsing error: line 2: server.port: invalid integer"},
      {"server:\n  port: \"8080\"\n",
       "config file parsing error: line 2: server.port: invalid integer: quoted text"},
      {"server:\n  read_timeout: 10\n",
       "config file parsing error: line 2: server.read_timeout: invalid duration: a "
       "number needs a unit, as in \"10s\""},
      {"server:\n  read_timeout: 10 s\n",
       "config file parsing error: line 2: server.read_timeout: invalid duration: "
       "unknown unit"},
      // Past what a read can wait (the poll timeout in milliseconds would
      // turn negative) and past 32 bits of seconds.
      {"database:\n  read_timeout: 597h\n",
       "config file parsing error: line 2: database.read_timeout: invalid duration: longer than "
       "24h, the most database.read_timeout allows"},
      {"database:\n  wait_timeout: 4294967296s\n",
       "config file parsing error: line 2: database.wait_timeout: invalid duration: longer than "
       "24h, the most database.wait_timeout allows"},
      // A secret typed into a duration is not repeated.
      {"database:\n  write_timeout: hunter2hunter2\n",
       "config file parsing error: line 2: database.write_timeout: invalid duration"},
      {"multitable:\n  enabled: maybe\n",
       "config file parsing error: line 2: multitable.enabled: invalid boolean"},
      {"multitable:\n  tables: {sops: -1}\n",
       "config file parsing error: line 2: multitable.tables.sops: invalid unsigned integer"},
      {"auth: hunter2-hunter2-hunter2\n",
       "config file parsing error: line 1: auth: expected a mapping of settings"},
      {"multitable:\n  tables: [1, 2]\n",
       "config file parsing error: line 2: multitable.tables: expected a mapping of settings"},
      {"database:\n  password: [a]\n",
       "config file parsing error: line 2: database.password: expected a single value"},
      {"- a\n- b\n", "config file parsing error: line 1: expected a mapping of sections"},
      {"server: [1\n",
       "config file parsing error: line 2, column 1: end of sequence flow not found"},
  };
  for (const auto& c : kCases) {
    dir.Write("config.yml", c.content);
    auto loaded = load();
    ASSERT_FALSE(loaded) << c.content;
    EXPECT_EQ("load base config " + path("config.yml") + ": " + c.cause, loaded.error().Text());
  }
}

// A configuration file that is a named pipe, or never ends, is refused
// rather than waited on or read without end.
TEST_F(LoadTest, OnlyRegularFilesOfBoundedSize) {
  // Opening a named pipe for reading normally blocks until a writer appears, so a loader that
  // simply opened the file would hang this test instead of failing it.
  ASSERT_EQ(0, ::mkfifo(path("config.yml").c_str(), 0600));
  auto fifo = load();
  ASSERT_FALSE(fifo);
  EXPECT_EQ("load base config " + path("config.yml") + ": read " + path("config.yml") +
                ": not a regular file but a named pipe",
            fifo.error().Text());
  // The pipe must go first, as symlink refuses a name that is already taken.
  ASSERT_EQ(0, ::unlink(path("config.yml").c_str()));
  // /dev/zero yields bytes without end. The message speaks of a character device, so the check
  // looks at what the link points to and not at the link.
  ASSERT_EQ(0, ::symlink("/dev/zero", path("config.yml").c_str()));
  auto zero = load();
  ASSERT_FALSE(zero);
  EXPECT_EQ("load base config " + path("config.yml") + ": read " + path("config.yml") +
                ": not a regular file but a character device",
            zero.error().Text());
}

TEST_F(LoadTest, ValuesAndNullsInFiles) {
  // "~" is a YAML null and leaves the host to its default. The quoted "0" is accepted where a bare
  // number would be a type error, but as a zero from a file it then gives way to the default of
  // 10s. Because multitable is enabled, the https address, the key and all eight table ids must be
  // present for validation to pass.
  dir.Write("config.yml", std::string(kValidBase) +
                              "server:\n"
                              "  host: ~\n"
                              "  read_timeout: \"0\"\n"  // quoted: duration text
                              "  port: 9090\n"
                              "multitable:\n"
                              "  enabled: yes\n"
                              "  api_key: 12345\n"  // a number is fine as text
                              "  base_url: https://mt.example/open/v1\n"
                              "  tables: {scenarios: 1, scenario_fields: 2, scenario_rules: 3,"
                              " sops: 4, sop_nodes: 5, sop_edges: 6, runs: 7, feedback: 8}\n");
  auto c = load();
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ("127.0.0.1", c->Server.Host);
  EXPECT_EQ(10s, c->Server.ReadTimeout);  // zero counts as absent
  EXPECT_TRUE(c->MultiTable.Enabled);
  EXPECT_EQ("12345", c->MultiTable.APIKey);
  EXPECT_EQ(8u, c->MultiTable.Tables.Feedback);
}

TEST_F(LoadTest, EnvironmentErrorsAreReportedUnderTheBaseFile) {
  // The variables are applied for the first time right after this file is read, so a bad one stops
  // the load there and its message carries the base file's prefix even though the file itself is
  // in order.
  dir.Write("config.yml", kValidBase);
  static const struct {
    const char* name;
    const char* value;
    const char* cause;
  } kCases[] = {
      {"APP_SERVER_PORT", "", "parsing field Port env APP_SERVER_PORT: invalid integer"},
      {"APP_SERVER_READ_TIMEOUT", "10",
       "parsing field ReadTimeout env APP_SERVER_READ_TIMEOUT: "
       "invalid duration: missing unit"},
      {"APP_MULTITABLE_ENABLED", "yes",
       "parsing field Enabled env APP_MULTITABLE_ENABLED: invalid boolean"},
      {"APP_DATABASE_READ_TIMEOUT", "597h",
       "parsing field ReadTimeout env APP_DATABASE_READ_TIMEOUT: invalid duration: longer than "
       "24h, the most database.read_timeout allows"},
      {"APP_DATABASE_DDL_LOCK_WAIT_TIMEOUT", "4294967296s",
       "parsing field DDLLockWaitTimeout env APP_DATABASE_DDL_LOCK_WAIT_TIMEOUT: invalid "
       "duration: longer than 1h, the most database.ddl_lock_wait_timeout allows"},
      {"APP_AUTH_REFRESH_TOKEN_TTL", "8761h",
       "parsing field RefreshTokenTTL env APP_AUTH_REFRESH_TOKEN_TTL: invalid duration: longer "
       "than 8760h, the most auth.refresh_token_ttl allows"},
      {"APP_DATABASE_CONNECT_WAIT", "s3cr3t-pa55word",
       "parsing field ConnectWait env APP_DATABASE_CONNECT_WAIT: invalid duration"},
  };
  for (const auto& c : kCases) {
    // The guard lives for one turn of the loop. A variable left over from an earlier row could
    // fail the load before the one under test is reached.
    EnvGuard one;
    one.Set(c.name, c.value);
    auto loaded = load();
    ASSERT_FALSE(loaded) << c.name;
    // Searching for empty text succeeds at position 0, so the check that the value is not repeated
    // makes sense just for rows that have one.
    if (*c.value != '\0') {
      EXPECT_EQ(std::string::npos, loaded.error().Text().find(c.value));
    }
    EXPECT_EQ("load base config " + path("config.yml") + ": " + c.cause, loaded.error().Text());
  }

  // "0" is a valid duration in the environment, and a zero there is kept.
  env.Set("APP_SERVER_READ_TIMEOUT", "0");
  env.Set("APP_MULTITABLE_ENABLED", "T");
  env.Set("APP_MULTITABLE_API_KEY", "k");
  // A zero from a variable is not replaced by the default, so the batch size reaches validation as
  // 0. The address has an https default and the key is set, so those rules pass first. The table
  // ids are missing too, but they are checked later.
  env.Set("APP_MULTITABLE_BATCH_SIZE", "0");
  auto c = load();
  ASSERT_FALSE(c);
  EXPECT_EQ("multitable retry and timeout settings must be positive", c.error().Text());
}

// Passes each rule while keeping all of them active: "prod" brings in the password rule and
// Enabled the multi-table ones. The secret is exactly 16 bytes, so removing one character is
// enough to fail. Fields left at zero, such as the hosts, are not looked at by validation. A new
// rule in Validate needs a passing value here, or the unchanged case fails.
Config validConfig() {
  Config c;
  c.App.Env = "prod";
  c.Server.Port = 8080;
  c.Database.Name = "desk";
  c.Database.User = "norvo";
  c.Database.Password = "pw";
  c.Database.DDLLockWaitTimeout = 2s;
  c.Database.DDLLockWaitTotal = 60s;
  c.Database.SyncChunkRows = 5000;
  c.Database.ReadTimeout = 2min;
  c.Database.WriteTimeout = 2min;
  c.Database.WaitTimeout = 5min;
  c.Auth.JWTSecret = "0123456789abcdef";
  c.MultiTable.Enabled = true;
  c.MultiTable.BaseURL = "https://mt.example/open/v1";
  c.MultiTable.APIKey = "key";
  c.MultiTable.SyncInterval = 5s;
  c.MultiTable.RequestTimeout = 10s;
  c.MultiTable.BatchSize = 20;
  c.MultiTable.MaxAttempts = 12;
  // Filled by position, so the order follows the declaration of MultiTableTables.
  c.MultiTable.Tables = {1, 2, 3, 4, 5, 6, 7, 8};
  return c;
}

TEST(ValidateTest, Rules) {
  static const struct {
    std::function<void(Config&)> change;
    const char* message;  // nullptr: valid
  } kCases[] = {
      {[](Config&) {}, nullptr},
      {[](Config& c) { c.Database.Name = ""; }, "database name and user are required"},
      {[](Config& c) { c.Database.User = ""; }, "database name and user are required"},
      {[](Config& c) {
         c.Database.User = "";
         c.Auth.JWTSecret = "";
       },
       "database name and user are required"},
      {[](Config& c) { c.Auth.JWTSecret = "0123456789abcde"; },
       "auth.jwt_secret must contain at least 16 characters: set APP_AUTH_JWT_SECRET"},
      {[](Config& c) { c.Auth.JWTSecret = "密钥密钥密钥"; }, nullptr},  // 18 bytes
      {[](Config& c) { c.Server.Port = 65536; }, "server.port must be between 1 and 65535"},
      {[](Config& c) { c.Server.Port = -1; }, "server.port must be between 1 and 65535"},
      {[](Config& c) { c.Server.Port = 65535; }, nullptr},
      {[](Config& c) { c.Database.Password = ""; }, "database password is required in production"},
      {[](Config& c) {
         c.Database.Password = "";
         c.App.Env = "production";
       },
       nullptr},
      {[](Config& c) { c.Database.DDLLockWaitTimeout = 0s; },
       "database.ddl_lock_wait_timeout must be a whole number of seconds, at least 1s"},
      {[](Config& c) { c.Database.DDLLockWaitTimeout = 1500ms; },
       "database.ddl_lock_wait_timeout must be a whole number of seconds, at least 1s"},
      {[](Config& c) {
         c.Database.DDLLockWaitTimeout = 1s;
         c.Database.DDLLockWaitTotal = 1s;
       },
       nullptr},
      {[](Config& c) { c.Database.DDLLockWaitTotal = 1999ms; },
       "database.ddl_lock_wait_total must not be shorter than database.ddl_lock_wait_timeout"},
      {[](Config& c) { c.Database.ReadTimeout = 0s; },
       "database read, write and wait timeouts must be positive"},
      {[](Config& c) { c.Database.SyncChunkRows = 0; },
       "database.sync_chunk_rows must be at least 1"},
      {[](Config& c) { c.Database.WriteTimeout = -1s; },
       "database read, write and wait timeouts must be positive"},
      {[](Config& c) { c.Database.WaitTimeout = 0s; },
       "database read, write and wait timeouts must be positive"},
      {[](Config& c) {
         c.MultiTable.BaseURL = "http://mt.example";
         c.MultiTable.APIKey = "";
       },
       "multitable.base_url must use https when multitable is enabled"},
      {[](Config& c) { c.MultiTable.BaseURL = "HTTPS://mt.example"; },
       "multitable.base_url must use https when multitable is enabled"},
      {[](Config& c) { c.MultiTable.APIKey = " \u3000\t"; },
       "multitable.api_key is required when multitable is enabled"},
      {[](Config& c) { c.MultiTable.RequestTimeout = -1s; },
       "multitable retry and timeout settings must be positive"},
      {[](Config& c) { c.MultiTable.MaxAttempts = 0; },
       "multitable retry and timeout settings must be positive"},
      {[](Config& c) { c.MultiTable.Tables.Feedback = 0; },
       "all multitable table IDs are required when multitable is enabled"},
      {[](Config& c) {
         c.MultiTable = {};
         c.MultiTable.BaseURL = "http://x";
       },
       nullptr},  // nothing about the service is checked while it is disabled
  };
  for (size_t i = 0; i < std::size(kCases); ++i) {
    // A new copy for each row keeps one change from leaking into the next.
    Config c = validConfig();
    kCases[i].change(c);
    auto r = c.Validate();
    if (kCases[i].message) {
      ASSERT_FALSE(r) << "case " << i;
      EXPECT_EQ(kCases[i].message, r.error().Text()) << "case " << i;
    } else {
      EXPECT_TRUE(r) << "case " << i << ": " << r.error().Text();
    }
    // The database-only checks fail on the database's rules alone.
    const char* database =
        kCases[i].message && std::string_view(kCases[i].message).starts_with("database")
            ? kCases[i].message
            : nullptr;
    // Whether this must fail is read from the start of the message: rules on the database begin
    // with "database", the others with "auth", "server", "multitable" or "all". A new database
    // rule has to keep that beginning, or this loop would expect ValidateDatabase to pass.
    auto d = c.ValidateDatabase();
    if (database) {
      ASSERT_FALSE(d) << "case " << i;
      EXPECT_EQ(database, d.error().Text()) << "case " << i;
    } else {
      EXPECT_TRUE(d) << "case " << i << ": " << d.error().Text();
    }
  }
}

TEST(ConfigTest, DSNAndAddress) {
  // The user and password contain "@", ":" and "/", which also separate the parts of the DSN, and
  // they must come out unescaped. The fields are filled by position up to TLSCA, and the rest keep
  // their initial zeros.
  DatabaseConfig db{"db.local", 3307, "desk", "u@x", "p:w/d", 1, 1, 0s, ""};
  EXPECT_EQ(
      "u@x:p:w/d@tcp(db.local:3307)/desk?charset=utf8mb4&parseTime=True&loc=Local&"
      "multiStatements=true",
      db.DSN());
  EXPECT_EQ("0.0.0.0:8080", (ServerConfig{"0.0.0.0", 8080, 0s, 0s, 0s}).Address());
  // An IPv6 host contains colons itself, so without brackets the port could not be told apart from
  // the address.
  EXPECT_EQ("[::1]:80", (ServerConfig{"::1", 80, 0s, 0s, 0s}).Address());
}

}  // namespace
}  // namespace config
