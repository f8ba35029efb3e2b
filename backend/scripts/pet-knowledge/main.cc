// pet-knowledge is the staff's command for the pet knowledge files. export
// builds the pet consultation script package from the eight files exactly
// as the seed command does, validates it and prints it as JSON, so the files
// can be checked without a database; check lists what the package will
// never use (check_command.h).
//
// plan and status (commands.h) are the operator's: what a seeding run would
// change, and what is stored. The options of every subcommand and the
// manual are in command_line.h.
//
// Exit statuses: 0 on success or when usage or the version was asked for,
// 1 when the files cannot be read, the package is invalid or holds a text
// longer than its column in the database, 2 for a usage
// or option error; plan adds 3.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "internal/cli/flags.h"
#include "internal/errors/result.h"
#include "internal/knowledge/check.h"
#include "internal/knowledge/editing_workbook.h"
#include "internal/knowledge/files.h"
#include "internal/knowledge/package_builder.h"
#include "internal/knowledge/package_json.h"
#include "internal/knowledge/stored_lengths.h"
#include "internal/version/version.h"
#include "scripts/pet-knowledge/check_command.h"
#include "scripts/pet-knowledge/command_line.h"
#include "scripts/pet-knowledge/commands.h"

namespace {

int exportCommand(const std::string& program, const std::vector<std::string>& args) {
  cli::FlagSet flags(program);
  petknowledge::ExportOptions options;
  petknowledge::DefineExportOptions(flags, options);
  if (auto done = petknowledge::ParseSubcommand(flags, "export", args)) return *done;

  // export needs no configuration, so the setting of the knowledge folder
  // is not read: -docs or the defaults.
  const knowledge::KnowledgeFolder folder =
      knowledge::UseKnowledgeFolder(flags, options.docsDir, "", options.files);
  if (auto found = knowledge::FindKnowledgeFiles(flags, options.files, folder,
                                                 knowledge::FolderSetting::kNotRead);
      !found) {
    std::cerr << found.error().Text() << '\n';
    return 1;
  }
  auto package = knowledge::buildScriptPackage(options.files);
  if (!package) {
    std::cerr << package.error().Text() << '\n';
    return 1;
  }
  // A package the database cannot hold is no package to print. The quick
  // measure passes nearly always; only a failure pays for locating the text.
  if (!knowledge::FitsStoredLengths(*package)) {
    auto located = knowledge::BuildWithinStoredLengths(options.files);
    if (!located) {
      std::cerr << located.error().Text() << '\n';
      return 1;
    }
  }
  auto written = knowledge::WritePackageJSON(stdout, *package);
  if (!written) {
    std::cerr << written.error().Text() << '\n';
    return 1;
  }
  // Leave without freeing the package, a few hundred thousand texts on a
  // large workbook: the process ends here and the system takes it all back.
  std::_Exit(0);
}

int workbookCommand(const std::string& program, const std::vector<std::string>& args) {
  cli::FlagSet flags(program);
  petknowledge::WorkbookOptions options;
  petknowledge::DefineWorkbookOptions(flags, options);
  if (auto done = petknowledge::ParseSubcommand(flags, "workbook", args)) return *done;
  if (options.out.empty()) {
    std::cerr << "-o FILE is required: the file the workbook is written to\n" << flags.Usage();
    return 2;
  }
  auto written = knowledge::WriteEditingWorkbook(options.files, options.out);
  if (!written) {
    std::cerr << written.error().Text() << '\n';
    return 1;
  }
  return 0;
}

// The options before a subcommand: -h and -version.
int topLevel(const std::string& program, const std::vector<std::string>& args) {
  cli::FlagSet flags(program);
  petknowledge::TopOptions options;
  petknowledge::DefineTopOptions(flags, options);
  auto parsed = flags.Parse(args);
  if (!parsed) {
    std::cerr << parsed.error().Text() << '\n' << petknowledge::Help(program);
    return 2;
  }
  if (*parsed == cli::ParseOutcome::kHelp) {
    std::cout << petknowledge::Help(program);
    return 0;
  }
  if (options.version) {
    std::cout << "pet-knowledge " << version::Text() << '\n';
    return 0;
  }
  // Options but no command.
  std::cerr << petknowledge::Help(program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = argc > 0 ? argv[0] : "pet-knowledge";
  std::vector<std::string> args = cli::ArgsOf(argc, argv);
  if (args.empty()) {
    std::cerr << petknowledge::Help(program);
    return 2;
  }
  if (args.front() == "help") {
    std::cout << petknowledge::Help(program);
    return 0;
  }
  if (args.front().starts_with('-')) return topLevel(program, args);
  const std::string command = args.front();
  args.erase(args.begin());
  if (command == "export") return exportCommand(program + " export", args);
  if (command == "check") return checkCommand(program + " check", args);
  if (command == "workbook") return workbookCommand(program + " workbook", args);
  // The operator's commands that read the database (commands.h).
  if (command == "plan") return petknowledge::PlanCommand(program + " plan", args);
  if (command == "status") return petknowledge::StatusCommand(program + " status", args);
  std::cerr << "unknown command: " << command << '\n' << petknowledge::Help(program);
  return 2;
}
