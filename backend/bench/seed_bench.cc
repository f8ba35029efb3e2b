// Prints what a seeding run costs on the server named by APP_DATABASE_*,
// for each knowledge corpus given: the wall time of a first run (the schema
// synchronised, nothing seeded yet) and of a second run, the statements the
// server saw (its own counters) and the data layer sent, the statements
// prepared (none: every statement goes whole), the time per statement
// against the round trip of a trivial INSERT inside a transaction measured
// on the same server in the
// same run, and the share of the run spent reading the knowledge files and
// building the package. Works in scratch databases it drops.
//
//   tools/bench-seed.sh     (makes the corpora, starts a throwaway server)
//   seed_bench LABEL=DIR...

#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/database/database.h"
#include "internal/database/migrate.h"
#include "internal/logger/logger.h"
#include "internal/model/package.h"
#include "internal/model/tenancy.h"
#include "internal/knowledge/files.h"
#include "internal/knowledge/package_builder.h"
#include "internal/seeding/seed.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRoundTrips = 2000;
constexpr int kBuilds = 3;

std::string env(const char* name, const char* fallback) {
  const char* v = ::getenv(name);
  return v != nullptr ? v : fallback;
}

// CPU time this process has used, in microseconds: the client's share of
// a run, the rest being the server and the wire.
double cpuMicros() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

int fail(const char* step, const errors::Error& e) {
  std::fprintf(stderr, "%s: %s\n", step, e.Text().c_str());
  return 1;
}

knowledge::KnowledgeFiles filesIn(const std::string& dir) {
  knowledge::KnowledgeFiles f;
  for (const auto& option : knowledge::kKnowledgeOptions) {
    std::string path(option.defaultPath);
    f.*option.member = dir + "/" + path.substr(path.rfind('/') + 1);
  }
  return f;
}

// The server's own statement counters, summed over every session.
struct serverCounters {
  uint64_t questions = 0;  // every statement a client sent, executes included
  uint64_t executes = 0;   // Com_stmt_execute
  uint64_t prepares = 0;   // Com_stmt_prepare
};

errors::Result<serverCounters> counters(database::Session& admin) {
  auto rows = admin.Query(
      "SELECT VARIABLE_NAME, VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS"
      " WHERE VARIABLE_NAME IN ('QUESTIONS', 'COM_STMT_EXECUTE', 'COM_STMT_PREPARE')");
  if (!rows) return rows.error();
  serverCounters c;
  for (const auto& row : rows->Values) {
    const std::string& name = std::get<std::string>(row[0]);
    const uint64_t value = std::stoull(std::get<std::string>(row[1]));
    if (name == "QUESTIONS") c.questions = value;
    if (name == "COM_STMT_EXECUTE") c.executes = value;
    if (name == "COM_STMT_PREPARE") c.prepares = value;
  }
  return c;
}

errors::Result<> makeOwner(database::Session& db) {
  model::Tenant t;
  t.Name = "默认租户";
  t.Slug = "default";
  t.Status = "active";
  if (auto done = database::Create(db, t); !done) return done;
  model::Role r;
  r.TenantID = t.ID;
  r.Name = "管理员";
  r.Code = "admin";
  r.Permissions = nlohmann::json::array({"*"});
  if (auto done = database::Create(db, r); !done) return done;
  model::User u;
  u.Username = "admin";
  u.PasswordHash = "!";
  u.DisplayName = "管理员";
  u.Status = "active";
  if (auto done = database::Create(db, u); !done) return done;
  model::TenantMember m;
  m.TenantID = t.ID;
  m.UserID = u.ID;
  m.RoleID = r.ID;
  m.Status = "active";
  return database::Create(db, m);
}

}  // namespace

int main(int argc, char** argv) {
  config::DatabaseConfig cfg;
  cfg.Host = env("APP_DATABASE_HOST", "127.0.0.1");
  cfg.Port = std::stoll(env("APP_DATABASE_PORT", "3306"));
  cfg.Name = env("APP_DATABASE_NAME", "");
  cfg.User = env("APP_DATABASE_USER", "");
  cfg.Password = env("APP_DATABASE_PASSWORD", "");
  cfg.MaxIdleConnections = 10;
  cfg.MaxOpenConnections = 40;
  if (cfg.Name.empty() || cfg.User.empty() || argc < 2) {
    std::fprintf(stderr, "usage: seed_bench LABEL=DIR... (tools/bench-seed.sh)\n");
    return 1;
  }
  auto log = logger::New("prod", "seed-bench");
  if (!log) return fail("logger", log.error());
  auto admin = database::Open(cfg, *log);
  if (!admin) return fail("connect", admin.error());
  std::printf("server %s\n", admin->ServerVersion().c_str());

  std::random_device device;
  std::vector<std::string> scratch;
  auto dropAll = [&] {
    for (const auto& name : scratch)
      (void)admin->ExecRaw("DROP DATABASE IF EXISTS " + database::QuoteIdentifier(name));
  };

  int status = [&]() -> int {
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      const size_t eq = arg.find('=');
      const std::string label = arg.substr(0, eq);
      const knowledge::KnowledgeFiles files = filesIn(arg.substr(eq + 1));

      // Reading and building alone, best of a few.
      double buildMicros = 1e300;
      size_t rows = 0;
      for (int b = 0; b < kBuilds; ++b) {
        auto begin = Clock::now();
        auto pkg = knowledge::buildScriptPackage(files);
        buildMicros = std::min(buildMicros, micros(Clock::now() - begin));
        if (!pkg) return fail("build package", pkg.error());
        rows = pkg->Adapters.size() + pkg->Linkages.size();
        for (const auto& d : pkg->Dimensions) rows += 1 + d.Values.size();
        for (const auto& s : pkg->Stages) {
          rows += 1 + s.Scripts.size();
          for (const auto& sc : s.Scripts) rows += sc.Options.size();
        }
      }

      const std::string name =
          "bench_seed_" + std::to_string(::getpid()) + "_" + std::to_string(device());
      auto made = admin->ExecRaw("CREATE DATABASE " + database::QuoteIdentifier(name) +
                                 " CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci");
      if (!made) return fail("create database", made.error());
      scratch.push_back(name);
      config::DatabaseConfig c = cfg;
      c.Name = name;
      auto db = database::Open(c, *log);
      if (!db) return fail("open", db.error());
      if (auto migrated = database::AutoMigrate(*db); !migrated)
        return fail("migrate", migrated.error());
      if (auto owner = makeOwner(*db); !owner) return fail("owner", owner.error());

      // The floor every statement pays: a trivial INSERT inside a
      // transaction, as the seeding's inserts are.
      auto table = db->ExecRaw(
          "CREATE TABLE rt_bench (id bigint unsigned AUTO_INCREMENT PRIMARY KEY, v bigint NOT "
          "NULL)");
      if (!table) return fail("create table", table.error());
      // Measured right before each run: the machine's load moves it.
      auto roundTrip = [&]() -> errors::Result<std::pair<double, double>> {
        std::vector<double> trips;
        auto tx = db->Begin();
        if (!tx) return tx.error();
        for (int k = 0; k < kRoundTrips; ++k) {
          auto begin = Clock::now();
          auto r = tx->Exec("INSERT INTO rt_bench (v) VALUES (?)", k);
          trips.push_back(micros(Clock::now() - begin));
          if (!r) return r.error();
        }
        if (auto done = tx->Rollback(); !done) return done.error();
        std::sort(trips.begin(), trips.end());
        double sum = 0;
        for (double t : trips) sum += t;
        return std::pair(sum / static_cast<double>(trips.size()), trips[trips.size() / 2]);
      };
      // The same for a row like the package's own: a script with its text,
      // products document and five indexed columns, written through the
      // record's table description. What the server does per row beyond a
      // trivial insert shows as the difference between the two.
      auto scriptRoundTrip = [&]() -> errors::Result<double> {
        std::vector<double> trips;
        auto tx = db->Begin();
        if (!tx) return tx.error();
        for (int k = 0; k < kRoundTrips; ++k) {
          model::StageScript row;
          row.TenantID = 1;
          row.PackageID = 1;
          row.StageID = 1;
          row.ScriptKey = "symptom_ask_" + std::to_string(k);
          row.Name = "咳嗽持续时间";
          row.ScriptType = "info";
          row.Content = "{{input.pet_name}}咳了多久？每天咳几次？有痰吗？";
          row.DimensionValueID = 7;
          row.Products = nlohmann::json::array();
          auto begin = Clock::now();
          auto r = database::Create(*tx, row);
          trips.push_back(micros(Clock::now() - begin));
          if (!r) return r.error();
        }
        if (auto done = tx->Rollback(); !done) return done.error();
        std::sort(trips.begin(), trips.end());
        return trips[trips.size() / 2];
      };
      auto scriptTrip = scriptRoundTrip();
      if (!scriptTrip) return fail("script round trip", scriptTrip.error());

      std::printf(
          "\n%s: %zu package rows; rtt: trivial INSERT in a transaction, mean of %d"
          " taken before the run\n",
          label.c_str(), rows, kRoundTrips);
      std::printf("  a stage_scripts row inserted through its table description: %.1f us\n",
                  *scriptTrip);
      std::printf("  %-6s %7s %7s %10s %10s %10s %9s %8s %12s %10s %10s %9s %9s\n", "run", "rtt us",
                  "median", "wall ms", "server", "sent", "prepares", "us/stmt", "stmts x rtt",
                  "wall/that", "build ms", "build %", "client %");

      for (const char* run : {"first", "second"}) {
        auto rtt = roundTrip();
        if (!rtt) return fail("round trip", rtt.error());
        // A run is a sum of round trips, so its floor is the mean; the
        // median shows how far the machine's load stretches the tail.
        const double trip = rtt->first;
        const double median = rtt->second;
        auto before = counters(*admin);
        if (!before) return fail("counters", before.error());
        const auto stats = db->GetStats();
        const double cpu = cpuMicros();
        auto begin = Clock::now();
        auto lock = seeding::acquireSeedingLock(*db, name, *log);
        if (!lock) return fail("lock", lock.error());
        auto seeded = seeding::seed(*db, files);
        if (!seeded) return fail("seed", seeded.error());
        if (auto released = lock->Release(); !released) return fail("release", released.error());
        const double wall = micros(Clock::now() - begin);
        const double client = cpuMicros() - cpu;
        auto after = counters(*admin);
        if (!after) return fail("counters", after.error());
        const auto stats2 = db->GetStats();
        // The counter query itself is one statement the server saw.
        const uint64_t server = after->questions - before->questions - 1;
        const uint64_t sent = stats2.Statements - stats.Statements;
        const uint64_t prepares = after->prepares - before->prepares;
        const double floor = static_cast<double>(server) * trip;
        std::printf(
            "  %-6s %7.1f %7.1f %10.1f %10llu %10llu %9llu %8.1f %12.1f %10.2f %10.1f %8.1f%% "
            "%8.1f%%\n",
            run, trip, median, wall / 1000, static_cast<unsigned long long>(server),
            static_cast<unsigned long long>(sent), static_cast<unsigned long long>(prepares),
            wall / static_cast<double>(server), floor / 1000, wall / floor, buildMicros / 1000,
            100 * buildMicros / wall, 100 * client / wall);
      }
    }
    return 0;
  }();
  dropAll();
  return status;
}
