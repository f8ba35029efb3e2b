/*
 * Gives test suites a freshly created MySQL database and decides what becomes of their tests when
 * there is none. Set-up reads the server from environment variables, creates and opens a uniquely
 * named database, and keeps it with a logger and its sink in one process-wide Suite. An error
 * during set-up is recorded as a reason, which SetUp turns into a skip or a failure before each
 * test. The accessors read the same Suite, so they need a set-up that succeeded.
 */
#include "internal/testsupport/mysql_fixture.h"

#include <stdlib.h>
#include <unistd.h>

#include <random>

#include "internal/database/migrate.h"

namespace testsupport {
namespace {

std::optional<std::string> env(const char* name) {
  const char* v = ::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// What one test suite shares: its scratch database, logger and why there is
// none when set-up failed.
struct Suite {
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  std::optional<logger::Logger> log;
  // Declared after sink and log, so at process exit it is destroyed before them.
  std::unique_ptr<ScratchDatabase> scratch;
  std::string unavailable;  // why there is no database
};

Suite& suite() {
  static Suite s;
  return s;
}

}  // namespace

std::optional<config::DatabaseConfig> ServerConfig() {
  auto name = env("APP_DATABASE_NAME");
  auto user = env("APP_DATABASE_USER");
  // An empty name or user counts as unset, while the host default applies only when its variable
  // is not set at all.
  if (!name || name->empty() || !user || user->empty()) return std::nullopt;
  config::DatabaseConfig cfg;
  cfg.Host = env("APP_DATABASE_HOST").value_or("127.0.0.1");
  cfg.Port = std::stoll(env("APP_DATABASE_PORT").value_or("3306"));
  cfg.Name = *name;
  cfg.User = *user;
  cfg.Password = env("APP_DATABASE_PASSWORD").value_or("");
  cfg.MaxIdleConnections = 2;
  cfg.MaxOpenConnections = 4;
  cfg.ConnectionMaxLifetime = {};
  // The tool's defaults.
  cfg.ReadTimeout = std::chrono::minutes(2);
  cfg.WriteTimeout = std::chrono::minutes(2);
  cfg.WaitTimeout = std::chrono::minutes(5);
  return cfg;
}

bool DatabaseRequired() { return env("SEED_TEST_REQUIRE_DB").value_or("") == "1"; }

errors::Result<std::unique_ptr<ScratchDatabase>> ScratchDatabase::Create(
    const config::DatabaseConfig& cfg, const logger::Logger& log, Migrate migrate) {
  auto admin = database::Open(cfg, log);
  if (!admin) return admin.error();
  std::random_device device;
  // Process id plus a random number, as in test_4711_305419896, keeps test programs running at
  // once from choosing the same name.
  std::string name = "test_" + std::to_string(::getpid()) + "_" + std::to_string(device());
  auto created = admin->ExecRaw("CREATE DATABASE " + database::QuoteIdentifier(name) +
                                " CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci");
  if (!created) return errors::Wrap(created.error(), "create scratch database");
  config::DatabaseConfig scratchCfg = cfg;
  scratchCfg.Name = name;
  auto db = database::Open(scratchCfg, log);
  // No ScratchDatabase owns the new database yet, so it has to be dropped by hand.
  if (!db) {
    (void)admin->ExecRaw("DROP DATABASE " + database::QuoteIdentifier(name));
    return db.error();
  }
  auto scratch =
      std::make_unique<ScratchDatabase>(std::move(*admin), std::move(*db), std::move(scratchCfg));
  if (migrate == Migrate::kYes) {
    auto migrated = database::AutoMigrate(scratch->DB());
    // Returning destroys scratch, whose destructor drops the partly migrated database.
    if (!migrated) return errors::Wrap(migrated.error(), "migrate scratch database");
  }
  return scratch;
}

// The body runs before the members are destroyed, so admin_ is still there to drop the database; a
// failure is ignored because a destructor cannot return it.
ScratchDatabase::~ScratchDatabase() {
  (void)admin_.ExecRaw("DROP DATABASE IF EXISTS " + database::QuoteIdentifier(cfg_.Name));
}

void MySQLTest::setUpSuite(Migrate migrate) {
  Suite& s = suite();
  s.sink->Clear();
  // Drops a database still held from an earlier suite before another is created.
  s.scratch.reset();
  s.unavailable.clear();
  if (!s.log) {
    logger::Options options;
    options.out = s.sink;
    options.errorOut = s.sink;
    auto log = logger::NewWithOptions("prod", "test", options);
    if (!log) {
      s.unavailable = "logger: " + log.error().Text();
      return;
    }
    s.log = *log;
  }
  auto cfg = ServerConfig();
  if (!cfg) {
    s.unavailable = "no database server configured (APP_DATABASE_NAME, APP_DATABASE_USER)";
    return;
  }
  auto scratch = ScratchDatabase::Create(*cfg, *s.log, migrate);
  if (!scratch) {
    s.unavailable = "database server unavailable: " + scratch.error().Text();
    return;
  }
  s.scratch = std::move(*scratch);
}

void MySQLTest::TearDownTestSuite() { suite().scratch.reset(); }

void MySQLTest::SetUp() {
  Suite& s = suite();
  if (!s.scratch) {
    if (DatabaseRequired()) GTEST_FAIL() << s.unavailable;
    GTEST_SKIP() << s.unavailable;
  }
  // Discards the lines of set-up, migration and earlier tests.
  s.sink->Clear();
}

database::DB& MySQLTest::DB() { return suite().scratch->DB(); }
const config::DatabaseConfig& MySQLTest::Config() { return suite().scratch->Config(); }
const logger::Logger& MySQLTest::Log() { return *suite().log; }
std::string MySQLTest::LogText() { return suite().sink->Text(); }

}  // namespace testsupport
