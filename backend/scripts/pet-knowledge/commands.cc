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
#include "scripts/pet-knowledge/command_line.h"
#include "scripts/pet-knowledge/plan.h"
#include "scripts/pet-knowledge/status.h"
#include "internal/seeding/startup.h"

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
  auto parsed = flags.Parse(args);
  if (!parsed) {
    fmt::print(stderr, "{}\n{}", parsed.error().Text(), flags.Usage());
    return kExitUsage;
  }
  if (*parsed == cli::ParseOutcome::kHelp) {
    fmt::print("{}", SubcommandHelp(flags, subcommand));
    return 0;
  }
  // What follows a stray word would be dropped unread: "plan extra -format
  // json" must not print text.
  if (!flags.Args().empty()) {
    fmt::print(stderr, "unexpected argument: {}\n{}", flags.Args().front(), flags.Usage());
    return kExitUsage;
  }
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
// failures are printed and give nullopt.
struct connection {
  std::optional<logger::Logger> log;
  std::optional<database::DB> db;
};

bool connect(const common& opts, connection& c) {
  auto cfg = config::Load(
      {.Environment = opts.environment, .ConfigDir = opts.configDir, .ConfigFile = ""});
  if (!cfg) {
    fmt::print(stderr, "load configuration: {}\n", cfg.error().Text());
    return false;
  }
  logger::Options options;
  options.out = std::make_shared<stderrSink>();
  auto log = logger::NewWithOptions(cfg->App.Env, cfg->App.Name + "-knowledge", options);
  if (!log) {
    fmt::print(stderr, "create logger: {}\n", log.error().Text());
    return false;
  }
  c.log.emplace(std::move(*log));
  seeding::warnUnprofiledEnvironment(*cfg, *c.log);
  auto db = seeding::openDatabase(cfg->Database, *c.log);
  if (!db) {
    fmt::print(stderr, "connect database: {}\n", db.error().Text());
    return false;
  }
  c.db.emplace(std::move(*db));
  return true;
}

int print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : kExitError;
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
  if (!connect(opts, c)) return kExitError;
  auto plan = MakePlan(*c.db, files);
  (void)c.log->Flush();
  if (!plan) {
    fmt::print(stderr, "plan: {}\n", plan.error().Text());
    return kExitError;
  }
  const std::string out =
      format == Format::kJSON
          ? RenderJSON(*plan).dump(2, ' ', false,
                                   nlohmann::ordered_json::error_handler_t::replace) +
                "\n"
          : RenderText(*plan);
  if (print(out) != 0) return kExitError;
  if (plan->Failure) return kExitError;
  return plan->WouldChange() ? kExitChanges : kExitNothing;
}

int StatusCommand(const std::string& program, const std::vector<std::string>& args) {
  cli::FlagSet flags(program);
  common opts;
  DefineStatusOptions(flags, opts);
  Format format = Format::kText;
  if (auto done = parse(flags, "status", args, opts, format)) return *done;

  connection c;
  if (!connect(opts, c)) return kExitError;
  auto status = ReadStatus(*c.db);
  (void)c.log->Flush();
  if (!status) {
    fmt::print(stderr, "status: {}\n", status.error().Text());
    return kExitError;
  }
  return print(format == Format::kJSON
                   ? RenderStatusJSON(*status).dump(
                         2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) +
                         "\n"
                   : RenderStatusText(*status));
}

}  // namespace petknowledge
