#include "scripts/pet-knowledge/check_command.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>

#include "internal/cli/flags.h"
#include "internal/knowledge/check.h"
#include "internal/knowledge/files.h"
#include "internal/knowledge/report_html.h"
#include "internal/text/text.h"
#include "scripts/pet-knowledge/command_line.h"

namespace {

namespace fs = std::filesystem;

// Points every file option still at its default to the file of the same
// name in dir; a file option given explicitly stays as given.
void useDocsDir(const std::string& dir, knowledge::KnowledgeFiles& files) {
  for (const knowledge::KnowledgeOption& option : knowledge::kKnowledgeOptions) {
    std::string& path = files.*option.member;
    if (path != option.defaultPath) continue;
    path = (fs::path(dir) / fs::path(option.defaultPath).filename()).string();
  }
}

// When not one of the files exists and they all would be in one folder
// (the defaults outside backend/, or a wrong -docs), the one line that
// says where they were looked for and how to point at them, instead of a
// finding for each.
std::optional<std::string> missingFolder(const knowledge::KnowledgeFiles& files) {
  std::optional<fs::path> folder;
  for (const knowledge::KnowledgeOption& option : knowledge::kKnowledgeOptions) {
    const fs::path path(files.*option.member);
    std::error_code ignored;
    if (fs::exists(path, ignored)) return std::nullopt;
    if (folder && *folder != path.parent_path()) return std::nullopt;
    folder = path.parent_path();
  }
  std::error_code ignored;
  fs::path where = fs::absolute(*folder, ignored).lexically_normal();
  return "在 " + text::EscapeNonPrintable(where.string()) +
         " 中找不到知识文件：请在 backend 目录中运行，或用 -docs 指定存放这八个文件的文件夹";
}

}  // namespace

int checkCommand(const std::string& program, const std::vector<std::string>& args) {
  cli::FlagSet flags(program);
  petknowledge::CheckOptions options;
  petknowledge::DefineCheckOptions(flags, options);
  const std::string& format = options.format;
  const std::string& htmlFile = options.htmlFile;
  const knowledge::KnowledgeFiles& files = options.files;
  auto parsed = flags.Parse(args);
  if (!parsed) {
    std::cerr << parsed.error().Text() << '\n' << flags.Usage();
    return 2;
  }
  if (*parsed == cli::ParseOutcome::kHelp) {
    std::cout << petknowledge::SubcommandHelp(flags, "check");
    return 0;
  }
  const auto& formats = petknowledge::CheckFormats();
  if (std::find(formats.begin(), formats.end(), format) == formats.end()) {
    std::cerr << "invalid value \"" << format << "\" for -format: want "
              << petknowledge::FormatWords(formats) << "\n"
              << flags.Usage();
    return 2;
  }
  if (!flags.Args().empty()) {
    std::cerr << "unexpected argument: " << flags.Args().front() << '\n' << flags.Usage();
    return 2;
  }
  if (!options.docsDir.empty()) useDocsDir(options.docsDir, options.files);
  if (auto missing = missingFolder(files)) {
    std::cerr << *missing << '\n';
    return 1;
  }

  const knowledge::CheckResult result = knowledge::Check(files);
  if (format == "json") {
    std::cout << knowledge::FormatJSON(result);
  } else if (format == "sarif") {
    std::cout << knowledge::FormatSARIF(result);
  } else if (format == "gcc") {
    std::cout << knowledge::FormatGCC(result);
  } else {
    std::cout << knowledge::FormatText(result);
  }
  std::cout << std::flush;
  int status = 0;
  if (!htmlFile.empty()) {
    std::ofstream page(htmlFile, std::ios::binary | std::ios::trunc);
    page << knowledge::RenderHTML(result);
    page.close();
    if (!page) {
      std::cerr << "write report " << htmlFile << ": cannot write the file\n";
      status = 1;
    }
  }
  if (result.Error) {
    // The text report holds the message already, with its file; the
    // formats for tools leave it to standard error for the person who
    // reads the job's log.
    if (format == "json" || format == "sarif") std::cerr << *result.Error << '\n';
    return 1;
  }
  // A text past its column builds but fails at deployment: a pipeline
  // must stop here, not there.
  if (knowledge::CountStoppingSeeding(result) > 0) return 1;
  if (options.strict && !result.Findings.empty()) return 1;
  return std::cout ? status : 1;
}
