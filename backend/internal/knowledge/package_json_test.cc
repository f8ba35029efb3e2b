/*
 * Compares the streamed package JSON byte for byte with nlohmann's ordered dump, and checks how
 * text that is not UTF-8 is refused. One helper runs a package through a temporary file, the other
 * through a document tree, and both give a string, so the tests can compare them directly.
 */
#include "internal/knowledge/package_json.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/knowledge/package_builder.h"

namespace knowledge {
namespace {

using scriptkit::PackageInput;

// What WritePackageJSON writes, or the error's text.
std::string written(const PackageInput& p) {
  std::FILE* f = std::tmpfile();
  if (f == nullptr) return "no temporary file";
  auto done = WritePackageJSON(f, p);
  if (!done) {
    std::fclose(f);
    return "error: " + done.error().Text();
  }
  std::string out;
  // Writing left the position at the end of the file, so reading has to go back to the front
  // first.
  std::rewind(f);
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  std::fclose(f);
  return out;
}

std::string dumped(const PackageInput& p) { return nlohmann::ordered_json(p).dump(2) + "\n"; }

TEST(PackageJSONTest, SameBytesAsTheDocumentDump) {
  // Texts that need escapes, empty and absent lists, extreme integers.
  PackageInput p;
  p.Name = "包\"名\\ \b\f\n\r\t \x01\x1f\x7f <&> 中文 🐶";
  p.StartStageKey = "";
  // The smallest 64-bit integer is spelled as a subtraction because its digits alone do not fit a
  // long long literal.
  scriptkit::DimensionInput empty{"d", "空", -9223372036854775807LL - 1, {}};
  scriptkit::DimensionInput d{"symptom", "症状", 1, {{"symptom_001", "咳嗽", 0, 0}}};
  p.Dimensions = {empty, d};
  scriptkit::ScriptInput none;
  none.ScriptKey = "a";
  scriptkit::ScriptInput emptyList = none;
  // An engaged but empty list is written as [], while none leaves the optional unset, which is
  // written as null.
  emptyList.Products.emplace();
  scriptkit::ScriptInput full = none;
  full.Products = std::vector<scriptkit::ProductInput>{{"SKU1", "糖浆"}, {"", ""}};
  full.Options = {{"yes", "有", "symptom_001", "set", 9223372036854775807LL, 1}};
  full.Required = true;
  p.Stages = {{"opening", "开场", "", "symptom", 1, {none, emptyList, full}},
              {"x", "", "", "", 2, {}}};
  p.Linkages = {{"a", "b", "contributes_to", 8, 0}};
  EXPECT_EQ(dumped(p), written(p));

  PackageInput bare;
  EXPECT_EQ(dumped(bare), written(bare));
}

TEST(PackageJSONTest, SameBytesForTheBuiltSample) {
  KnowledgeFiles files;
  for (const KnowledgeOption& option : kKnowledgeOptions) {
    // The first eight characters of the default path give way to DOCS_DIR and a slash.
    files.*option.member = std::string(DOCS_DIR "/") + std::string(option.defaultPath.substr(8));
  }
  auto p = buildScriptPackage(files);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(dumped(*p), written(*p));
}

TEST(PackageJSONTest, TextThatIsNotUTF8WritesNothing) {
  PackageInput p;
  p.Name = "ok";
  // Adapters are visited last, so the earlier texts pass first. The letters of "bad" and the blank
  // take indexes 0 to 3, which puts 0xFF at 4.
  p.Adapters = {{"input.x", "bad \xff byte", "v", 1, 0}};
  EXPECT_EQ(
      "error: encode package: [json.exception.type_error.316] invalid UTF-8 byte at index 4: 0xFF",
      written(p));
}

}  // namespace
}  // namespace knowledge
