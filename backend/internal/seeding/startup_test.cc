#include "internal/seeding/startup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/testsupport/memory_sink.h"

namespace seeding {
namespace {

using namespace std::chrono_literals;

// A production logger writing into a sink the test reads.
struct Log {
  std::shared_ptr<testsupport::MemorySink> sink = std::make_shared<testsupport::MemorySink>();
  logger::Logger log = [this] {
    logger::Options options;
    options.out = sink;
    return *logger::NewWithOptions("prod", "test-seed", options);
  }();
  std::vector<nlohmann::json> lines() const { return testsupport::JSONLines(sink->Text()); }
};

TEST(StartupTest, EnvironmentWithoutProfileIsWarnedAbout) {
  static const struct {
    const char* env;
    bool warned;
  } kCases[] = {
      {"development", false}, {"test", false},   {"prod", false},
      {"prdo", true},         {"staging", true}, {"production", true},  // unnormalised, from a file
  };
  for (const auto& c : kCases) {
    Log l;
    config::Config cfg;
    cfg.App.Env = c.env;
    cfg.Files = {"configs/config.yml"};
    warnUnprofiledEnvironment(cfg, l.log);
    auto lines = l.lines();
    ASSERT_EQ(c.warned ? 1u : 0u, lines.size()) << c.env;
    if (!c.warned) continue;
    EXPECT_EQ("warn", lines[0]["level"]);
    EXPECT_EQ("environment has no configuration profile", lines[0]["msg"]);
    EXPECT_EQ("configs/config.yml", lines[0]["files"]);
  }
}

// Attempts fail a number of times, each taking a while; the clock moves by
// the attempts and the pauses only.
TEST(StartupTest, RetriesUntilSuccessOrTheWaitEnds) {
  static const struct {
    const char* name;
    config::Duration wait;
    int failures;  // attempts that fail before one succeeds
    int attempts;  // attempts made
    bool ok;
    const char* pauses;  // the pauses, in ms
  } kCases[] = {
      {"no wait, first fails", 0s, 5, 1, false, ""},
      {"no wait, first succeeds", 0s, 0, 1, true, ""},
      {"succeeds on the third", 10s, 2, 3, true, "1000 1000 "},
      // 0.2s an attempt: after the 3rd, 2.6s have passed and 0.4s are left;
      // the 4th ends at 3.2s, past the wait.
      {"gives up", 3s, 100, 4, false, "1000 1000 400 "},
      {"negative wait", -1s, 5, 1, false, ""},
  };
  for (const auto& c : kCases) {
    Log l;
    auto now = std::chrono::steady_clock::time_point();
    std::string pauses;
    WaitClock clock{[&] { return now; },
                    [&](std::chrono::nanoseconds d) {
                      pauses += std::to_string(d / 1ms) + " ";
                      now += d;
                    }};
    int attempts = 0;
    auto result = retryFor(
        [&]() -> errors::Result<> {
          now += 200ms;
          if (attempts++ < c.failures) return errors::Error::New("connection refused");
          return {};
        },
        c.wait, l.log, clock);
    EXPECT_EQ(c.ok, bool(result)) << c.name;
    if (!c.ok && !result) {
      EXPECT_EQ("connection refused", result.error().Text()) << c.name;
    }
    EXPECT_EQ(c.attempts, attempts) << c.name;
    EXPECT_EQ(c.pauses, pauses) << c.name;
    // One progress line before each pause.
    auto lines = l.lines();
    ASSERT_EQ(static_cast<size_t>(c.attempts - 1), lines.size()) << c.name;
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ("info", lines[i]["level"]);
      EXPECT_EQ("waiting for the database", lines[i]["msg"]);
      EXPECT_EQ(int(i + 1), lines[i]["attempt"]);
      EXPECT_EQ("connection refused", lines[i]["error"]);
    }
    if (!lines.empty()) {
      EXPECT_DOUBLE_EQ(0.2, lines[0]["waited"].get<double>()) << c.name;
    }
  }
}

}  // namespace
}  // namespace seeding
