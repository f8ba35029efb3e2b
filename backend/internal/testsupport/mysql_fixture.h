#pragma once

// Tests against a real MySQL-compatible server. The server is the one the
// tool would use: APP_DATABASE_HOST, _PORT, _NAME, _USER and _PASSWORD. Each
// test suite gets a scratch database of its own (a unique name, created on
// that server and dropped afterwards) and an open database::DB on it whose
// log lines are kept for the test to read.
//
//   class SeedTest : public testsupport::MigratedMySQLTest {};
//   TEST_F(SeedTest, CreatesScenario) { auto& db = DB(); … }
//
// Without a configured or reachable server a test is skipped, unless
// SEED_TEST_REQUIRE_DB=1 (set by tools/test.sh), where it fails: a missing
// server never passes quietly.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "internal/database/database.h"
#include "internal/errors/result.h"
#include "internal/logger/logger.h"
#include "internal/testsupport/memory_sink.h"

namespace testsupport {

// The server named by the APP_DATABASE_* variables, with the tool's
// defaults for host (127.0.0.1) and port (3306); nullopt when name or user
// is unset. Pool limits are small (2 idle, 4 open, no lifetime); the
// timeouts are the tool's defaults.
std::optional<config::DatabaseConfig> ServerConfig();

// True when SEED_TEST_REQUIRE_DB is "1".
bool DatabaseRequired();

enum class Migrate { kNo, kYes };

// A scratch database on the server: created by Create, dropped by the
// destructor.
class ScratchDatabase {
 public:
  // Connects to the server of cfg, creates a database with a unique name
  // (utf8mb4, utf8mb4_unicode_ci), opens a DB on it with log (the query
  // logger writes there) and runs AutoMigrate when asked. Errors: Open's,
  // "create scratch database: …", "migrate scratch database: …".
  static errors::Result<std::unique_ptr<ScratchDatabase>> Create(const config::DatabaseConfig& cfg,
                                                                 const logger::Logger& log,
                                                                 Migrate migrate);
  // Takes over a created database; admin drops it at destruction.
  ScratchDatabase(database::DB admin, database::DB db, config::DatabaseConfig cfg)
      : admin_(std::move(admin)), db_(std::move(db)), cfg_(std::move(cfg)) {}
  ~ScratchDatabase();

  database::DB& DB() { return db_; }
  // The configuration of the scratch database (Name is its name).
  const config::DatabaseConfig& Config() const { return cfg_; }

 private:
  database::DB admin_;
  database::DB db_;
  config::DatabaseConfig cfg_;
};

// The fixture: one scratch database per test suite, shared by its tests.
// The log is cleared before each test; it is JSON lines (production form).
class MySQLTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() { setUpSuite(Migrate::kNo); }
  static void TearDownTestSuite();

 protected:
  // Skips (or fails, when required) without a server.
  void SetUp() override;

  static database::DB& DB();
  static const config::DatabaseConfig& Config();
  static const logger::Logger& Log();
  // Everything logged since the test began.
  static std::string LogText();

  static void setUpSuite(Migrate migrate);
};

// The same with every table of the current schema created.
class MigratedMySQLTest : public MySQLTest {
 public:
  static void SetUpTestSuite() { setUpSuite(Migrate::kYes); }
};

}  // namespace testsupport
