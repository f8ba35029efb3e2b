#include "scripts/pet-knowledge/check_command.h"

#include <cstdio>
#include <fstream>
#include <iostream>

#include "internal/cli/flags.h"
#include "internal/knowledge/check.h"
#include "internal/knowledge/files.h"
#include "internal/knowledge/report_html.h"

int checkCommand(const std::string& program, const std::vector<std::string>& args) {
  cli::FlagSet flags(program);
  knowledge::KnowledgeFiles files;
  knowledge::DefineKnowledgeOptions(flags, files);
  std::string format;
  std::string htmlFile;
  bool strict = false;
  flags.StringVar(&format, "format", "text", "output format: text or json");
  flags.StringVar(&htmlFile, "html", "", "also write the report as a self-contained HTML page");
  flags.BoolVar(&strict, "strict", "exit with status 1 when there is any finding");
  auto parsed = flags.Parse(args);
  if (!parsed) {
    std::cerr << parsed.error().Text() << '\n' << flags.Usage();
    return 2;
  }
  if (*parsed == cli::ParseOutcome::kHelp) {
    std::cerr << flags.Usage();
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
  if (strict && !result.Findings.empty()) return 1;
  return std::cout ? status : 1;
}
