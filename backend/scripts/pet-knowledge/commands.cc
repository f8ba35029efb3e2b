#include "scripts/pet-knowledge/commands.h"

#include <fmt/format.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>

#include "internal/cli/flags.h"
#include "internal/config/config.h"
#include "internal/database/database.h"
#include "internal/knowledge/files.h"
#include "internal/logger/logger.h"
#include "internal/seeding/saved_plan.h"
#include "internal/seeding/startup.h"
#include "internal/text/text.h"
#include "internal/version/version.h"
#include "scripts/pet-knowledge/command_line.h"
#include "scripts/pet-knowledge/plan.h"
#include "scripts/pet-knowledge/status.h"

namespace petknowledge {
namespace {

// Log lines go to standard error: standard output carries the plan or the
// status, which tools read.
class stderrSink : public logger::Sink {
 public:
  errors::Result<> Write(std::string_view bytes) override {
    if (std::fwrite(bytes.data(), 1, bytes.size(), stderr) != bytes.size())
      return errors::Error::New("write standard error");
    return {};
  }
  errors::Result<> Sync() override {
    std::fflush(stderr);
    return {};
  }
};

enum class Format { kText, kJSON };

using common = DatabaseOptions;

// Parses args; returns an exit status when the command is done already.
std::optional<int> parse(cli::FlagSet& flags, std::string_view subcommand,
                         const std::vector<std::string>& args, const common& opts, Format& format) {
  if (auto done = ParseSubcommand(flags, subcommand, args)) return *done;
  if (opts.format == "text") {
    format = Format::kText;
  } else if (opts.format == "json") {
    format = Format::kJSON;
  } else {
    fmt::print(stderr, "invalid value \"{}\" for flag -format: want text or json\n{}", opts.format,
               flags.Usage());
    return kExitUsage;
  }
  return std::nullopt;
}

// Loads the configuration and opens the database as the seed command does;
// a failure is printed and gives the exit status.
struct connection {
  std::optional<logger::Logger> log;
  std::optional<database::DB> db;
  std::string database;      // the database's name
  std::string knowledgeDir;  // seed.knowledge_dir
};

// A failure before the plan or status could be made: a line on standard
// error and, in the JSON format, an object on standard output that tools
// can read in place of the plan: {"would_change": null, "error": "<the
// line>", "error_kind": "plan"}.
int fail(Format format, const std::string& message) {
  fmt::print(stderr, "{}\n", message);
  if (format == Format::kJSON) {
    nlohmann::ordered_json doc = {
        {"would_change", nullptr}, {"error", message}, {"error_kind", "plan"}};
    fmt::print("{}\n", doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    std::fflush(stdout);
  }
  return kExitError;
}

// Only the database settings are checked: these commands read the database
// and never act for the back end, so they need no token secret.
std::optional<int> connect(const common& opts, Format format, connection& c) {
  auto cfg = config::Load({.Environment = opts.environment,
                           .ConfigDir = opts.configDir,
                           .ConfigFile = "",
                           .Validation = config::Checks::kDatabase});
  if (!cfg) return fail(format, "load configuration: " + cfg.error().Text());
  logger::Options options;
  options.out = std::make_shared<stderrSink>();
  auto log = logger::NewWithOptions(cfg->App.Env, cfg->App.Name + "-knowledge", options);
  if (!log) return fail(format, "create logger: " + log.error().Text());
  c.log.emplace(std::move(*log));
  seeding::warnUnprofiledEnvironment(*cfg, *c.log);
  auto db = seeding::openDatabase(cfg->Database, *c.log);
  if (!db) return fail(format, "connect database: " + db.error().Text());
  c.db.emplace(std::move(*db));
  c.database = cfg->Database.Name;
  c.knowledgeDir = cfg->Seed.KnowledgeDir;
  return std::nullopt;
}

int print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : kExitError;
}

// Writes the saved plan of plan to path. A plan that found no owner, or
// could not read the files, is saved with its failure, which a run given
// it refuses.
errors::Result<> savePlan(const std::string& path, const Plan& plan, const std::string& database,
                          const errors::Result<seeding::KnowledgeDigest>& knowledgeDigest) {
  seeding::SavedPlan saved;
  saved.Version = version::Text();
  saved.Database = database;
  saved.TenantID = plan.TenantID;
  saved.UserID = plan.UserID;
  saved.SkippedColumns = plan.Schema.MissingColumns();
  for (const database::SchemaStatement& s : plan.Schema.Statements)
    saved.SchemaStatements.push_back(s.SQL);
  if (plan.Failure) saved.Error = plan.Failure->Text();
  if (knowledgeDigest) {
    saved.Knowledge = *knowledgeDigest;
  } else if (!saved.Error) {
    return knowledgeDigest.error();
  }
  if (plan.Stored) saved.Stored = *plan.Stored;
  saved.Plan = RenderJSON(plan);
  return seeding::WriteSavedPlan(path, saved);
}

}  // namespace

int PlanCommand(const std::string& program, const std::vector<std::string>& args) {
  cli::FlagSet flags(program);
  common opts;
  DefinePlanOptions(flags, opts);
  const knowledge::KnowledgeFiles& files = opts.files;
  Format format = Format::kText;
  if (auto done = parse(flags, "plan", args, opts, format)) return *done;

  connection c;
  if (auto failed = connect(opts, format, c)) return *failed;
  const knowledge::KnowledgeFolder folder =
      knowledge::UseKnowledgeFolder(flags, opts.docsDir, c.knowledgeDir, opts.files);
  const bool save = !opts.out.empty();
  // The files are digested before the plan reads them: a file that changes
  // in between makes the saved plan's digest the older one, and a run
  // given the plan refuses it.
  std::optional<errors::Result<seeding::KnowledgeDigest>> knowledgeDigest;
  if (save) knowledgeDigest = seeding::DigestKnowledgeFiles(files);
  auto plan = MakePlan(*c.db, files, save ? StoredDigests::kRead : StoredDigests::kSkip);
  (void)c.log->Flush();
  if (!plan) return fail(format, "plan: " + plan.error().Text());
  if (save) {
    if (auto saved = savePlan(opts.out, *plan, c.database, *knowledgeDigest); !saved)
      return fail(format, saved.error().Text());
  }
  const std::string out =
      format == Format::kJSON
          ? RenderJSON(*plan).dump(2, ' ', false,
                                   nlohmann::ordered_json::error_handler_t::replace) +
                "\n"
          : RenderText(*plan);
  if (print(out) != 0) return kExitError;
  if (save) {
    // The way on from here; in the JSON form standard output is the plan
    // alone.
    const std::string file = text::EscapeNonPrintable(opts.out);
    const std::string line =
        "saved the plan to " + file + "; apply it with: seed-pet-doctor -plan " + file + "\n";
    if (format == Format::kJSON) {
      fmt::print(stderr, "{}", line);
    } else if (print(line) != 0) {
      return kExitError;
    }
  }
  if (plan->Failure) {
    // The run's own words name the file; where it was looked for, and how
    // to point elsewhere, follow.
    if (auto found =
            knowledge::FindKnowledgeFiles(flags, files, folder, knowledge::FolderSetting::kRead);
        !found && plan->Failure->Text().find("no such file or directory") != std::string::npos)
      fmt::print(stderr, "{}\n", found.error().Text());
    return kExitError;
  }
  return plan->WouldChange() ? kExitChanges : kExitNothing;
}

int StatusCommand(const std::string& program, const std::vector<std::string>& args) {
  cli::FlagSet flags(program);
  common opts;
  DefineStatusOptions(flags, opts);
  Format format = Format::kText;
  if (auto done = parse(flags, "status", args, opts, format)) return *done;

  connection c;
  if (auto failed = connect(opts, format, c)) return *failed;
  auto status = ReadStatus(*c.db);
  (void)c.log->Flush();
  if (!status) return fail(format, "status: " + status.error().Text());
  return print(format == Format::kJSON
                   ? RenderStatusJSON(*status).dump(
                         2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) +
                         "\n"
                   : RenderStatusText(*status));
}

}  // namespace petknowledge
