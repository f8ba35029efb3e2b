#include "internal/knowledge/editing_workbook.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/knowledge/readers.h"
#include "internal/testsupport/scratch_dir.h"
#include "internal/xlsx/xlsx.h"

namespace knowledge {
namespace {

namespace fs = std::filesystem;

KnowledgeFiles shippedFiles() {
  KnowledgeFiles files;
  for (const KnowledgeOption& option : kKnowledgeOptions) {
    files.*option.member = std::string(DOCS_DIR "/") + std::string(option.defaultPath.substr(8));
  }
  return files;
}

// A sheet's rows as "<number>:<cell>|<cell>" lines, blank rows included.
std::string rowsOf(const std::string& path, size_t sheet) {
  auto book = xlsx::Workbook::Open(path);
  if (!book) return "open: " + book.error().Text();
  auto rows = book->OpenRows(sheet);
  if (!rows) return "rows: " + rows.error().Text();
  std::string out;
  while (rows->Next()) {
    out += std::to_string(rows->Number()) + ":";
    auto cells = rows->Cells();
    for (size_t i = 0; cells && i < cells->size(); ++i) out += (i ? "|" : "") + (*cells)[i];
    out += "\n";
  }
  if (rows->Err()) out += "error: " + rows->Err()->Text() + "\n";
  return out;
}

// One part of the written file, as it stands in the archive.
std::string partOf(const std::string& path, const char* name) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (z == nullptr) return "";
  std::string out;
  if (zip_file_t* f = zip_fopen(z, name, 0)) {
    char buf[65536];
    for (zip_int64_t n; (n = zip_fread(f, buf, sizeof buf)) > 0;) {
      out.append(buf, static_cast<size_t>(n));
    }
    zip_fclose(f);
  }
  zip_close(z);
  return out;
}

std::string rendered(const std::vector<petKnowledgeRow>& rows) {
  std::string out;
  for (const auto& r : rows) {
    out += r.Symptom + "|" + r.Disease + "|" + r.SKUCode + "|" + r.ProductName + "\n";
  }
  return out;
}

// The written workbook holds the original's rows exactly, as the readers
// read them, and the package builder reads the same rows from it.
TEST(EditingWorkbookTest, RowsReadBackUnchanged) {
  testsupport::ScratchDir dir("editing_workbook");
  const KnowledgeFiles files = shippedFiles();
  const std::string out = dir.file("edit.xlsx");
  auto written = WriteEditingWorkbook(files, out);
  ASSERT_TRUE(written) << written.error().Text();
  EXPECT_EQ(rowsOf(files.knowledgeFile, 0), rowsOf(out, 0));
  auto before = readPetKnowledge(files.knowledgeFile);
  auto after = readPetKnowledge(out);
  ASSERT_TRUE(before && after);
  EXPECT_EQ(rendered(*before), rendered(*after));
  EXPECT_FALSE(fs::exists(out + ".tmp"));
}

// The lists as a spreadsheet program reads them from the file: a list rule
// with a warning on the symptom (A) and disease (B) columns from row 2 on,
// its names on a hidden sheet when they are too many to write into the
// rule, the header frozen and the columns sized.
TEST(EditingWorkbookTest, LongListsOnAHiddenSheet) {
  testsupport::ScratchDir dir("editing_workbook_lists");
  KnowledgeFiles files = shippedFiles();
  files.classificationFile = dir.file("classification.json");
  std::string groups;
  for (int i = 10; i < 40; ++i) {
    groups += std::string(groups.empty() ? "" : ", ") + R"({\"type\": \"咳嗽\", \"subs\": )" +
              R"([{\"subType\": \"第)" + std::to_string(i) + R"(号疾病\"}]})";
  }
  std::ofstream(files.classificationFile)
      << R"({"consultPayload": "{\"diagnosis\": [)" + groups + R"(]}"})";
  const std::string out = dir.file("edit.xlsx");
  auto written = WriteEditingWorkbook(files, out);
  ASSERT_TRUE(written) << written.error().Text();
  auto names = NamesTheJSONFilesKnow(files);
  ASSERT_TRUE(names);
  ASSERT_EQ(30u, names->Diseases.size());

  const std::string sheet = partOf(out, "xl/worksheets/sheet1.xml");
  for (const std::string& want : {
           std::string(
               R"(<pane ySplit="1" topLeftCell="A2" activePane="bottomLeft" state="frozen"/>)"),
           std::string(R"(<col min="1" max="1" width=")"),
           std::string(R"(<dataValidation type="list" errorStyle="warning" allowBlank="1")"),
           std::string(R"(sqref="A2:A1048576"><formula1>'名称'!$A$1:$A$)") +
               std::to_string(names->Symptoms.size()) + "</formula1>",
           std::string(R"(sqref="B2:B1048576"><formula1>'名称'!$B$1:$B$30</formula1>)"),
       }) {
    EXPECT_NE(std::string::npos, sheet.find(want)) << want;
  }
  const std::string book = partOf(out, "xl/workbook.xml");
  EXPECT_NE(std::string::npos, book.find(R"(name="名称" sheetId="2" state="hidden")")) << book;

  std::string listed;
  for (size_t i = 0; i < std::max(names->Symptoms.size(), names->Diseases.size()); ++i) {
    listed += std::to_string(i + 1) + ":" + (i < names->Symptoms.size() ? names->Symptoms[i] : "");
    if (i < names->Diseases.size()) listed += "|" + names->Diseases[i];
    listed += "\n";
  }
  EXPECT_EQ(listed, rowsOf(out, 1));
}

// A short list is written into the rule itself, with no sheet of names;
// the names are those of the JSON files alone (a workbook symptom no JSON
// file names is not offered).
TEST(EditingWorkbookTest, ShortListsInTheRule) {
  testsupport::ScratchDir dir("editing_workbook_short");
  const fs::path d = dir.path();
  KnowledgeFiles files = shippedFiles();
  files.classificationFile = (d / "c.json").string();
  files.smallCategoryFile = (d / "m.json").string();
  files.scriptFile = (d / "s.json").string();
  std::ofstream(files.classificationFile)
      << R"({"consultPayload": "{\"diagnosis\": [{\"type\": \"咳嗽\", \"subs\": [{\"subType\": \"感冒\"}]}]}"})";
  std::ofstream(files.smallCategoryFile) << R"({"干咳": "咳嗽", "吐黄水": "呕吐"})";
  std::ofstream(files.scriptFile) << R"({"呕吐": {}, "": {}})";
  const std::string out = dir.file("edit.xlsx");
  auto written = WriteEditingWorkbook(files, out);
  ASSERT_TRUE(written) << written.error().Text();
  const std::string sheet = partOf(out, "xl/worksheets/sheet1.xml");
  EXPECT_NE(std::string::npos,
            sheet.find(R"(sqref="A2:A1048576"><formula1>"呕吐,咳嗽"</formula1>)"))
      << sheet;
  EXPECT_NE(std::string::npos, sheet.find(R"(sqref="B2:B1048576"><formula1>"感冒"</formula1>)"))
      << sheet;
  EXPECT_EQ(std::string::npos, partOf(out, "xl/workbook.xml").find("hidden"));
}

TEST(EditingWorkbookTest, ErrorsOfTheReaders) {
  testsupport::ScratchDir dir("editing_workbook_errors");
  KnowledgeFiles files = shippedFiles();
  files.knowledgeFile = dir.file("missing.xlsx");
  const std::string out = dir.file("edit.xlsx");
  auto written = WriteEditingWorkbook(files, out);
  ASSERT_FALSE(written);
  EXPECT_EQ(0u, written.error().Text().find("open pet knowledge " + files.knowledgeFile + ": "))
      << written.error().Text();
  EXPECT_FALSE(fs::exists(out));
}

}  // namespace
}  // namespace knowledge
