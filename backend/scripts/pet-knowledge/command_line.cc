/*
 * Registers command-line options on a flag set, assembles the pet-knowledge manual and answers a
 * subcommand's parse errors and help requests. The Define functions bind flags to the fields of an
 * options struct; a command runs one before ParseSubcommand, while optionsOf runs the same
 * function on a throwaway set to list the options for the manual. Help and SubcommandHelp both
 * build the manual afresh and take their texts from it. No state is shared beyond constant lists,
 * so an option changed in its Define function changes in the parser and the manual together.
 */
#include "scripts/pet-knowledge/command_line.h"

#include <cstdio>

#include "internal/seeding/manual.h"

namespace petknowledge {

// The list is built on the first call and lives until the program ends, so callers may keep the
// reference. Order matters: DefineCheckOptions takes the front word as the default.
const std::vector<std::string>& CheckFormats() {
  static const std::vector<std::string> kFormats = {"text", "json", "sarif", "gcc"};
  return kFormats;
}

// The parse function in commands.cc compares against the literal words text and json, so a word
// added here alone would be offered by help and completion but still be refused there with status
// 2.
const std::vector<std::string>& DatabaseFormats() {
  static const std::vector<std::string> kFormats = {"text", "json"};
  return kFormats;
}

std::string FormatWords(const std::vector<std::string>& formats) {
  std::string out;
  for (size_t i = 0; i < formats.size(); ++i) {
    // The separator goes before a word, so the first gets none and the last gets " or ". With the
    // four check formats, i = 3 meets 3 + 1 == 4 and the result is "text, json, sarif or gcc"; two
    // words give "text or json", one word stands alone and an empty list gives an empty string.
    if (i > 0) out += i + 1 == formats.size() ? " or " : ", ";
    out += formats[i];
  }
  return out;
}

void DefineTopOptions(cli::FlagSet& flags, TopOptions& options) {
  flags.BoolVar(&options.version, "version", "print the version and exit");
}

// The flags hold pointers into options, so options must outlive the parse that fills it.
void DefineExportOptions(cli::FlagSet& flags, ExportOptions& options) {
  knowledge::DefineKnowledgeOptions(flags, options.files);
  knowledge::DefineDocsOption(flags, options.docsDir);
}

void DefineCheckOptions(cli::FlagSet& flags, CheckOptions& options) {
  knowledge::DefineKnowledgeOptions(flags, options.files);
  knowledge::DefineDocsOption(flags, options.docsDir);
  flags.StringVar(&options.format, "format", CheckFormats().front(),
                  "output format: " + FormatWords(CheckFormats()));
  flags.StringVar(&options.htmlFile, "html", "",
                  "also write the report as a self-contained HTML page");
  flags.BoolVar(&options.strict, "strict", "exit with status 1 when there is any finding");
}

void DefineWorkbookOptions(cli::FlagSet& flags, WorkbookOptions& options) {
  knowledge::DefineKnowledgeOptions(flags, options.files);
  flags.StringVar(&options.out, "o", "", "the file the workbook is written to (required)");
}

namespace {

// Shared by plan and status so that both connect with the same options. It leaves files, docsDir
// and out alone; plan binds those itself.
void defineDatabaseOptions(cli::FlagSet& flags, DatabaseOptions& options) {
  // The empty default is handed on to config::Load as it is; the search the help text describes is
  // not done here.
  flags.StringVar(&options.configDir, "config-dir", "",
                  "configuration directory (default: configs when the working directory has "
                  "one, else /etc/seed-pet-doctor)");
  flags.StringVar(&options.environment, "env", "", "runtime environment");
  flags.StringVar(&options.format, "format", DatabaseFormats().front(),
                  "output format: " + FormatWords(DatabaseFormats()));
}

// The options a subcommand's definition makes, as its manual lists them.
template <class Opts>
std::vector<cli::FlagSet::Option> optionsOf(void (*define)(cli::FlagSet&, Opts&)) {
  // Nothing is parsed into this set, so the listed options show their defaults. Opts is deduced
  // from the function passed in: &DefinePlanOptions gives DatabaseOptions. The local options must
  // exist until Options() has returned, as the flags point into it.
  cli::FlagSet flags("pet-knowledge");
  Opts options;
  define(flags, options);
  return flags.Options();
}

// The same status that ParseSubcommand returns for a bad option or a stray word, shared by the
// subcommand entries below.
const cli::Item kOptionError = {"2", "An option error."};

}  // namespace

void DefinePlanOptions(cli::FlagSet& flags, DatabaseOptions& options) {
  defineDatabaseOptions(flags, options);
  knowledge::DefineKnowledgeOptions(flags, options.files);
  knowledge::DefineDocsOption(flags, options.docsDir);
  // An empty value means the plan is not saved: PlanCommand tests for it, so -out "" acts like
  // leaving the option out.
  flags.StringVar(&options.out, "out", "",
                  "also save the plan to this file, for seed-pet-doctor -plan");
}

void DefineStatusOptions(cli::FlagSet& flags, DatabaseOptions& options) {
  defineDatabaseOptions(flags, options);
}

cli::Manual PetKnowledgeManual() {
  // The shorter list of variables, without the full settings; only plan and status carry it, as
  // they load the configuration.
  const std::vector<cli::Item> databaseEnvironment = seeding::ConfigurationEnvironment(false);
  cli::Manual m;
  m.command.name = "pet-knowledge";
  m.command.summary = "build, check and compare the pet-doctor script package";
  m.command.synopsis = "<command> [options]";
  m.command.description = {
      "pet-knowledge is the companion of seed-pet-doctor. For the staff who maintain the eight "
      "knowledge files, export builds and checks the script package without a database and "
      "prints it as JSON, and check lists every entry the package will never use, with its "
      "place and a suggestion. For operators, plan shows what a seeding run would change before "
      "it runs, and status shows what is stored.",
      "The knowledge files are read exactly as seed-pet-doctor reads them: each file option, "
      "else the folder -docs names, else (plan) the setting seed.knowledge_dir, else ../docs. "
      "plan and status connect as seed-pet-doctor does (-config-dir, else configs under the "
      "working directory, else /etc/seed-pet-doctor; -env; the APP_* variables) and only read, "
      "in one read-only transaction: an account with nothing but SELECT rights is enough. "
      "Their log lines go to standard error.",
  };
  m.command.options = optionsOf(&DefineTopOptions);
  // The entries are filled by position: name, summary, synopsis, description, options, exit
  // statuses, environment, completion hints. The empty braces that end an entry therefore mean no
  // environment and no hints, and must stay in place.
  m.subcommands = {
      {"export",
       "build the pet script package from the knowledge files, validate it and print it as "
       "JSON",
       "[options]",
       {"On a bad file it prints the error seed-pet-doctor would report."},
       optionsOf(&DefineExportOptions),
       {{"0", "The package is printed."},
        {"1",
         "A file cannot be read, the package is invalid, or a text is too long for its column "
         "in the database."},
        kOptionError},
       {},
       {}},
      {"check",
       "list every entry of the knowledge files that the package will never use, with its "
       "place and a suggestion",
       "[options]",
       {"One finding a line, grouped by file, or one JSON object with -format json, or a SARIF "
        "2.1.0 log with -format sarif for a code host to show the findings in a review, or "
        "file:line:column: warning: lines with -format gcc for an editor's problem list.",
        "Run from anywhere with -docs DIR, the folder that holds the eight files."},
       optionsOf(&DefineCheckOptions),
       {{"0", "The package builds and can be stored; findings are warnings."},
        {"1",
         "The package does not build, a text is too long for its column in the database, or "
         "-strict was given and there is a finding."},
        kOptionError},
       {},
       {{"format", cli::ValueKind::kWord, CheckFormats()}}},
      {"workbook",
       "write the knowledge workbook with drop-down lists of the names the JSON files know",
       "-o FILE [options]",
       {"The rows of the knowledge workbook unchanged, the header frozen, and on the symptom "
        "and disease columns a drop-down list of every name the JSON files know; a name outside "
        "the list is warned about as it is typed. Give the staff this file to edit."},
       optionsOf(&DefineWorkbookOptions),
       {{"0", "The workbook is written."},
        {"1", "A file cannot be read, or the workbook cannot be written."},
        kOptionError},
       {},
       {}},
      {"plan",
       "show what a run of seed-pet-doctor would change in the database, without writing",
       "[options]",
       {"A summary line per kind of record, then every record that would be created, updated "
        "or deleted.",
        "With -out FILE the plan is also saved to FILE as JSON, with the digests of the eight "
        "knowledge files and of the stored rows it read, the database, the default tenant and "
        "the tool's version; seed-pet-doctor -plan FILE applies exactly that plan or refuses "
        "it when any of them changed. The last line says where the plan went and how to apply "
        "it."},
       optionsOf(&DefinePlanOptions),
       {{"0", "Nothing would change."},
        {"1", "An error, or a run that would fail."},
        kOptionError,
        {"3", "A run would change something."}},
       databaseEnvironment,
       {{"format", cli::ValueKind::kWord, DatabaseFormats()}}},
      {"status",
       "show what is stored for the pet-doctor scenario",
       "[options]",
       {"The scenario, its fields and rules, the SOP, the package's stages and the rows of "
        "every table."},
       optionsOf(&DefineStatusOptions),
       {{"0", "The status is printed."}, {"1", "An error."}, kOptionError},
       databaseEnvironment,
       {{"format", cli::ValueKind::kWord, DatabaseFormats()}}},
  };
  // These sum up the statuses of all subcommands and have to agree with the kExit constants in
  // commands.h and the returns of ParseSubcommand.
  m.exitStatuses = {
      {"0", "Success (plan: nothing would change), or -h or -version was given."},
      {"1", "A failure; for check with -strict, a finding."},
      {"2", "A usage or option error."},
      {"3", "plan only: a run would change something."},
  };
  // The full list, meant for the man page; Help replaces it with the shorter one.
  m.environment = seeding::ConfigurationEnvironment(true);
  m.files = {
      {"../docs/",
       "The eight knowledge files of the back end's tree (see their options; -docs names "
       "their folder)."},
      {"/etc/seed-pet-doctor/config.yml",
       "The configuration plan and status read, as seed-pet-doctor does (configs/config.yml "
       "in the back end's tree; see -config-dir)."},
      {"/usr/share/seed-pet-doctor/docs/", "The knowledge files shipped with the package."},
  };
  m.examples = {
      {"pet-knowledge export -docs /usr/share/seed-pet-doctor/docs > package.json",
       "Build the package from the shipped knowledge files:"},
      {"pet-knowledge check -strict -html report.html",
       "Check the knowledge files, failing on any finding, and write a report page:"},
      {"pet-knowledge plan -env prod -format json",
       "What a production run would change, for a tool to read:"},
      {"pet-knowledge plan -env prod -out reviewed.json",
       "Save the plan for review; seed-pet-doctor -env prod -plan reviewed.json applies it:"},
  };
  // Assigned before the additions below, which it would otherwise discard. The hint for -format is
  // kept in the subcommand entries instead, because check takes four words and plan and status
  // only two.
  m.hints = seeding::CommonHints();
  m.hints.push_back({"html", cli::ValueKind::kFile, {}});
  m.hints.push_back({"out", cli::ValueKind::kFile, {}});
  m.hints.push_back({"o", cli::ValueKind::kFile, {}});
  m.hints.push_back({"docs", cli::ValueKind::kDirectory, {}});
  m.seeAlso = {"seed-pet-doctor(1)"};
  return m;
}

// The options come from the caller's flags, while the exit statuses and environment are looked up
// in the manual by name.
std::string SubcommandHelp(const cli::FlagSet& flags, std::string_view subcommand) {
  const cli::Manual m = PetKnowledgeManual();
  for (const cli::Command& sub : m.subcommands) {
    if (sub.name == subcommand)
      return flags.Usage() + cli::HelpSections(sub.exitStatuses, sub.environment);
  }
  // A name the manual does not list still gets its options, without the further sections.
  return flags.Usage();
}

std::optional<int> ParseSubcommand(cli::FlagSet& flags, std::string_view subcommand,
                                   const std::vector<std::string>& args) {
  auto parsed = flags.Parse(args);
  if (!parsed) {
    std::fputs((parsed.error().Text() + '\n' + flags.Usage()).c_str(), stderr);
    return 2;
  }
  // Tested before stray words, so a request for help is answered with status 0 whatever is left
  // over: "status -h -nope" prints the help.
  if (*parsed == cli::ParseOutcome::kHelp) {
    std::fputs(SubcommandHelp(flags, subcommand).c_str(), stdout);
    return 0;
  }
  // Only the first stray word is named. For "plan extra -format json" that is "extra", and the
  // command stops instead of running with the default format.
  if (!flags.Args().empty()) {
    std::fputs(("unexpected argument: " + flags.Args().front() + '\n' + flags.Usage()).c_str(),
               stderr);
    return 2;
  }
  // No value means carry on, which differs from 0, the status once help is printed; callers must
  // test whether a status is present, not whether it is zero.
  return std::nullopt;
}

std::string Help(std::string_view program) {
  cli::Manual m = PetKnowledgeManual();
  // The full list of settings belongs to the man page.
  m.environment = seeding::ConfigurationEnvironment(false);
  // Stands in for the settings the shorter list leaves out, and must follow the assignment above,
  // which overwrites the whole list.
  m.environment.push_back({"APP_*", "Every other setting; see the man page."});
  return cli::CommandsHelp(m, program);
}

}  // namespace petknowledge
