#pragma once

// The command line of seed-pet-doctor as data: its options, defined once
// for the parser, and its manual, from which the man page and the bash
// completion are generated with those same options. Also the parts of a
// manual that pet-knowledge shares: the environment variables of the
// configuration and the completion of the common options.

#include <string>
#include <vector>

#include "internal/cli/flags.h"
#include "internal/cli/manual.h"
#include "internal/knowledge/files.h"

namespace petdoctor {

struct Options {
  std::string configDir;
  std::string environment;
  knowledge::KnowledgeFiles files;
  bool version = false;
};

// Defines the options of seed-pet-doctor on flags, each writing into its
// member of options (which must outlive flags.Parse): -config-dir, -env,
// the eight knowledge-file options and the switch -version.
void DefineOptions(cli::FlagSet& flags, Options& options);

// The manual of seed-pet-doctor.
cli::Manual SeedManual();

// The variables of the configuration, for a manual: the ones operators set
// most, described, then (with all) every other setting with its YAML key
// and default, and NO_COLOR.
std::vector<cli::Item> ConfigurationEnvironment(bool all);

// Completion of -config-dir (a directory), -env (the environment names)
// and the eight knowledge-file options (files).
std::vector<cli::ValueHint> CommonHints();

}  // namespace petdoctor
