#pragma once

// The parts of a manual that the commands connecting to the database share:
// the environment variables of the configuration and the completion of the
// common options.

#include <vector>

#include "internal/cli/manual.h"

namespace seeding {

// The variables of the configuration, for a manual: the ones operators set
// most, described, then (with all) every other setting with its YAML key
// and default, and NO_COLOR.
std::vector<cli::Item> ConfigurationEnvironment(bool all);

// Completion of -config-dir (a directory), -env (the environment names)
// and the eight knowledge-file options (files).
std::vector<cli::ValueHint> CommonHints();

}  // namespace seeding
