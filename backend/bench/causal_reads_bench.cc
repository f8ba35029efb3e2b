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

// Reads are timed in alternating blocks with causal reads on and off, so
// that load from elsewhere on the machine falls on both alike.
constexpr int kBlocks = 20;
constexpr int kBlock = 200;

std::string env(const char* name, const char* fallback) {
  const char* v = ::getenv(name);
  return v != nullptr ? v : fallback;
}

int fail(const char* step, const errors::Error& e) {
  std::fprintf(stderr, "%s: %s\n", step, e.Text().c_str());
  return 1;
}

// Appends kBlock primary-key read times on conn, in microseconds.
errors::Result<> timeReads(database::Conn& conn, std::vector<double>& samples) {
  for (int i = 0; i < kBlock; ++i) {
    auto start = Clock::now();
    auto rows = conn.Query("SELECT v FROM causal_bench WHERE id = ?", 1 + i % 100);
    if (!rows) return rows.error();
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return {};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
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
  std::vector<double> causal, plain;
  for (int b = 0; b < kBlocks; ++b) {
    if (auto on = conn->ExecRaw("SET SESSION wsrep_sync_wait = 1"); !on)
      return fail("switch on", on.error());
    if (auto done = timeReads(*conn, causal); !done) return fail("causal reads", done.error());
    if (auto off = conn->ExecRaw("SET SESSION wsrep_sync_wait = 0"); !off)
      return fail("switch off", off.error());
    if (auto done = timeReads(*conn, plain); !done) return fail("plain reads", done.error());
  }
  const double c = median(causal), p = median(plain);
  std::printf("primary-key read, causal (wsrep_sync_wait=1)  median %7.1f us\n", c);
  std::printf("primary-key read, plain  (wsrep_sync_wait=0)  median %7.1f us\n", p);
  std::printf("cost of a causal read                         %+7.1f us  (%d reads each)\n", c - p,
              kBlocks * kBlock);
  (void)db->ExecRaw("DROP TABLE IF EXISTS causal_bench");
  return 0;
}
