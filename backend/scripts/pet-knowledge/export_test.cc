// Runs the pet-knowledge binary as the staff would and checks what it
// prints and how it exits.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "internal/testsupport/shell.h"
#include "internal/version/version.h"

namespace {

using run = testsupport::CommandResult;
using testsupport::ShellQuote;

// Runs the binary with args (already quoted for the shell).
run pet(const std::string& args) {
  return testsupport::RunShell(ShellQuote(PET_KNOWLEDGE_BINARY) + " " + args);
}

const std::string kTestdata = TESTDATA_DIR "/";

// The eight options pointing at the builder's test corpus, in both option
// spellings.
std::string testFiles() {
  const std::string& d = kTestdata;
  return "-script-file " + ShellQuote(d + "script_knowledge.json") + " -ask-script-file " +
         ShellQuote(d + "ask_scripts.json") +
         " --confirm-script-file=" + ShellQuote(d + "confirm_scripts.json") +
         " -small-category-file " + ShellQuote(d + "small_categories.json") +
         " -small-ask-script-file " + ShellQuote(d + "small_ask_scripts.json") +
         " -pre-guide-file=" + ShellQuote(d + "pre_guide.json") + " -classification-file " +
         ShellQuote(d + "classification.json") + " -knowledge-file " +
         ShellQuote(d + "knowledge.xlsx");
}

TEST(ExportTest, PrintsThePackageAsJSON) {
  run r = pet("export " + testFiles());
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.err);
  // Pretty-printed with two spaces, members in record order, Chinese as is.
  EXPECT_EQ(0u, r.out.find("{\n  \"name\": \"宠物问诊问药话术包\",\n"
                           "  \"start_stage_key\": \"opening\",\n"))
      << r.out.substr(0, 200);
  auto doc = nlohmann::ordered_json::parse(r.out);
  std::string keys;
  for (const auto& [key, value] : doc.items()) keys += key + " ";
  EXPECT_EQ("name start_stage_key dimensions stages linkages adapters ", keys);

  const auto& recommend = doc["stages"][3];
  ASSERT_EQ("recommend", recommend["stage_key"]);
  // The fallback has no product list; a combination whose products all lack
  // SKU codes has an empty one.
  EXPECT_TRUE(recommend["scripts"][0]["products"].is_null());
  const auto& lastCombination = recommend["scripts"][6];
  ASSERT_EQ("recommend_combination_004", lastCombination["script_key"]);
  EXPECT_EQ("[]", lastCombination["products"].dump());
  EXPECT_EQ(R"({"sku_code":" SKU3 ","product_name":" 益生菌 "})",
            recommend["scripts"][3]["products"][0].dump());
  EXPECT_EQ(
      R"({"option_key":"yes","label":"有","target_dimension_value_key":"symptom_001","effect":"set","effect_value":8,"sort_order":1})",
      doc["stages"][1]["scripts"][3]["options"][0].dump());
  EXPECT_EQ(15u, doc["adapters"].size());
  EXPECT_EQ(6u, doc["linkages"].size());
}

TEST(ExportTest, FailuresAndUsage) {
  const std::string missing = kTestdata + "missing.json";
  const std::string bin = PET_KNOWLEDGE_BINARY;
  const struct {
    std::string args;
    int status;
    std::string errStart;  // what standard error begins with
  } kCases[] = {
      // A reader's error, as the seed command would report it (the other
      // seven files given, so that no folder is looked in).
      {"export " + testFiles() + " -classification-file " + ShellQuote(missing), 1,
       "read pet classification " + missing + ": no such file or directory\n"},
      {"export -bogus x", 2,
       "flag provided but not defined: -bogus\nUsage of " + bin + " export:\n"},
      {"export -script-file", 2, "flag needs an argument: -script-file\n"},
      // Subcommands take no arguments but options: what follows a stray
      // word would otherwise be dropped unread.
      {"export extra", 2, "unexpected argument: extra\nUsage of " + bin + " export:\n"},
      {"plan extra -format json", 2, "unexpected argument: extra\nUsage of " + bin + " plan:\n"},
      {"status -format json --  x", 2, "unexpected argument: x\n"},
      {"", 2, "Usage: "},
      {"import", 2, "unknown command: import\nUsage: "},
      {"-nope", 2, "flag provided but not defined: -nope\nUsage: "},
      {"-version=false", 2, "Usage: "},
  };
  for (const auto& c : kCases) {
    run r = pet(c.args);
    EXPECT_EQ(c.status, r.status) << c.args;
    EXPECT_EQ(c.errStart, r.err.substr(0, c.errStart.size())) << c.args;
    EXPECT_EQ("", r.out) << c.args;
  }
}

// Help asked for goes to standard output, with the exit statuses and the
// environment variables; only the usage of an error goes to standard error.
TEST(ExportTest, HelpGoesToStandardOutput) {
  const std::string bin = PET_KNOWLEDGE_BINARY;
  const struct {
    std::string args;
    std::string outStart;
    std::vector<std::string> contains;
  } kCases[] = {
      {"-h",
       "Usage: " + bin + " <command> [options]\n",
       {"\n  export  ", "\n  check   ", "\n  plan    ", "\n  status  ", "\n  -version\n",
        "\nExit status:\n  0 ", "\n  3  plan only", "\nEnvironment:\n  APP_ENV ",
        "APP_DATABASE_CONNECT_WAIT"}},
      {"--help", "Usage: " + bin + " <command>", {}},
      {"help", "Usage: " + bin + " <command>", {}},
      {"export -h",
       "Usage of " + bin + " export:\n",
       {"  -classification-file string\n    \tpet symptom classification JSON file (default "
        "\"../docs/症状分类.json\")\n",
        "\nExit status:\n  0  The package is printed.\n"}},
      {"check -help", "Usage of " + bin + " check:\n", {"  -strict\n", "\nExit status:\n"}},
      {"plan -h",
       "Usage of " + bin + " plan:\n",
       {"  3  A run would change something.\n", "\nEnvironment:\n  APP_ENV ",
        "  APP_DATABASE_PASSWORD "}},
      {"status -h -nope", "Usage of " + bin + " status:\n", {"\nEnvironment:\n"}},
  };
  for (const auto& c : kCases) {
    run r = pet(c.args);
    EXPECT_EQ(0, r.status) << c.args;
    EXPECT_EQ("", r.err) << c.args;
    EXPECT_EQ(c.outStart, r.out.substr(0, c.outStart.size())) << c.args;
    for (const std::string& part : c.contains) {
      EXPECT_NE(std::string::npos, r.out.find(part)) << c.args << ": " << part << "\n" << r.out;
    }
  }
}

TEST(ExportTest, Version) {
  for (const char* option : {"-version", "--version"}) {
    run r = pet(option);
    EXPECT_EQ(0, r.status) << option;
    EXPECT_EQ("", r.err) << option;
    EXPECT_EQ("pet-knowledge " + version::Text() + "\n", r.out) << option;
  }
}

}  // namespace
