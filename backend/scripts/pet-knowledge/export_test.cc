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

#include "internal/testsupport/shell.h"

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
  const struct {
    std::string args;
    int status;
    std::string errStart;  // what standard error begins with
  } kCases[] = {
      // A reader's error, as the seed command would report it.
      {"export -classification-file " + ShellQuote(missing), 1,
       "read pet classification " + missing + ": no such file or directory\n"},
      {"export -bogus x", 2,
       "flag provided but not defined: -bogus\nUsage of " + std::string(PET_KNOWLEDGE_BINARY) +
           " export:\n"},
      {"export -script-file", 2, "flag needs an argument: -script-file\n"},
      {"export -h", 0, "Usage of " + std::string(PET_KNOWLEDGE_BINARY) + " export:\n"},
      {"", 2, "Usage: "},
      {"import", 2, "unknown command: import\nUsage: "},
      {"-h", 0, "Usage: "},
  };
  for (const auto& c : kCases) {
    run r = pet(c.args);
    EXPECT_EQ(c.status, r.status) << c.args;
    EXPECT_EQ(c.errStart, r.err.substr(0, c.errStart.size())) << c.args;
    EXPECT_EQ("", r.out) << c.args;
  }
}

TEST(ExportTest, UsageListsTheKnowledgeOptions) {
  run r = pet("export -help");
  ASSERT_EQ(0, r.status);
  EXPECT_NE(std::string::npos, r.err.find("  -classification-file string\n"
                                          "    \tpet symptom classification JSON file (default "
                                          "\"../docs/症状分类.json\")\n"))
      << r.err;
}

}  // namespace
