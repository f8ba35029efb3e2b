#include "internal/cli/manual.h"

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace cli {
namespace {

// Splits text at line feeds.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    const size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// Text as a roff text line: backslashes escaped, and a leading dot or
// apostrophe kept from being read as a request.
std::string roff(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else {
      out += c;
    }
  }
  if (out.starts_with('.') || out.starts_with('\'')) out.insert(0, "\\&");
  return out;
}

// As roff, with every hyphen a minus sign: for what is typed (options,
// command lines), which must stay ASCII when copied from the page.
std::string roffTyped(std::string_view text) {
  std::string out;
  for (char c : roff(text)) {
    if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  return out;
}

// A paragraph's lines, each made safe for roff. The prose names options
// and commands, so its hyphens are minus signs as well.
std::string roffParagraph(std::string_view text) {
  std::string out;
  for (std::string_view line : lines(text)) out += roffTyped(line) + "\n";
  return out;
}

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

std::string manOptions(const std::vector<FlagSet::Option>& options) {
  std::string out;
  for (const FlagSet::Option& o : options) {
    out += ".TP\n\\fB\\-" + roffTyped(o.name) + "\\fR";
    if (!o.isSwitch) out += " \\fIstring\\fR";
    out += "\n" + roffParagraph(o.help);
    if (!o.defaultValue.empty()) out += ".br\nDefault: " + roffTyped(quoted(o.defaultValue)) + "\n";
  }
  return out;
}

std::string manItems(const std::vector<Item>& items) {
  std::string out;
  for (const Item& item : items) {
    out += ".TP\n.B " + roffTyped(item.name) + "\n" + roffParagraph(item.text);
  }
  return out;
}

// text filled into lines of at most kHelpWidth columns (counting bytes),
// the first starting at column `at`, the others after indent blanks; a
// word longer than a line stays whole.
constexpr size_t kHelpWidth = 80;
std::string fill(std::string_view text, size_t at, size_t indent) {
  std::string out;
  size_t column = at;
  bool first = true;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view word = text.substr(start, end - start);
    start = end + 1;
    if (word.empty()) continue;
    if (!first && column + 1 + word.size() > kHelpWidth) {
      out += "\n" + std::string(indent, ' ');
      column = indent;
    } else if (!first) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    first = false;
  }
  return out;
}

std::string helpItems(std::string_view title, const std::vector<Item>& items) {
  if (items.empty()) return "";
  size_t width = 0;
  for (const Item& item : items) width = std::max(width, item.name.size());
  width = std::min<size_t>(width, 24);
  std::string out = "\n" + std::string(title) + ":\n";
  for (const Item& item : items) {
    std::string line = "  " + item.name;
    const std::string indent(width + 4, ' ');
    if (item.name.size() > width) {
      line += "\n" + indent;
    } else {
      line += std::string(width + 2 - item.name.size(), ' ');
    }
    bool first = true;
    for (std::string_view text : lines(item.text)) {
      if (!first) line += "\n" + indent;
      first = false;
      line += fill(text, indent.size(), indent.size());
    }
    out += line + "\n";
  }
  return out;
}

// The completion function's name: "_" and the command with "-" as "_".
std::string functionName(std::string_view command) {
  std::string out = "_";
  for (char c : command) out += (c == '-' || c == '.') ? '_' : c;
  return out;
}

// "-a|--a|-b|--b" for the case patterns of the options in names.
std::string casePattern(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += '|';
    out += "-" + n + "|--" + n;
  }
  return out;
}

std::string optionWords(const std::vector<FlagSet::Option>& options) {
  std::string out;
  for (const FlagSet::Option& o : options) {
    if (!out.empty()) out += ' ';
    out += "-" + o.name;
  }
  return out;
}

// The case arms that complete the value after an option of the hints.
std::string valueArms(const Manual& manual) {
  std::string out;
  for (ValueKind kind : {ValueKind::kFile, ValueKind::kDirectory}) {
    std::vector<std::string> names;
    for (const ValueHint& h : manual.hints) {
      if (h.kind == kind) names.push_back(h.option);
    }
    if (names.empty()) continue;
    out += "    " + casePattern(names) + ")\n";
    out += kind == ValueKind::kFile ? "      mapfile -t COMPREPLY < <(compgen -f -- \"$cur\")\n"
                                    : "      mapfile -t COMPREPLY < <(compgen -d -- \"$cur\")\n";
    out += "      compopt -o filenames 2>/dev/null\n      return ;;\n";
  }
  for (const ValueHint& h : manual.hints) {
    if (h.kind != ValueKind::kWord) continue;
    std::string words;
    for (const std::string& w : h.words) words += (words.empty() ? "" : " ") + w;
    out += "    " + casePattern({h.option}) + ")\n      mapfile -t COMPREPLY < <(compgen -W \"" +
           words + "\" -- \"$cur\")\n      return ;;\n";
  }
  // Any other option that takes a value: nothing to offer for it.
  std::vector<std::string> rest;
  auto add = [&](const std::vector<FlagSet::Option>& options) {
    for (const FlagSet::Option& o : options) {
      if (o.isSwitch) continue;
      auto named = [&](const ValueHint& h) { return h.option == o.name; };
      bool hinted = std::any_of(manual.hints.begin(), manual.hints.end(), named);
      for (const Command& sub : manual.subcommands)
        hinted = hinted || std::any_of(sub.hints.begin(), sub.hints.end(), named);
      if (!hinted && std::find(rest.begin(), rest.end(), o.name) == rest.end()) {
        rest.push_back(o.name);
      }
    }
  };
  add(manual.command.options);
  for (const Command& sub : manual.subcommands) add(sub.options);
  if (!rest.empty()) out += "    " + casePattern(rest) + ")\n      return ;;\n";
  return out;
}

}  // namespace

std::string HelpSections(const std::vector<Item>& exitStatuses,
                         const std::vector<Item>& environment) {
  return helpItems("Exit status", exitStatuses) + helpItems("Environment", environment);
}

std::string CommandsHelp(const Manual& manual, std::string_view program) {
  std::string out = "Usage: " + std::string(program) + " <command> [options]\n\n";
  out += manual.command.summary + ".\n\nCommands:\n";
  size_t width = 0;
  for (const Command& sub : manual.subcommands) width = std::max(width, sub.name.size());
  for (const Command& sub : manual.subcommands) {
    out += "  " + sub.name + std::string(width + 2 - sub.name.size(), ' ') +
           fill(sub.summary, width + 4, width + 4) + "\n";
  }
  if (!manual.command.options.empty()) {
    out += "\nOptions:\n";
    for (const FlagSet::Option& o : manual.command.options) {
      out += "  -" + o.name + (o.isSwitch ? "" : " string") + "\n    \t" + o.help + "\n";
    }
  }
  out += HelpSections(manual.exitStatuses, manual.environment);
  out += "\nRun \"" + std::string(program) +
         " <command> -h\" for the options of a command, and \"man " + manual.command.name +
         "\" for the whole manual.\n";
  return out;
}

std::string ManPage(const Manual& manual, std::string_view version) {
  const Command& cmd = manual.command;
  std::string upper;
  for (char c : cmd.name) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  std::string out = ".\\\" Generated from the command's option tables; do not edit.\n";
  out += ".TH " + roffTyped(upper) + " 1 \"\" " +
         quoted(roffTyped(cmd.name) + " " + std::string(version)) + " \"User Commands\"\n";
  // Left-aligned and unhyphenated: option names and paths stay whole.
  out += ".ad l\n.nh\n";
  out += ".SH NAME\n" + roffTyped(cmd.name) + " \\- " + roffTyped(cmd.summary) + "\n";
  out += ".SH SYNOPSIS\n";
  if (manual.subcommands.empty()) {
    out += ".B " + roffTyped(cmd.name) + "\n" + roffTyped(cmd.synopsis) + "\n";
  } else {
    for (const Command& sub : manual.subcommands) {
      out += ".br\n.B " + roffTyped(cmd.name) + " " + roffTyped(sub.name) + "\n" +
             roffTyped(sub.synopsis) + "\n";
    }
    for (const FlagSet::Option& o : cmd.options) {
      out += ".br\n.B " + roffTyped(cmd.name) + " \\-" + roffTyped(o.name) + "\n";
    }
  }
  out += ".SH DESCRIPTION\n";
  bool first = true;
  for (const std::string& p : cmd.description) {
    if (!first) out += ".PP\n";
    first = false;
    out += roffParagraph(p);
  }
  if (!cmd.options.empty()) out += ".SH OPTIONS\n" + manOptions(cmd.options);
  if (!manual.subcommands.empty()) {
    out += ".SH COMMANDS\n";
    for (const Command& sub : manual.subcommands) {
      out += ".SS \"" + roffTyped(sub.name) + " " + roffTyped(sub.synopsis) + "\"\n";
      out += roffParagraph(sub.summary.empty() ? "" : sub.summary + ".");
      for (const std::string& p : sub.description) out += ".PP\n" + roffParagraph(p);
      out += manOptions(sub.options);
      if (!sub.exitStatuses.empty()) {
        out += ".PP\nExit status:\n" + manItems(sub.exitStatuses);
      }
    }
  }
  if (!manual.exitStatuses.empty()) out += ".SH \"EXIT STATUS\"\n" + manItems(manual.exitStatuses);
  if (!manual.environment.empty()) out += ".SH ENVIRONMENT\n" + manItems(manual.environment);
  if (!manual.files.empty()) out += ".SH FILES\n" + manItems(manual.files);
  if (!manual.examples.empty()) {
    out += ".SH EXAMPLES\n";
    for (const Item& example : manual.examples) {
      out += ".PP\n" + roffParagraph(example.text) + ".PP\n.RS\n.nf\n";
      for (std::string_view line : lines(example.name)) out += roffTyped(line) + "\n";
      out += ".fi\n.RE\n";
    }
  }
  if (!manual.seeAlso.empty()) {
    out += ".SH \"SEE ALSO\"\n";
    for (size_t i = 0; i < manual.seeAlso.size(); ++i) {
      const std::string& ref = manual.seeAlso[i];
      const size_t paren = ref.find('(');
      out += ".BR " + roffTyped(ref.substr(0, paren)) + " " +
             (paren == std::string::npos ? "" : ref.substr(paren)) +
             (i + 1 < manual.seeAlso.size() ? "," : "") + "\n";
    }
  }
  return out;
}

std::string BashCompletion(const Manual& manual) {
  const Command& cmd = manual.command;
  const std::string fn = functionName(cmd.name);
  std::string out =
      "# bash completion for " + cmd.name + "; generated from the command's option tables.\n";
  out += fn + "() {\n";
  out += "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n";
  out += "  COMPREPLY=()\n";
  if (manual.subcommands.empty()) {
    out += "  local options=\"" + optionWords(cmd.options) + "\"\n";
  } else {
    std::string names;
    for (const Command& sub : manual.subcommands) names += (names.empty() ? "" : " ") + sub.name;
    out += "  if [[ $COMP_CWORD -eq 1 ]]; then\n";
    out += "    mapfile -t COMPREPLY < <(compgen -W \"" + names + " " + optionWords(cmd.options) +
           "\" -- \"$cur\")\n";
    out += "    return\n  fi\n";
    out += "  local options\n  case ${COMP_WORDS[1]} in\n";
    for (const Command& sub : manual.subcommands) {
      out += "    " + sub.name + ") options=\"" + optionWords(sub.options) + "\" ;;\n";
    }
    out += "    *) return ;;\n  esac\n";
  }
  // A subcommand's own words for an option's value come first.
  std::string own;
  for (const Command& sub : manual.subcommands) {
    for (const ValueHint& h : sub.hints) {
      if (h.kind != ValueKind::kWord) continue;
      std::string words;
      for (const std::string& w : h.words) words += (words.empty() ? "" : " ") + w;
      own += "    " + sub.name + ":-" + h.option + "|" + sub.name + ":--" + h.option +
             ")\n      mapfile -t COMPREPLY < <(compgen -W \"" + words +
             "\" -- \"$cur\")\n      return ;;\n";
    }
  }
  if (!own.empty()) out += "  case ${COMP_WORDS[1]}:$prev in\n" + own + "  esac\n";
  out += "  case $prev in\n" + valueArms(manual) + "  esac\n";
  out += "  if [[ $cur == -* ]]; then\n";
  out += "    mapfile -t COMPREPLY < <(compgen -W \"$options\" -- \"$cur\")\n";
  out += "  fi\n";
  out += "}\n";
  out += "complete -F " + fn + " " + cmd.name + "\n";
  return out;
}

int GenerateDocs(int argc, char** argv, const Manual& manual, std::string_view version) {
  const std::string what = argc == 3 ? argv[1] : "";
  if (what != "man" && what != "bash") {
    std::fprintf(stderr, "usage: %s man|bash OUTPUT\n", argc > 0 ? argv[0] : "docs");
    return 2;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << (what == "man" ? ManPage(manual, version) : BashCompletion(manual));
  out.close();
  if (!out) {
    std::fprintf(stderr, "write %s: cannot write the file\n", argv[2]);
    return 1;
  }
  return 0;
}

}  // namespace cli
