// pet-knowledge is the staff's command for the pet knowledge files. export
// builds the pet consultation script package from the eight files exactly
// as the seed command does, validates it and prints it as JSON, so the files
// can be checked without a database; check lists what the package will
// never use (check_command.h).
//
// Exit statuses: 0 on success or when usage was asked for, 1 when the files
// cannot be read or the package is invalid, 2 for a usage or option error.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "internal/cli/flags.h"
#include "internal/errors/result.h"
#include "internal/knowledge/files.h"
#include "internal/knowledge/package_builder.h"
#include "internal/knowledge/package_json.h"
#include "scripts/pet-knowledge/check_command.h"
#include "scripts/pet-knowledge/commands.h"

namespace {

std::string shortUsage(const std::string& program) {
  return "Usage: " + program +
         " <command> [options]\n"
         "\n"
         "Commands:\n"
         "  export    build the pet script package from the knowledge files,\n"
         "            validate it and print it as JSON\n"
         "  check     list every entry of the knowledge files that the package\n"
         "            will never use, with its place and a suggestion\n"
         "  plan      show what a run of seed-pet-doctor would change in the\n"
         "            database, without writing (exit 0 nothing, 3 changes)\n"
         "  status    show what is stored for the pet-doctor scenario\n"
         "\n"
         "Run \"" +
         program + " export -h\" or \"" + program + " check -h\" for their options.\n";
}

int exportCommand(const std::string& program, const std::vector<std::string>& args) {
  cli::FlagSet flags(program);
  knowledge::KnowledgeFiles files;
  knowledge::DefineKnowledgeOptions(flags, files);
  auto parsed = flags.Parse(args);
  if (!parsed) {
    std::cerr << parsed.error().Text() << '\n' << flags.Usage();
    return 2;
  }
  if (*parsed == cli::ParseOutcome::kHelp) {
    std::cerr << flags.Usage();
    return 0;
  }

  auto package = knowledge::buildScriptPackage(files);
  if (!package) {
    std::cerr << package.error().Text() << '\n';
    return 1;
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

}  // namespace

int main(int argc, char** argv) {
  const std::string program = argc > 0 ? argv[0] : "pet-knowledge";
  std::vector<std::string> args = cli::ArgsOf(argc, argv);
  if (args.empty()) {
    std::cerr << shortUsage(program);
    return 2;
  }
  const std::string command = args.front();
  args.erase(args.begin());
  if (command == "export") return exportCommand(program + " export", args);
  if (command == "check") return checkCommand(program + " check", args);
  // The operator's commands that read the database (commands.h).
  if (command == "plan") return petknowledge::PlanCommand(program + " plan", args);
  if (command == "status") return petknowledge::StatusCommand(program + " status", args);
  if (command == "-h" || command == "-help" || command == "--help" || command == "--h" ||
      command == "help") {
    std::cerr << shortUsage(program);
    return 0;
  }
  std::cerr << "unknown command: " << command << '\n' << shortUsage(program);
  return 2;
}
