// Prints what the data layer costs on the server named by APP_DATABASE_*:
// the round trip of a trivial statement (the floor every other statement
// pays), one INSERT with its new id read back (on its own and inside a
// transaction), and schema
// synchronisation on an empty and on an up-to-date database with the
// number of statements it issued. Works in scratch databases it drops.
//
//   tools/bench-database.sh      (starts a throwaway server and runs this)

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/database/database.h"
#include "internal/database/migrate.h"
#include "internal/logger/logger.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRoundTrips = 2000;
constexpr int kMigrations = 3;

std::string env(const char* name, const char* fallback) {
  const char* v = ::getenv(name);
  return v != nullptr ? v : fallback;
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Median and 90th percentile of the samples, in microseconds.
void report(const char* what, std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  std::printf("%-44s median %8.1f us   p90 %8.1f us   (%zu runs)\n", what,
              samples[samples.size() / 2], samples[samples.size() * 9 / 10], samples.size());
}

int fail(const char* step, const errors::Error& e) {
  std::fprintf(stderr, "%s: %s\n", step, e.Text().c_str());
  return 1;
}

}  // namespace

int main() {
  config::DatabaseConfig cfg;
  cfg.Host = env("APP_DATABASE_HOST", "127.0.0.1");
  cfg.Port = std::stoll(env("APP_DATABASE_PORT", "3306"));
  cfg.Name = env("APP_DATABASE_NAME", "");
  cfg.User = env("APP_DATABASE_USER", "");
  cfg.Password = env("APP_DATABASE_PASSWORD", "");
  cfg.MaxIdleConnections = 10;
  cfg.MaxOpenConnections = 40;
  if (cfg.Name.empty() || cfg.User.empty()) {
    std::fprintf(stderr, "set APP_DATABASE_NAME and APP_DATABASE_USER (tools/bench-database.sh)\n");
    return 1;
  }
  auto log = logger::New("prod", "database-bench");
  if (!log) return fail("logger", log.error());
  auto admin = database::Open(cfg, *log);
  if (!admin) return fail("connect", admin.error());
  std::printf("server %s\n", admin->ServerVersion().c_str());

  std::random_device device;
  std::vector<std::string> scratch;
  auto openScratch = [&]() -> errors::Result<database::DB> {
    std::string name = "bench_" + std::to_string(::getpid()) + "_" + std::to_string(device());
    auto made = admin->ExecRaw("CREATE DATABASE " + database::QuoteIdentifier(name) +
                               " CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci");
    if (!made) return made.error();
    scratch.push_back(name);
    config::DatabaseConfig c = cfg;
    c.Name = name;
    return database::Open(c, *log);
  };
  auto dropAll = [&] {
    for (const auto& name : scratch)
      (void)admin->ExecRaw("DROP DATABASE IF EXISTS " + database::QuoteIdentifier(name));
  };

  int status = [&]() -> int {
    auto db = openScratch();
    if (!db) return fail("scratch database", db.error());

    std::vector<double> floor;
    for (int i = 0; i < kRoundTrips; ++i) {
      auto begin = Clock::now();
      auto r = db->Query("SELECT ?", i);
      floor.push_back(micros(Clock::now() - begin));
      if (!r) return fail("select", r.error());
    }
    report("SELECT ? (round trip floor)", floor);

    auto made = db->ExecRaw(
        "CREATE TABLE rows_bench (id bigint unsigned AUTO_INCREMENT PRIMARY KEY,"
        " tenant_id bigint unsigned NOT NULL, name varchar(64) NOT NULL, doc json NOT NULL,"
        " created_at datetime(3) NULL)");
    if (!made) return fail("create table", made.error());
    // Inserts on their own commit each row (the server flushes its log per
    // commit); inside one transaction, as the seeding writes, they pay the
    // statement alone.
    auto insertRows = [&](database::Session& session, const char* what) -> int {
      std::vector<double> inserts;
      for (int i = 0; i < kRoundTrips; ++i) {
        auto begin = Clock::now();
        auto r = session.Exec(
            "INSERT INTO rows_bench (tenant_id, name, doc, created_at) VALUES (?, ?, ?, ?)",
            uint64_t{1}, "宠物问诊", R"({"k":[1,2,3]})", database::Now());
        inserts.push_back(micros(Clock::now() - begin));
        if (!r) return fail("insert", r.error());
        if (r->LastInsertID == 0) return fail("insert", errors::Error::New("no id"));
      }
      report(what, inserts);
      return 0;
    };
    if (int failed = insertRows(*db, "INSERT, id read back, autocommit")) return failed;
    {
      auto tx = db->Begin();
      if (!tx) return fail("begin", tx.error());
      if (int failed = insertRows(*tx, "INSERT, id read back, in one tx")) return failed;
      auto committed = tx->Commit();
      if (!committed) return fail("commit", committed.error());
    }

    for (int run = 0; run < kMigrations; ++run) {
      auto fresh = openScratch();
      if (!fresh) return fail("scratch database", fresh.error());
      for (const char* state : {"empty", "up-to-date"}) {
        auto before = fresh->GetStats();
        auto begin = Clock::now();
        auto migrated = database::AutoMigrate(*fresh);
        auto took = Clock::now() - begin;
        if (!migrated) return fail("migrate", migrated.error());
        auto after = fresh->GetStats();
        std::printf("AutoMigrate on %-10s database             %8.1f ms   %llu statements\n", state,
                    micros(took) / 1000,
                    static_cast<unsigned long long>(after.Statements - before.Statements));
      }
    }
    return 0;
  }();
  dropAll();
  return status;
}
