// pet-knowledge is the staff's command for the pet knowledge files. Its one
// subcommand, export, builds the pet consultation script package from the
// eight files exactly as the seed command does, validates it and prints it
// as JSON, so the files can be checked without a database.
//
// Exit statuses: 0 on success or when usage was asked for, 1 when the files
// cannot be read or the package is invalid, 2 for a usage or option error.

#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/cli/flags.h"
#include "internal/errors/result.h"
#include "internal/scriptkit/input.h"
#include "scripts/pet-knowledge/commands.h"
#include "scripts/seed-pet-doctor/knowledge_options.h"
#include "scripts/seed-pet-doctor/package_builder.h"

namespace {

std::string shortUsage(const std::string& program) {
  return "Usage: " + program +
         " <command> [options]\n"
         "\n"
         "Commands:\n"
         "  export    build the pet script package from the knowledge files,\n"
         "            validate it and print it as JSON\n"
         "  plan      show what a run of seed-pet-doctor would change in the\n"
         "            database, without writing (exit 0 nothing, 3 changes)\n"
         "  status    show what is stored for the pet-doctor scenario\n"
         "\n"
         "Run \"" +
         program + " export -h\" for the options of export.\n";
}

// The package as one pretty-printed JSON document, members in record order,
// Chinese left unescaped.
errors::Result<std::string> encode(const scriptkit::PackageInput& package) {
  try {
    return nlohmann::ordered_json(package).dump(2) + "\n";
  } catch (const nlohmann::json::exception& e) {
    // Only texts that are not UTF-8 can fail here.
    return errors::Wrap(errors::Error::New(e.what()), "encode package");
  }
}

int exportCommand(const std::string& program, const std::vector<std::string>& args) {
  cli::FlagSet flags(program);
  petdoctor::KnowledgeFiles files;
  petdoctor::DefineKnowledgeOptions(flags, files);
  auto parsed = flags.Parse(args);
  if (!parsed) {
    std::cerr << parsed.error().Text() << '\n' << flags.Usage();
    return 2;
  }
  if (*parsed == cli::ParseOutcome::kHelp) {
    std::cerr << flags.Usage();
    return 0;
  }

  auto package = petdoctor::buildScriptPackage(
      files.scriptFile, files.askScriptFile, files.confirmScriptFile, files.smallCategoryFile,
      files.smallAskScriptFile, files.preGuideFile, files.classificationFile, files.knowledgeFile);
  if (!package) {
    std::cerr << package.error().Text() << '\n';
    return 1;
  }
  auto out = encode(*package);
  if (!out) {
    std::cerr << out.error().Text() << '\n';
    return 1;
  }
  std::cout << *out << std::flush;
  return std::cout ? 0 : 1;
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
