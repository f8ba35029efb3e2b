#pragma once

// The command line of pet-knowledge as data: each subcommand's options,
// defined once for the parser, and the manual built from those same
// definitions, from which the help texts, the man page and the bash
// completion are made.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cli/flags.h"
#include "internal/cli/manual.h"
#include "internal/knowledge/files.h"

namespace petknowledge {

// The values of a subcommand's -format, the default first. Its help text,
// the check of the value given and its completion all come from the list.
const std::vector<std::string>& CheckFormats();
const std::vector<std::string>& DatabaseFormats();  // plan and status
// "text, json or sarif": the words of a list as a sentence ends them.
std::string FormatWords(const std::vector<std::string>& formats);

// Options before the subcommand: the switch -version.
struct TopOptions {
  bool version = false;
};
void DefineTopOptions(cli::FlagSet& flags, TopOptions& options);

// export: the eight knowledge-file options and -docs.
struct ExportOptions {
  knowledge::KnowledgeFiles files;
  std::string docsDir;  // -docs: the folder of the files not given by their option
};
void DefineExportOptions(cli::FlagSet& flags, ExportOptions& options);

// check: the file options, -docs, -format, -html and -strict.
struct CheckOptions {
  knowledge::KnowledgeFiles files;
  std::string docsDir;  // the folder of the eight files under their usual names
  std::string format;
  std::string htmlFile;
  bool strict = false;
};
void DefineCheckOptions(cli::FlagSet& flags, CheckOptions& options);

// workbook: the file options and -o, the file the workbook is written to.
struct WorkbookOptions {
  knowledge::KnowledgeFiles files;
  std::string out;
};
void DefineWorkbookOptions(cli::FlagSet& flags, WorkbookOptions& options);

// plan and status: -config-dir, -env, -format; plan also the file options,
// -docs and -out.
struct DatabaseOptions {
  std::string configDir;
  std::string environment;
  std::string format;
  knowledge::KnowledgeFiles files;
  std::string docsDir;
  std::string out;  // plan -out: the file the plan is also saved to
};
void DefinePlanOptions(cli::FlagSet& flags, DatabaseOptions& options);
void DefineStatusOptions(cli::FlagSet& flags, DatabaseOptions& options);

// The manual of pet-knowledge.
cli::Manual PetKnowledgeManual();

// What "pet-knowledge SUBCOMMAND -h" prints: the options of flags, then the
// subcommand's exit statuses and environment variables.
std::string SubcommandHelp(const cli::FlagSet& flags, std::string_view subcommand);

// Parses a subcommand's arguments into flags. Returns nothing when the
// subcommand goes on, else the exit status once its answer is printed: the
// parser's message and usage (2), the subcommand's help (0), or, for an
// argument that is not an option, "unexpected argument: X" and usage (2):
// what follows a stray word would otherwise be dropped unread.
std::optional<int> ParseSubcommand(cli::FlagSet& flags, std::string_view subcommand,
                                   const std::vector<std::string>& args);

// What "pet-knowledge -h" prints, program being the path as invoked.
std::string Help(std::string_view program);

}  // namespace petknowledge
