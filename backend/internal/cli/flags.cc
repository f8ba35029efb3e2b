/*
 * Parses command options into variables owned by the caller or by the FlagSet. The defining calls
 * fill one map entry per option with its default, help text and target pointer; Parse walks the
 * arguments once, looks each name up in that map and writes through the pointer. Options and Usage
 * read the same map. Options must be defined before Parse, since an unknown name is an error.
 */
#include "internal/cli/flags.h"

#include <cassert>
#include <utility>

#include "internal/text/text.h"

namespace cli {

// Starts at 1 to leave out the program name; with argc 0 or 1 the result is empty.
std::vector<std::string> ArgsOf(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

FlagSet::Flag& FlagSet::define(std::string name, std::string defaultValue, std::string help) {
  assert(flags_.count(name) == 0 && "option defined twice");
  Flag& flag = flags_[std::move(name)];
  flag.defaultValue = std::move(defaultValue);
  flag.help = std::move(help);
  return flag;
}

void FlagSet::StringVar(std::string* target, std::string name, std::string defaultValue,
                        std::string help) {
  assert(target != nullptr);
  Flag& flag = define(std::move(name), std::move(defaultValue), std::move(help));
  flag.target = target;
  *target = flag.defaultValue;
}

const std::string* FlagSet::String(std::string name, std::string defaultValue, std::string help) {
  Flag& flag = define(std::move(name), std::move(defaultValue), std::move(help));
  flag.target = &flag.owned;
  flag.owned = flag.defaultValue;
  return &flag.owned;
}

void FlagSet::BoolVar(bool* target, std::string name, std::string help) {
  assert(target != nullptr);
  // The empty default keeps Usage from adding a "(default ...)" part.
  Flag& flag = define(std::move(name), "", std::move(help));
  *target = false;
  flag.boolTarget = target;
}

errors::Result<ParseOutcome> FlagSet::Parse(const std::vector<std::string>& args) {
  // Only the positional arguments and the given marks start afresh; targets keep what an earlier
  // Parse wrote.
  rest_.clear();
  for (auto& [name, flag] : flags_) flag.given = false;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // "-" alone and anything without a leading dash is the first positional
    // argument.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {  // a lone "--" ends the options and is dropped
        ++i;
        break;
      }
      dashes = 2;
    }
    std::string name = arg.substr(dashes);
    // With two dashes removed, "---x" leaves "-x" and "--=x" leaves "=x", both refused here.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return errors::Error::New("bad flag syntax: " + arg);
    }
    ++i;

    bool hasValue = false;
    std::string value;
    // The name ends at the first "=", which cannot be its first character.
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      // Copied out before name is cut: "env=a=b" gives the value "a=b" and then the name "env".
      value = name.substr(eq + 1);
      hasValue = true;
      name.resize(eq);
    }

    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only when the lookup fails, so a command may define h or help as an ordinary
      // option. Arguments after it are not read.
      if (name == "h" || name == "help") return ParseOutcome::kHelp;
      return errors::Error::New("flag provided but not defined: -" + name);
    }
    it->second.given = true;
    if (bool* on = it->second.boolTarget) {
      const std::string v = text::ToLower(value);
      // A bare switch has an empty value too, so hasValue is what tells "-strict" from the invalid
      // "-strict=".
      if (!hasValue || v == "1" || v == "t" || v == "true") {
        *on = true;
      } else if (v == "0" || v == "f" || v == "false") {
        *on = false;
      } else {
        return errors::Error::New("invalid boolean value " + text::Quote(value) + " for -" + name +
                                  ": parse error");
      }
      continue;
    }
    if (!hasValue) {
      // The next argument is the value whatever it looks like, "-x" included.
      if (i == args.size()) return errors::Error::New("flag needs an argument: -" + name);
      // Steps past the value so that the loop does not read it as an option.
      value = args[i++];
    }
    *it->second.target = std::move(value);
  }
  // Here i is the first unread argument, already past a lone "--". The error and help returns skip
  // this, leaving rest_ empty.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return ParseOutcome::kRun;
}

bool FlagSet::Given(const std::string& name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.given;
}

std::vector<FlagSet::Option> FlagSet::Options() const {
  std::vector<Option> options;
  for (const auto& [name, flag] : flags_) {
    options.push_back({name, flag.defaultValue, flag.help, flag.boolTarget != nullptr});
  }
  return options;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    out += "  -" + name + (flag.boolTarget != nullptr ? "\n    \t" : " string\n    \t");
    // A multi-line help text keeps its indentation on every line.
    for (char c : flag.help) {
      out += c;
      if (c == '\n') out += "    \t";
    }
    if (!flag.defaultValue.empty()) out += " (default " + text::Quote(flag.defaultValue) + ")";
    out += '\n';
  }
  return out;
}

}  // namespace cli
