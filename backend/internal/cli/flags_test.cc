/*
 * Tests FlagSet by running argument lists through Parse and comparing the targets, the remaining
 * arguments, the outcome or the exact error text. The table-driven tests build a fresh FlagSet for
 * each row, so no value carries over from the row before. The usage listing is compared as one
 * whole text, for a switch and for text options.
 */
#include "internal/cli/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cli {
namespace {

// Two options, one without a default, as a command would define them.
struct Fixture {
  // Holds pointers to dir and env below, so a Fixture must stay where it was built; the deleted
  // copy of FlagSet keeps it from being copied.
  FlagSet flags{"./tool"};
  std::string dir;
  std::string env;
  // The defaults reach dir and env already here, before any Parse.
  Fixture() {
    flags.StringVar(&dir, "config-dir", "configs", "configuration directory");
    flags.StringVar(&env, "env", "", "runtime environment");
  }
};

TEST(FlagSetTest, Values) {
  static const struct {
    std::vector<std::string> args;
    std::string dir, env;
    std::vector<std::string> rest;
  } kCases[] = {
      {{}, "configs", "", {}},
      {{"-config-dir", "c"}, "c", "", {}},
      {{"--config-dir=c", "-env=prod"}, "c", "prod", {}},
      {{"-env=", "x"}, "configs", "", {"x"}},                   // empty value via "="
      {{"-env", "-config-dir"}, "configs", "-config-dir", {}},  // next arg is the value
      {{"-env=a=b"}, "configs", "a=b", {}},
      {{"-env", "a", "-env", "b"}, "configs", "b", {}},  // last one wins
      {{"pos", "-env", "prod"}, "configs", "", {"pos", "-env", "prod"}},
      {{"-", "-env", "prod"}, "configs", "", {"-", "-env", "prod"}},
      {{"--", "-env", "prod"}, "configs", "", {"-env", "prod"}},
      {{"-env", "prod", "--", "--"}, "configs", "prod", {"--"}},
  };
  for (const auto& c : kCases) {
    Fixture f;
    auto parsed = f.flags.Parse(c.args);
    std::string label = ::testing::PrintToString(c.args);
    ASSERT_TRUE(parsed) << label << ": " << parsed.error().Text();
    EXPECT_EQ(ParseOutcome::kRun, *parsed) << label;
    EXPECT_EQ(c.dir, f.dir) << label;
    EXPECT_EQ(c.env, f.env) << label;
    EXPECT_EQ(c.rest, f.flags.Args()) << label;
  }
}

// Given tells an option written out with its default value from one left
// out, for a default that another source may replace.
TEST(FlagSetTest, Given) {
  Fixture f;
  ASSERT_TRUE(f.flags.Parse({"-config-dir", "configs"}));
  EXPECT_TRUE(f.flags.Given("config-dir"));
  EXPECT_FALSE(f.flags.Given("env"));
  EXPECT_FALSE(f.flags.Given("nonexistent"));
  // The second Parse on the same FlagSet must clear the earlier marks: "-" ends the options, so
  // "-config-dir" is left as a positional argument and no longer counts as given.
  ASSERT_TRUE(f.flags.Parse({"-env=", "-", "-config-dir", "x"}));
  EXPECT_FALSE(f.flags.Given("config-dir"));  // after the first positional argument
  EXPECT_TRUE(f.flags.Given("env"));
}

// Messages about a name give it a single dash and no value, so "--nope=1" is reported as "-nope",
// while a syntax error repeats the argument as written. Parse stops at the first error, so the
// "-env" after "--nope=1" is not reported.
TEST(FlagSetTest, Errors) {
  static const struct {
    std::vector<std::string> args;
    const char* message;
  } kCases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1", "-env"}, "flag provided but not defined: -nope"},
      {{"-env=x", "-config-dir"}, "flag needs an argument: -config-dir"},
      {{"--env"}, "flag needs an argument: -env"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const auto& c : kCases) {
    Fixture f;
    auto parsed = f.flags.Parse(c.args);
    ASSERT_FALSE(parsed) << ::testing::PrintToString(c.args);
    EXPECT_EQ(c.message, parsed.error().Text());
  }
}

TEST(FlagSetTest, Switches) {
  static const struct {
    std::vector<std::string> args;
    bool on;
    std::vector<std::string> rest;
    const char* error;  // nullptr when the arguments parse
  } kCases[] = {
      {{}, false, {}, nullptr},
      {{"-strict"}, true, {}, nullptr},
      {{"--strict", "false"}, true, {"false"}, nullptr},  // never takes the next argument
      {{"-strict=TRUE"}, true, {}, nullptr},
      {{"-strict", "-strict=0"}, false, {}, nullptr},
      {{"-strict=f"}, false, {}, nullptr},
      {{"-strict=yes"}, false, {}, "invalid boolean value \"yes\" for -strict: parse error"},
      {{"-strict="}, false, {}, "invalid boolean value \"\" for -strict: parse error"},
  };
  for (const auto& c : kCases) {
    FlagSet flags("tool");
    // Starts as true so that the row without arguments shows that BoolVar itself writes false.
    bool strict = true;
    flags.BoolVar(&strict, "strict", "fail on warnings");
    auto parsed = flags.Parse(c.args);
    std::string label = ::testing::PrintToString(c.args);
    if (c.error != nullptr) {
      ASSERT_FALSE(parsed) << label;
      EXPECT_EQ(c.error, parsed.error().Text()) << label;
      continue;
    }
    ASSERT_TRUE(parsed) << label << ": " << parsed.error().Text();
    EXPECT_EQ(c.on, strict) << label;
    EXPECT_EQ(c.rest, flags.Args()) << label;
  }
  FlagSet flags("tool");
  bool strict = false;
  flags.BoolVar(&strict, "strict", "fail on warnings");
  // A switch is listed without " string" and without a default.
  EXPECT_EQ("Usage of tool:\n  -strict\n    \tfail on warnings\n", flags.Usage());
}

TEST(FlagSetTest, HelpUnlessDefined) {
  // In the last row "-env" takes "x", then "-h" ends parsing before the undefined "-nope" is met;
  // in "-help=1" the value is ignored.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-h"}, {"--help"}, {"-help=1"}, {"-env", "x", "-h", "-nope"}}) {
    Fixture f;
    auto parsed = f.flags.Parse(args);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(ParseOutcome::kHelp, *parsed) << ::testing::PrintToString(args);
  }

  // Once h is defined, "-h" takes the next argument like any other text option.
  FlagSet flags("tool");
  const std::string* h = flags.String("h", "", "host");
  auto parsed = flags.Parse({"-h", "example"});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(ParseOutcome::kRun, *parsed);
  // The pointer was obtained before Parse and reads the new value.
  EXPECT_EQ("example", *h);
}

TEST(FlagSetTest, Usage) {
  // Defined in the order zeta, alpha, mid to show the sorting by name. The default of mid holds
  // quotes and a tab, which are listed escaped, while the non-ASCII file name stays as it is.
  FlagSet flags("/usr/bin/tool");
  flags.String("zeta", "../docs/症状.json", "a file");
  flags.String("alpha", "", "no default");
  flags.String("mid", "say \"hi\"\t", "two\nlines");
  EXPECT_EQ(
      "Usage of /usr/bin/tool:\n"
      "  -alpha string\n"
      "    \tno default\n"
      "  -mid string\n"
      "    \ttwo\n"
      "    \tlines (default \"say \\\"hi\\\"\\t\")\n"
      "  -zeta string\n"
      "    \ta file (default \"../docs/症状.json\")\n",
      flags.Usage());
}

}  // namespace
}  // namespace cli
