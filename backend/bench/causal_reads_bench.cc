// Prints what causal reads cost on a cluster node: the round trip of a
// primary-key SELECT on one connection with wsrep_sync_wait = 1 (what the
// data layer sets on every connection to a cluster node) and with it
// switched off, on the node named by APP_DATABASE_*. Works in a table it
// creates and drops.
//
//   tools/bench-galera.sh      (starts a throwaway cluster and runs this)

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/database/database.h"
#include "internal/logger/logger.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kReads = 2000;

std::string env(const char* name, const char* fallback) {
  const char* v = ::getenv(name);
  return v != nullptr ? v : fallback;
}

int fail(const char* step, const errors::Error& e) {
  std::fprintf(stderr, "%s: %s\n", step, e.Text().c_str());
  return 1;
}

// Median of kReads primary-key reads on conn, in microseconds.
errors::Result<double> medianRead(database::Conn& conn) {
  std::vector<double> samples;
  for (int i = 0; i < kReads; ++i) {
    auto start = Clock::now();
    auto rows = conn.Query("SELECT v FROM causal_bench WHERE id = ?", 1 + i % 100);
    if (!rows) return rows.error();
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

}  // namespace

int main() {
  config::DatabaseConfig cfg;
  cfg.Host = env("APP_DATABASE_HOST", "127.0.0.1");
  cfg.Port = std::stoll(env("APP_DATABASE_PORT", "3306"));
  cfg.Name = env("APP_DATABASE_NAME", "");
  cfg.User = env("APP_DATABASE_USER", "");
  cfg.Password = env("APP_DATABASE_PASSWORD", "");
  cfg.MaxIdleConnections = 2;
  cfg.MaxOpenConnections = 4;
  auto log = logger::New("prod", "causal-reads-bench");
  if (!log) return fail("logger", log.error());
  auto db = database::Open(cfg, *log);
  if (!db) return fail("open", db.error());
  if (!db->IsClusterNode()) {
    std::fprintf(stderr, "%s:%lld is not a cluster node\n", cfg.Host.c_str(),
                 static_cast<long long>(cfg.Port));
    return 1;
  }
  auto made = db->ExecRaw(
      "DROP TABLE IF EXISTS causal_bench;"
      " CREATE TABLE causal_bench (id int PRIMARY KEY, v varchar(64) NOT NULL);"
      " INSERT INTO causal_bench SELECT seq, CONCAT('value ', seq) FROM seq_1_to_100");
  if (!made) return fail("create table", made.error());
  auto conn = db->Acquire();
  if (!conn) return fail("acquire", conn.error());
  auto causal = medianRead(*conn);
  if (!causal) return fail("causal reads", causal.error());
  if (auto off = conn->ExecRaw("SET SESSION wsrep_sync_wait = 0"); !off)
    return fail("switch off", off.error());
  auto plain = medianRead(*conn);
  if (!plain) return fail("plain reads", plain.error());
  std::printf("primary-key read, causal (wsrep_sync_wait=1)  median %7.1f us\n", *causal);
  std::printf("primary-key read, plain  (wsrep_sync_wait=0)  median %7.1f us\n", *plain);
  std::printf("cost of a causal read                         %+7.1f us\n", *causal - *plain);
  (void)db->ExecRaw("DROP TABLE IF EXISTS causal_bench");
  return 0;
}
