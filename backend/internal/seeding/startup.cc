/*
 * Prepares a command's database connection: it reports an unrecognised environment name, then
 * opens the database through a retry loop whose clock and pause can be replaced. Failures come
 * back as results, and only the last one reaches the caller.
 */
#include "internal/seeding/startup.h"

#include <algorithm>
#include <optional>
#include <string>
#include <thread>

namespace seeding {

void warnUnprofiledEnvironment(const config::Config& cfg, const logger::Logger& log) {
  const std::string& env = cfg.App.Env;
  if (env == "development" || env == "test" || env == "prod") return;
  std::string files;
  for (const std::string& file : cfg.Files) files += (files.empty() ? "" : ", ") + file;
  log.Warn("environment has no configuration profile", {logger::String("files", files)});
}

errors::Result<> retryFor(const std::function<errors::Result<>()>& attempt, config::Duration wait,
                          const logger::Logger& log, const WaitClock& clock) {
  using namespace std::chrono_literals;
  auto now = clock.now ? clock.now : [] { return std::chrono::steady_clock::now(); };
  auto sleep = clock.sleep ? clock.sleep
                           : [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
  const auto start = now();
  for (int64_t n = 1;; ++n) {
    auto done = attempt();
    if (done) return done;
    // Measured after the attempt, so the attempt's own duration counts towards the wait.
    const auto waited = now() - start;
    if (waited >= wait) return done;
    log.Info("waiting for the database",
             {logger::Int64("attempt", n), logger::Duration("waited", waited),
              logger::Error(done.error())});
    // waited is below wait here, so the pause is positive: with 3s allowed and 2.6s gone it is
    // 0.4s. The attempt that follows may still end past the wait.
    sleep(std::min<config::Duration>(1s, wait - waited));
  }
}

errors::Result<database::DB> openDatabase(const config::DatabaseConfig& cfg,
                                          const logger::Logger& log) {
  // Carries the opened database out of the lambda, whose result has no value. It is filled only on
  // success, so the dereference after the error check is valid.
  std::optional<database::DB> db;
  auto opened = retryFor(
      [&]() -> errors::Result<> {
        auto o = database::Open(cfg, log);
        if (!o) return o.error();
        db.emplace(std::move(*o));
        return {};
      },
      cfg.ConnectWait, log);
  if (!opened) return opened.error();
  return std::move(*db);
}

}  // namespace seeding
