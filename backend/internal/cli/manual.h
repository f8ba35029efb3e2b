#pragma once

// A command's manual: one description from which its help text, its man
// page and its bash completion are all made. The options in it are taken
// from the command's own FlagSets (FlagSet::Options), so the three always
// list exactly what the command accepts.
//
//   cli::Manual m = ...;              // built by the command's own code
//   std::string page = cli::ManPage(m, "1.0.0");
//   std::string completion = cli::BashCompletion(m);

#include <string>
#include <string_view>
#include <vector>

#include "internal/cli/flags.h"

namespace cli {

// One entry of a manual's list: an exit status, an environment variable, a
// file, an example (name: the command line; text: what it does).
struct Item {
  std::string name;
  std::string text;
};

// What an option's value is, for completion.
enum class ValueKind {
  kText,       // anything: nothing is offered
  kFile,       // a file name
  kDirectory,  // a directory name
  kWord,       // one of words
};

struct ValueHint {
  std::string option;  // the option's name, without dashes
  ValueKind kind = ValueKind::kText;
  std::vector<std::string> words;
};

// A command, or one subcommand of a command.
struct Command {
  std::string name;                      // "seed-pet-doctor"; "plan" for a subcommand
  std::string summary;                   // one line, lower case, without a full stop
  std::string synopsis;                  // what follows the name: "[options]"
  std::vector<std::string> description;  // paragraphs
  std::vector<FlagSet::Option> options;
  std::vector<Item> exitStatuses;  // a subcommand's own; empty: the manual's
  std::vector<Item> environment;   // the variables a subcommand reads
  // A subcommand's own completion of its options' values, before the
  // manual's (-format of one subcommand takes other words than another's).
  std::vector<ValueHint> hints;
};

struct Manual {
  Command command;                   // the command itself, its options included
  std::vector<Command> subcommands;  // empty for a command without any
  std::vector<Item> exitStatuses;
  std::vector<Item> environment;
  std::vector<Item> files;
  std::vector<Item> examples;
  std::vector<ValueHint> hints;
  std::vector<std::string> seeAlso;  // "pet-knowledge(1)"
};

// The sections a help text adds after its usage line and options:
// "Exit status:" and "Environment:", each entry on an indented line (a
// long name gets its text on the next line). Empty lists are left out.
std::string HelpSections(const std::vector<Item>& exitStatuses,
                         const std::vector<Item>& environment);

// The help text of a command with subcommands, program being the path as
// invoked: "Usage: PROGRAM <command> [options]", the subcommands with their
// summaries, the command's own options, exit statuses and environment.
std::string CommandsHelp(const Manual& manual, std::string_view program);

// The man page in section 1, in man(7) macros: NAME, SYNOPSIS,
// DESCRIPTION, OPTIONS, COMMANDS (one subsection a subcommand, with its
// options), EXIT STATUS, ENVIRONMENT, FILES, EXAMPLES, SEE ALSO; version
// goes into the page's footer.
std::string ManPage(const Manual& manual, std::string_view version);

// A bash completion script for the command: options (and their values
// after the hints), and the subcommands when the command has any.
std::string BashCompletion(const Manual& manual);

// The main of a command's documentation generator, which the build runs to
// make the installed files: "PROGRAM man|bash OUTPUT" writes ManPage (with
// version) or BashCompletion of manual to OUTPUT. Returns the exit status:
// 0, 1 when OUTPUT cannot be written, 2 for other arguments (with a usage
// line on standard error).
int GenerateDocs(int argc, char** argv, const Manual& manual, std::string_view version);

}  // namespace cli
