#include "scripts/pet-knowledge/check_command.h"

#include <cstdio>
#include <fstream>
#include <iostream>

#include "internal/cli/flags.h"
#include "internal/knowledge/check.h"
#include "internal/knowledge/files.h"
#include "internal/knowledge/report_html.h"
#include "scripts/pet-knowledge/command_line.h"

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
  if (format != "text" && format != "json") {
    std::cerr << "invalid value \"" << format << "\" for -format: want text or json\n"
              << flags.Usage();
    return 2;
  }
  if (!flags.Args().empty()) {
    std::cerr << "unexpected argument: " << flags.Args().front() << '\n' << flags.Usage();
    return 2;
  }

  const knowledge::CheckResult result = knowledge::Check(files);
  std::cout << (format == "json" ? knowledge::FormatJSON(result) : knowledge::FormatText(result))
            << std::flush;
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
    std::cerr << *result.Error << '\n';
    return 1;
  }
  if (options.strict && !result.Findings.empty()) return 1;
  return std::cout ? status : 1;
}
