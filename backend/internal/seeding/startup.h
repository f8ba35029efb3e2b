#pragma once

// What the commands that connect to the database do between loading the
// configuration and their first statement: warn about an environment that
// has no configuration profile of its own, and wait for a database server
// that is still starting (deployment jobs often start the tool and the
// server together).

#include <chrono>
#include <functional>

#include "internal/config/config.h"
#include "internal/database/database.h"
#include "internal/errors/result.h"
#include "internal/logger/logger.h"

namespace seeding {

// Logs one warn line "environment has no configuration profile" with the
// files read (field "files", joined by ", ") when cfg's environment is
// none of development, test and prod: such a name (a mistyped "prod", say)
// runs on the base file alone. Development's own configuration is the base
// file, so it is not warned about.
void warnUnprofiledEnvironment(const config::Config& cfg, const logger::Logger& log);

// The clock and the pause of retryFor; tests replace them. Empty members
// take the steady clock and std::this_thread::sleep_for.
struct WaitClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::nanoseconds)> sleep;
};

// Calls attempt until it succeeds or wait has passed since the first call,
// pausing a second (less when less is left) between calls. Before each
// pause it logs the info line "waiting for the database" with the fields
// "attempt" (the number of the failed attempt), "waited" (the time since
// the first) and "error". Returns the last attempt's result; with a wait of
// zero or less, attempt is called once.
errors::Result<> retryFor(const std::function<errors::Result<>()>& attempt, config::Duration wait,
                          const logger::Logger& log, const WaitClock& clock = {});

// database::Open, retried for cfg.ConnectWait as retryFor does; the error
// is the last attempt's.
errors::Result<database::DB> openDatabase(const config::DatabaseConfig& cfg,
                                          const logger::Logger& log);

}  // namespace seeding
