#pragma once

// The operator's subcommands of pet-knowledge that read the database: plan
// (what a seeding run would change) and status (what is stored). Both
// connect exactly like seed-pet-doctor: the configuration directory and
// environment from -config-dir and -env, then APP_* variables; neither
// writes to the database nor touches its schema.

#include <string>
#include <vector>

namespace petknowledge {

// Exit statuses of plan: nothing to change, an error (including a run that
// would fail), an option error, something to change.
inline constexpr int kExitNothing = 0;
inline constexpr int kExitError = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitChanges = 3;

// plan [-config-dir DIR] [-env ENV] [-format text|json] [the eight file
// options]: prints the plan on standard output and returns kExitNothing,
// kExitChanges or kExitError (the run would fail, or the plan could not be
// made); kExitUsage for an option error. Log lines (failed statements) go
// to standard error.
int PlanCommand(const std::string& program, const std::vector<std::string>& args);

// status [-config-dir DIR] [-env ENV] [-format text|json]: prints the
// status; 0, or 1 on an error, 2 for an option error.
int StatusCommand(const std::string& program, const std::vector<std::string>& args);

}  // namespace petknowledge
