#pragma once

// A FlagSet parses the options of a command. Every option takes a text value
// and is written with one or two leading dashes, either as "-name value" or
// as "-name=value". Parsing stops at the first argument that is not an
// option, or after a lone "--"; what follows is left in Args().
//
// The parser only reports: it never writes to a stream and never exits.
// The command's main decides what to print and which status to exit with:
//
//   cli::FlagSet flags(argv[0]);
//   std::string configDir;
//   flags.StringVar(&configDir, "config-dir", "configs", "configuration directory");
//   auto parsed = flags.Parse(cli::ArgsOf(argc, argv));
//   if (!parsed) {                      // option error: status 2
//     std::cerr << parsed.error().Text() << '\n' << flags.Usage();
//     return 2;
//   }
//   if (*parsed == cli::ParseOutcome::kHelp) {  // -h / -help: status 0
//     std::cerr << flags.Usage();
//     return 0;
//   }

#include <map>
#include <string>
#include <vector>

#include "internal/errors/error.h"
#include "internal/errors/result.h"

namespace cli {

// What a successful Parse asks the command to do.
enum class ParseOutcome {
  kRun,   // options parsed; carry on
  kHelp,  // -h or -help was given (and not defined as an option): print Usage()
};

// The arguments after the program name, as texts.
std::vector<std::string> ArgsOf(int argc, const char* const* argv);

class FlagSet {
 public:
  // program is the program path as invoked; it heads the usage listing.
  explicit FlagSet(std::string program);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Defines the option `name` with its default and help text. *target is set
  // to the default now and to the parsed value when the option is given;
  // target must outlive Parse. Defining a name twice is a programming error.
  void StringVar(std::string* target, std::string name, std::string defaultValue, std::string help);
  // As StringVar, with the value kept by the FlagSet; the pointer stays valid
  // as long as the FlagSet does.
  const std::string* String(std::string name, std::string defaultValue, std::string help);
  // Defines the switch `name`, false by default: "-name" alone sets it, and
  // "-name=VALUE" takes 1, 0, t, f, true, false in any letter case (a
  // switch never takes the next argument as its value). Error for another
  // value: "invalid boolean value \"VALUE\" for -NAME: parse error".
  void BoolVar(bool* target, std::string name, std::string help);

  // Parses args (the arguments after the program name). An option given
  // twice keeps its last value. Errors, each to be followed by Usage():
  //   "flag provided but not defined: -NAME"
  //   "flag needs an argument: -NAME"     (last argument, no "=value")
  //   "bad flag syntax: ARG"              (e.g. "---x", "-=x")
  errors::Result<ParseOutcome> Parse(const std::vector<std::string>& args);

  // The arguments left after the options (positional arguments).
  const std::vector<std::string>& Args() const { return rest_; }
  // Whether the last Parse met the option `name`, whatever its value (the
  // default included): a default can then give way to another source.
  bool Given(const std::string& name) const;

  // One defined option, as the usage listing shows it.
  struct Option {
    std::string name;
    std::string defaultValue;
    std::string help;
    bool isSwitch = false;  // defined with BoolVar: takes no value
  };
  // The defined options sorted by name: what manuals and completions are
  // generated from, so that they list exactly what Parse accepts.
  std::vector<Option> Options() const;

  // The usage listing: "Usage of PROGRAM:" and, for each option sorted by
  // name, "  -NAME string" and "    \tHELP" with " (default "...")" appended
  // when the default is not empty. Every line ends with a line feed.
  std::string Usage() const;

 private:
  struct Flag {
    std::string defaultValue;
    std::string help;
    std::string owned;  // storage for String(); map nodes never move
    std::string* target = nullptr;
    bool* boolTarget = nullptr;  // set for a switch instead of target
    bool given = false;          // met by the last Parse
  };

  // Adds the option name; defining a name twice is a programming error.
  Flag& define(std::string name, std::string defaultValue, std::string help);

  std::string program_;
  std::map<std::string, Flag> flags_;  // sorted by name, as the listing wants
  std::vector<std::string> rest_;
};

}  // namespace cli
