/*
 * Checks the exact text the logger writes: JSON lines in production, tab-separated console lines
 * in other environments. A test typically pins the environment variables it depends on with an
 * EnvGuard, takes a logger from a Harness, logs, and reads the lines back from an in-memory sink.
 * The clock is a fixed value, so the time text is known once the zone is set. Two tests build
 * their Options by hand, one to reach the real standard output and one to replace process exit.
 * Tests that check the caller take __LINE__ + 1 directly above the log call, so nothing may be
 * inserted between those two lines.
 */
#include "internal/logger/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "internal/testsupport/env_guard.h"
#include "internal/testsupport/memory_sink.h"

namespace {

using namespace std::chrono_literals;
using logger::Level;

// 2024-05-01T00:30:15.123Z
const auto kNow = std::chrono::system_clock::time_point(1714523415123ms);

using testsupport::MemorySink;

// Holds the two sinks and the clock value for one test. The sinks are shared with the loggers, so
// a test can read them after logging.
struct Harness {
  std::shared_ptr<MemorySink> out = std::make_shared<MemorySink>();
  std::shared_ptr<MemorySink> errorOut = std::make_shared<MemorySink>();
  std::chrono::system_clock::time_point now = kNow;

  // The clock lambda keeps a pointer to this Harness. The Harness must therefore outlive its
  // loggers and stay where it is, and a later change of now is seen by loggers that already exist.
  logger::Logger Make(std::string_view env, std::string_view service = "pet-seed") {
    logger::Options opts;
    opts.out = out;
    opts.errorOut = errorOut;
    opts.clock = [this] { return now; };
    auto log = logger::NewWithOptions(env, service, std::move(opts));
    EXPECT_TRUE(log);
    return *log;
  }
};

// The caller text of a line of this file.
std::string callerAt(int line) { return "logger/logger_test.cc:" + std::to_string(line); }

}  // namespace

// The tests stay outside the anonymous namespace so that their functions are
// exported and appear by name in stack traces.

TEST(LoggerTest, EnvironmentChoosesFormat) {
  // Letter case is ignored but nothing is trimmed: "prod " and " prod" count as development, and
  // so does "prod" followed by the three bytes of an ideographic space (U+3000).
  static const struct {
    const char* env;
    bool production;
  } kCases[] = {
      {"prod", true},       {"PROD", true},   {"Production", true}, {"production", true},
      {"pRoDuCtIoN", true}, {"prod ", false}, {" prod", false},     {"development", false},
      {"test", false},      {"", false},      {"produc", false},    {"prod\xe3\x80\x80", false},
  };
  for (const auto& c : kCases) {
    testsupport::EnvGuard zone;
    zone.SetZone("UTC");
    Harness h;
    h.Make(c.env).Info("hello");
    ASSERT_EQ(1u, h.out->Writes().size()) << c.env;
    const std::string line = h.out->Writes()[0];
    // IsProduction and the format actually written are checked against the same flag, so the two
    // cannot drift apart.
    EXPECT_EQ(c.production, line.starts_with("{\"level\":\"info\""))
        << "env \"" << c.env << "\": " << line;
    EXPECT_EQ(c.production, logger::IsProduction(c.env)) << c.env;
    // The env field carries the name exactly as passed.
    const std::string env = c.production ? "\"env\":\"" + std::string(c.env) + "\""
                                         : "\"env\": \"" + std::string(c.env) + "\"";
    // The JSON line has no space after the colon while the console fields have one, hence the two
    // spellings of the expected text.
    EXPECT_NE(std::string::npos, line.find(env)) << line;
  }
}

TEST(LoggerTest, ProductionLineHasFixedKeyOrder) {
  testsupport::EnvGuard zone;
  zone.SetZone("Asia/Shanghai");
  Harness h;
  auto log =
      h.Make("production").Named("database").Named("query").With({logger::Int64("tenant_id", 7)});
  // The call below spans several lines; the expected caller is its first one, where log.Info
  // stands. The fixed order is level, time, logger, caller, msg, then service and env, then the
  // With fields, then the fields of the call. Names join with a dot, and 1500us becomes 0.0015
  // seconds.
  const int line = __LINE__ + 1;
  log.Info("query done",
           {logger::String("sql", "SELECT 1"), logger::Int64("rows", -1),
            logger::Duration("duration", 1500us),
            logger::Error(errors::Wrap(errors::Error::New("timeout"), "ping mysql"))});
  ASSERT_EQ(1u, h.out->Writes().size());
  EXPECT_EQ(
      "{\"level\":\"info\",\"time\":\"2024-05-01T08:30:15.123+0800\",\"logger\":\"database.query\","
      "\"caller\":\"" +
          callerAt(line) +
          "\",\"msg\":\"query done\",\"service\":\"pet-seed\",\"env\":\"production\","
          "\"tenant_id\":7,\"sql\":\"SELECT 1\",\"rows\":-1,\"duration\":0.0015,"
          "\"error\":\"ping mysql: timeout\"}\n",
      h.out->Writes()[0]);

  // Without a name there is no "logger" key; With does not change the parent.
  h.out->Clear();
  const int line2 = __LINE__ + 1;
  h.Make("prod").Warn("plain");
  EXPECT_EQ("{\"level\":\"warn\",\"time\":\"2024-05-01T08:30:15.123+0800\",\"caller\":\"" +
                callerAt(line2) +
                "\",\"msg\":\"plain\",\"service\":\"pet-seed\",\"env\":\"prod\"}\n",
            h.out->Writes()[0]);
}

// Each case is logged in both formats, since both must show the same time text. UTC is written as
// "Z", other zones as an offset without a colon. For St. John's, 00:30 minus 2:30 falls on the day
// before, at 22:00.
TEST(LoggerTest, TimeIsLocalWithOffset) {
  static const struct {
    const char* zone;
    std::chrono::system_clock::time_point at;
    const char* want;
  } kCases[] = {
      {"Asia/Shanghai", kNow, "2024-05-01T08:30:15.123+0800"},
      {"UTC", kNow, "2024-05-01T00:30:15.123Z"},
      {"America/St_Johns", kNow, "2024-04-30T22:00:15.123-0230"},
      {"UTC", kNow + 876us, "2024-05-01T00:30:15.123Z"},  // milliseconds are cut, not rounded
      {"UTC", std::chrono::system_clock::time_point(-1ms), "1969-12-31T23:59:59.999Z"},
  };
  for (const auto& c : kCases) {
    testsupport::EnvGuard zone;
    zone.SetZone(c.zone);
    Harness h;
    // Must be set before logging, because the time is taken from the clock. The case of -1ms needs
    // the seconds rounded down: -1 second plus 999 ms gives 23:59:59.999, where cutting toward
    // zero would leave a negative millisecond part.
    h.now = c.at;
    h.Make("prod").Info("t");
    h.Make("dev").Info("t");
    ASSERT_EQ(2u, h.out->Writes().size());
    EXPECT_NE(std::string::npos,
              h.out->Writes()[0].find(std::string("\"time\":\"") + c.want + "\""))
        << c.zone << ": " << h.out->Writes()[0];
    EXPECT_TRUE(h.out->Writes()[1].starts_with(std::string(c.want) + "\t"))
        << c.zone << ": " << h.out->Writes()[1];
  }
}

TEST(LoggerTest, ConsoleLine) {
  testsupport::EnvGuard zone;
  zone.SetZone("Asia/Shanghai");
  // Without this, a NO_COLOR set in the shell that runs the tests would remove the colour codes
  // expected below.
  zone.Unset("NO_COLOR");
  Harness h;
  // The first line comes from a named child and has a name column; the second comes from the
  // parent, where that column is left out entirely rather than left empty.
  auto log = h.Make("development", "x-seed");
  const int line = __LINE__ + 1;
  log.Named("database").Debug("slow query", {logger::Int64("n", 3), logger::Duration("took", 2s)});
  const int line2 = __LINE__ + 1;
  log.Info("ready");
  ASSERT_EQ(2u, h.out->Writes().size());
  EXPECT_EQ("2024-05-01T08:30:15.123+0800\t\x1b[35mDEBUG\x1b[0m\tdatabase\t" + callerAt(line) +
                "\tslow query\t{\"service\": \"x-seed\", \"env\": \"development\", \"n\": 3, "
                "\"took\": \"2s\"}\n",
            h.out->Writes()[0]);
  EXPECT_EQ("2024-05-01T08:30:15.123+0800\t\x1b[34mINFO\x1b[0m\t" + callerAt(line2) +
                "\tready\t{\"service\": \"x-seed\", \"env\": \"development\"}\n",
            h.out->Writes()[1]);
}

// NO_COLOR with any text but the empty one drops the colour codes of the
// console lines; the JSON lines of production have none anyway.
TEST(LoggerTest, NoColor) {
  // An empty value behaves like an unset one, and "0" turns colours off just as "1" does, because
  // the text itself is not interpreted.
  static const struct {
    const char* noColor;  // unset when nullptr
    const char* env;
    const char* levelText;  // after the time
  } kCases[] = {
      {nullptr, "dev", "\t\x1b[33mWARN\x1b[0m\t"},
      {"", "dev", "\t\x1b[33mWARN\x1b[0m\t"},
      {"1", "dev", "\tWARN\t"},
      {"0", "dev", "\tWARN\t"},
      {"1", "prod", "{\"level\":\"warn\""},
  };
  for (const auto& c : kCases) {
    testsupport::EnvGuard env;
    // A null pointer and an empty string are different cases here: the first removes the variable,
    // the second sets it to nothing.
    if (c.noColor) {
      env.Set("NO_COLOR", c.noColor);
    } else {
      env.Unset("NO_COLOR");
    }
    Harness h;
    h.Make(c.env).Warn("careful");
    ASSERT_EQ(1u, h.out->Writes().size());
    const std::string line = h.out->Writes()[0];
    const std::string label = std::string(c.noColor ? c.noColor : "(unset)") + " " + c.env;
    EXPECT_NE(std::string::npos, line.find(c.levelText)) << label << ": " << line;
    if (c.noColor && *c.noColor) {
      EXPECT_EQ(std::string::npos, line.find('\x1b')) << label;
    }
  }
}

TEST(LoggerTest, LevelsAndStackTraces) {
  // Stack traces begin at kError in production but already at kWarn in development. Debug entries
  // are dropped in production.
  static const struct {
    const char* env;
    Level level;
    const char* levelText;  // start of the line after the time, or "" if dropped
    bool stack;
  } kCases[] = {
      {"prod", Level::kDebug, "", false},
      {"prod", Level::kInfo, "{\"level\":\"info\"", false},
      {"prod", Level::kWarn, "{\"level\":\"warn\"", false},
      {"prod", Level::kError, "{\"level\":\"error\"", true},
      {"prod", Level::kDPanic, "{\"level\":\"dpanic\"", true},
      {"dev", Level::kDebug, "\x1b[35mDEBUG\x1b[0m", false},
      {"dev", Level::kInfo, "\x1b[34mINFO\x1b[0m", false},
      {"dev", Level::kWarn, "\x1b[33mWARN\x1b[0m", true},
      {"dev", Level::kError, "\x1b[31mERROR\x1b[0m", true},
      {"dev", Level::kPanic, "\x1b[31mPANIC\x1b[0m", true},
  };
  for (const auto& c : kCases) {
    testsupport::EnvGuard zone;
    zone.SetZone("UTC");
    zone.Unset("NO_COLOR");
    Harness h;
    auto log = h.Make(c.env);
    // Log at kDPanic or kPanic writes the entry and returns; the checks below depend on that.
    log.Log(c.level, "entry", {}, std::source_location::current());
    const std::string where = std::string(c.env) + " " + c.levelText;
    // Enabled must agree with what is really written, so callers can use it to skip costly work.
    EXPECT_EQ(c.levelText[0] != '\0', log.Enabled(c.level)) << where;
    if (c.levelText[0] == '\0') {
      EXPECT_TRUE(h.out->Writes().empty()) << where;
      continue;
    }
    ASSERT_EQ(1u, h.out->Writes().size()) << where;
    const std::string line = h.out->Writes()[0];
    const bool json = line[0] == '{';
    // A console line starts with the time, so the level is looked for after the first tab.
    EXPECT_TRUE(json ? line.starts_with(c.levelText)
                     : line.substr(line.find('\t') + 1).starts_with(c.levelText))
        << where << ": " << line;
    // In JSON the trace is one more key and its line breaks are escaped. On the console it follows
    // as extra lines, so more than one newline means a trace is present.
    const bool hasStack = json ? line.find(",\"stacktrace\":\"") != std::string::npos
                               : std::count(line.begin(), line.end(), '\n') > 1;
    EXPECT_EQ(c.stack, hasStack) << where << ": " << line;
    if (c.stack) {
      // The trace starts at the code that logged, not inside the logger.
      const std::string frame = "LoggerTest_LevelsAndStackTraces_Test::TestBody()";
      // On the console the trace starts right after the closing brace of the fields.
      EXPECT_NE(std::string::npos, line.find(json ? "\"stacktrace\":\"" + frame : "}\n" + frame))
          << where << ": " << line;
    }
  }
}

// An expected failure is one line in both formats: no call stack.
TEST(LoggerTest, WithoutStack) {
  for (const char* env : {"prod", "dev"}) {
    Harness h;
    auto log = h.Make(env).WithoutStack();
    // kFatal would otherwise carry a trace in both formats. Through Log it only writes the entry
    // and does not end the process, unlike Fatal.
    log.Log(Level::kFatal, "entry", {}, std::source_location::current());
    ASSERT_EQ(1u, h.out->Writes().size()) << env;
    const std::string line = h.out->Writes()[0];
    EXPECT_EQ(1, std::count(line.begin(), line.end(), '\n')) << env << ": " << line;
    EXPECT_EQ(std::string::npos, line.find("stacktrace")) << env << ": " << line;
  }
}

// The rule per second, level and message: entries 1 to 100 are written, then only the 200th, 300th
// and so on. The clock stands still, so the whole first part falls into one second. The loops log
// from different lines yet share a count, so the caller is not part of the key.
TEST(LoggerTest, ProductionSamplesPerLevelAndMessage) {
  Harness h;
  auto log = h.Make("prod");
  for (int i = 1; i <= 101; ++i) log.Info("same");
  EXPECT_EQ(100u, h.out->Writes().size()) << "the 101st entry is dropped";
  for (int i = 102; i <= 199; ++i) log.Info("same");
  EXPECT_EQ(100u, h.out->Writes().size());
  log.Info("same");
  EXPECT_EQ(101u, h.out->Writes().size()) << "the 200th entry is written";
  for (int i = 201; i <= 300; ++i) log.Info("same");
  // 100 first entries plus the 200th and the 300th make 102.
  EXPECT_EQ(102u, h.out->Writes().size()) << "and every 100th after it";

  // Another message and the same message at another level count apart.
  log.Info("other");
  log.Warn("same");
  // Both entries are the first of their own count, so both are written: 102 + 2 = 104.
  EXPECT_EQ(104u, h.out->Writes().size());

  // A new second starts a new count.
  h.now += 1s;
  for (int i = 1; i <= 100; ++i) log.Info("same");
  EXPECT_EQ(204u, h.out->Writes().size());
}

TEST(LoggerTest, DevelopmentDoesNotSample) {
  Harness h;
  auto log = h.Make("development");
  for (int i = 0; i < 250; ++i) log.Info("same");
  EXPECT_EQ(250u, h.out->Writes().size());
}

TEST(LoggerTest, DurationsPerFormat) {
  // Production writes plain decimal seconds, never with an exponent, so 750ns is 0.00000075.
  // Development writes text with units: 1h + 2min + 3500ms is 3723.5 in one and "1h2m3.5s" in the
  // other. The bytes c2 b5 are the micro sign in UTF-8.
  static const struct {
    std::chrono::nanoseconds value;
    const char* production;
    const char* development;
  } kCases[] = {
      {0ns, "0", "\"0s\""},
      {750ns, "0.00000075", "\"750ns\""},
      {1500ns, "0.0000015", "\"1.5\xc2\xb5s\""},
      {1500us, "0.0015", "\"1.5ms\""},
      {-1500us, "-0.0015", "\"-1.5ms\""},
      {2s, "2", "\"2s\""},
      {90s, "90", "\"1m30s\""},
      {1h + 2min + 3500ms, "3723.5", "\"1h2m3.5s\""},
      {1000000001ns, "1.000000001", "\"1.000000001s\""},
  };
  for (const auto& c : kCases) {
    Harness h;
    h.Make("prod").Info("d", {logger::Duration("took", c.value)});
    h.Make("dev").Info("d", {logger::Duration("took", c.value)});
    ASSERT_EQ(2u, h.out->Writes().size());
    // The closing brace is part of the searched text; without it "2" would also match a value such
    // as 2.5.
    EXPECT_NE(std::string::npos,
              h.out->Writes()[0].find(std::string("\"took\":") + c.production + "}"))
        << h.out->Writes()[0];
    EXPECT_NE(std::string::npos,
              h.out->Writes()[1].find(std::string("\"took\": ") + c.development + "}"))
        << h.out->Writes()[1];
  }
}

TEST(LoggerTest, JSONEscapesAnyText) {
  static const struct {
    const char* in;
    const char* want;
  } kCases[] = {
      {"say \"hi\" \\ bye", "say \\\"hi\\\" \\\\ bye"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {"\x01\x08\x0c\x1f\x7f", "\\u0001\\u0008\\u000c\\u001f\x7f"},
      {"宠物医生 ok", "宠物医生 ok"},
      {"bad\xff end", "bad\\ufffd end"},
      {"cut \xe5\xae", "cut \\ufffd\\ufffd"},
      {"surrogate \xed\xa0\x80", "surrogate \\ufffd\\ufffd\\ufffd"},
      {"overlong \xc0\xaf", "overlong \\ufffd\\ufffd"},
  };
  for (const auto& c : kCases) {
    Harness h;
    // The same text serves as logger name, message, field key and field value, so all four places
    // must escape alike.
    auto log = h.Make("prod").Named(c.in);
    log.Info(c.in, {logger::String(c.in, c.in)});
    ASSERT_EQ(1u, h.out->Writes().size());
    const std::string line = h.out->Writes()[0];
    const std::string want(c.want);
    EXPECT_NE(std::string::npos, line.find("\"logger\":\"" + want + "\"")) << line;
    EXPECT_NE(std::string::npos, line.find("\"msg\":\"" + want + "\"")) << line;
    EXPECT_NE(std::string::npos, line.find("\"" + want + "\":\"" + want + "\"")) << line;
    // The first newline must be the last character; an unescaped one in the text would split the
    // entry.
    EXPECT_EQ(line.size() - 1, line.find('\n')) << "one line per entry: " << line;
  }
}

TEST(LoggerTest, FailedWriteIsReportedAndCallerContinues) {
  testsupport::EnvGuard zone;
  zone.SetZone("Asia/Shanghai");
  Harness h;
  h.out->FailWrites(true);
  auto log = h.Make("prod");
  log.Info("first");
  log.Error("second");
  // Each failed write is reported on its own, with the entry's time format, and is not tried
  // again: the sink sees two write events for two entries.
  EXPECT_EQ((std::vector<std::string>{
                "2024-05-01T08:30:15.123+0800 write error: write entries: disk full\n",
                "2024-05-01T08:30:15.123+0800 write error: write entries: disk full\n"}),
            h.errorOut->Writes());
  EXPECT_EQ((std::vector<std::string>{"write", "write"}), h.out->Events());
}

TEST(LoggerTest, ClosedStandardOutputIsReportedNotFatal) {
  // A reader that went away must not kill the process with SIGPIPE.
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  // With the only reading end closed, a write to the pipe fails with EPIPE and by default also
  // raises SIGPIPE.
  close(fds[0]);
  // Text still buffered in stdout must go to the real output before the descriptor is swapped, or
  // it would end up in the pipe.
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  ASSERT_EQ(STDOUT_FILENO, dup2(fds[1], STDOUT_FILENO));
  close(fds[1]);

  auto errorOut = std::make_shared<MemorySink>();
  // No out is given, so the logger writes to standard output, as the expected error text shows.
  logger::Options opts;
  opts.errorOut = errorOut;
  opts.clock = [] { return kNow; };
  {
    testsupport::EnvGuard zone;
    zone.SetZone("UTC");
    auto log = logger::NewWithOptions("prod", "pet-seed", std::move(opts));
    ASSERT_TRUE(log);
    log->Info("into the void");
  }
  // Standard output is restored before the comparison, because a failure is printed there.
  dup2(saved, STDOUT_FILENO);
  close(saved);
  EXPECT_EQ((std::vector<std::string>{
                "2024-05-01T00:30:15.123Z write error: write standard output: broken pipe\n"}),
            errorOut->Writes());
}

TEST(LoggerTest, FatalWritesFlushesThenExits) {
  // Thrown by the exit hook in place of ending the process. It carries the status out of Fatal,
  // which is not expected to return.
  struct Exited {
    int status;
  };
  Harness h;
  logger::Options opts;
  opts.out = h.out;
  opts.errorOut = h.errorOut;
  opts.clock = [] { return kNow; };
  // The hook notes itself in the same event list as the sink's writes and syncs, which makes their
  // order checkable.
  opts.exit = [&h](int status) {
    h.out->Note("exit " + std::to_string(status));
    throw Exited{status};
  };
  auto log = logger::NewWithOptions("prod", "pet-seed", std::move(opts));
  ASSERT_TRUE(log);
  try {
    log->Fatal("connect database", {logger::Error(errors::Error::New("open mysql: refused"))});
    FAIL() << "Fatal returned";
  } catch (const Exited& e) {
    EXPECT_EQ(1, e.status);
  }
  ASSERT_EQ(1u, h.out->Writes().size());
  EXPECT_NE(std::string::npos,
            h.out->Writes()[0].find("\"msg\":\"connect database\",\"service\":\"pet-seed\","
                                    "\"env\":\"prod\",\"error\":\"open mysql: refused\","
                                    "\"stacktrace\":"))
      << h.out->Writes()[0];
  // The entry must be written and synced before exit is called, or the last message could be lost.
  // The sync has to be the step directly before the exit.
  EXPECT_EQ("write", h.out->Events().front());
  EXPECT_EQ("exit 1", h.out->Events().back());
  EXPECT_EQ("sync", h.out->Events()[h.out->Events().size() - 2]);
}
