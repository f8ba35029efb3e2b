#pragma once

// The command line of seed-pet-doctor as data: its options, defined once
// for the parser, and its manual, from which the man page and the bash
// completion are generated with those same options.

#include <string>

#include "internal/cli/flags.h"
#include "internal/cli/manual.h"
#include "internal/knowledge/files.h"

namespace petdoctor {

struct Options {
  std::string configDir;
  std::string environment;
  knowledge::KnowledgeFiles files;
  std::string docsDir;   // -docs: the folder of the files not given by their option
  std::string planFile;  // -plan: a saved plan to apply; empty for a plain run
  bool version = false;
};

// Defines the options of seed-pet-doctor on flags, each writing into its
// member of options (which must outlive flags.Parse): -config-dir, -env,
// the eight knowledge-file options, -docs, -plan and the switch -version.
void DefineOptions(cli::FlagSet& flags, Options& options);

// The manual of seed-pet-doctor.
cli::Manual SeedManual();

}  // namespace petdoctor
