#include "internal/knowledge/check.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <xlsxwriter.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/knowledge/check_internal.h"
#include "internal/knowledge/package_builder.h"
#include "internal/knowledge/report_html.h"
#include "internal/testsupport/scratch_dir.h"

namespace knowledge {
namespace {

namespace fs = std::filesystem;

using sheetRows = std::vector<std::vector<std::string>>;

// A small consistent corpus: every name resolves, every text is used.
const std::map<std::string, std::string> kCleanFiles = {
    {"症状分类.json",
     R"({"consultPayload": "{\"symptoms\": [{\"type\": \"呼吸\", \"subs\": [\"干咳\", \"湿咳\"]}], )"
     R"(\"diagnosis\": [{\"type\": \"咳嗽\", \"subs\": [{\"subType\": \"感冒\"}, {\"subType\": \"肺炎\"}]}, )"
     R"({\"type\": \"呕吐\", \"subs\": [{\"subType\": \"肠胃炎\"}]}]}"})"},
    {"症状小类-大类.json", R"({"干咳": "咳嗽", "湿咳": "咳嗽", "吐黄水": "呕吐"})"},
    {"症状询问话术.json", R"({
  "咳嗽": [{"title": "持续时间", "template": "{{input.pet_name}}咳了多久？"}],
  "呕吐": [{"title": "次数", "template": "吐了几次？"}]
})"},
    {"症状小类询问话术.json", R"({"干咳": [{"title": "有痰吗", "template": "咳嗽时有痰吗？"}]})"},
    {"疾病确认话术.json", R"({
  "感冒": [{"title": "病因", "template": "多由受凉引起。"}, {"title": "注意事项", "template": "注意保暖。"}],
  "肠胃炎": [{"title": "病因", "template": "多由饮食引起。"}]
})"},
    {"症状确认前引导话术.json",
     R"({"pre_symptom_scripts": [{"title": "一", "template": "先聊聊{{ input.pet_name }}的情况。"}]})"},
    {"症状-疾病-话术.json", R"({
  "咳嗽": {"感冒": {"combinations": [{"name": "基础方案", "weight": 5,
    "products": [{"sku_code": "SKU1", "product_name": "止咳糖浆"}],
    "script": "已为您准备{{purchased_products}}。"}]}},
  "呕吐": {"肠胃炎": {"combinations": [{"name": "调理方案", "weight": 3,
    "products": [{"sku_code": "SKU2", "product_name": "益生菌"}],
    "script": "{{derived.matched_skus}}对应的益生菌。"}]}}
})"},
};

const sheetRows kCleanRows = {
    {"症状", "疾病", "方案", "SKU_CODE", "商品标题"},
    {"咳嗽", "感冒", "方案一", "SKU1", "止咳糖浆"},
    {"呕吐", "肠胃炎", "方案二", "SKU2", "益生菌"},
    {"呕吐", "肠胃炎", "就医检查", "", ""},  // a plan without a product: nothing to match
};

using namedSheets = std::vector<std::pair<std::string, sheetRows>>;

// A workbook of the sheets given, in order.
void writeSheets(const std::string& path, const namedSheets& sheets) {
  lxw_workbook* wb = workbook_new(path.c_str());
  ASSERT_NE(nullptr, wb);
  for (const auto& [name, rows] : sheets) {
    lxw_worksheet* ws = workbook_add_worksheet(wb, name.empty() ? nullptr : name.c_str());
    for (size_t r = 0; r < rows.size(); ++r) {
      for (size_t c = 0; c < rows[r].size(); ++c) {
        if (rows[r][c].empty()) continue;
        worksheet_write_string(ws, static_cast<lxw_row_t>(r), static_cast<lxw_col_t>(c),
                               rows[r][c].c_str(), nullptr);
      }
    }
  }
  ASSERT_EQ(LXW_NO_ERROR, workbook_close(wb));
}

void writeWorkbook(const std::string& path, const sheetRows& rows) {
  writeSheets(path, {{"", rows}});
}

// The clean corpus in a fresh directory, with one text of one file replaced
// (every occurrence) and the workbook's rows as given.
struct corpus {
  testsupport::ScratchDir scratch;
  fs::path dir;
  KnowledgeFiles files;

  corpus(const std::string& name, const std::string& file = "", const std::string& from = "",
         const std::string& to = "", const sheetRows& rows = kCleanRows)
      : scratch("check_" + name), dir(scratch.path()) {
    EXPECT_FALSE(dir.empty()) << name << ": no scratch directory";
    for (auto [fileName, content] : kCleanFiles) {
      if (fileName == file) {
        EXPECT_NE(std::string::npos, content.find(from)) << name << ": " << from;
        for (size_t at = content.find(from); at != std::string::npos;
             at = content.find(from, at + to.size())) {
          content.replace(at, from.size(), to);
        }
      }
      std::ofstream(dir / fileName, std::ios::binary) << content;
    }
    writeWorkbook((dir / "症状-疾病-方案.xlsx").string(), rows);
    for (const KnowledgeOption& option : kKnowledgeOptions) {
      // The defaults name the files in ../docs; the corpus uses the same names.
      files.*option.member = (dir / std::string(option.defaultPath.substr(8))).string();
    }
  }
};

// One finding as one line: kind, location, name, suggestion, cost as
// scripts/adapters/linkages/products.
std::string render(const Finding& f) {
  return f.Kind + " " + f.Location + " " + f.Name + " -> " + f.Suggestion.value_or("-") + " " +
         std::to_string(f.Cost.Scripts) + "/" + std::to_string(f.Cost.Adapters) + "/" +
         std::to_string(f.Cost.Linkages) + "/" + std::to_string(f.Cost.Products);
}

std::string renderAll(const CheckResult& r) {
  std::string out;
  for (const Finding& f : r.Findings) out += render(f) + "\n";
  return out;
}

// text n times.
std::string repeated(std::string_view text, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += text;
  return out;
}

sheetRows withRow(size_t at, std::vector<std::string> row) {
  sheetRows rows = kCleanRows;
  if (at < rows.size()) {
    rows[at] = std::move(row);
  } else {
    rows.push_back(std::move(row));
  }
  return rows;
}

TEST(CheckTest, CleanCorpusHasNoFindings) {
  corpus c("clean");
  CheckResult r = Check(c.files);
  EXPECT_FALSE(r.Error);
  EXPECT_EQ("", renderAll(r));
  EXPECT_EQ(4u, r.Stages.size());
  // 咳嗽 -> 感冒, 咳嗽 -> 肺炎, 呕吐 -> 肠胃炎.
  ASSERT_EQ(3u, r.Links.size());
  EXPECT_EQ("咳嗽", r.Links[0].Symptom);
  EXPECT_EQ("感冒", r.Links[0].Disease);
}

TEST(CheckTest, ShippedCorpusHasNoFindings) {
  KnowledgeFiles files;
  for (const KnowledgeOption& option : kKnowledgeOptions) {
    files.*option.member = std::string(DOCS_DIR "/") + std::string(option.defaultPath.substr(8));
  }
  CheckResult r = Check(files);
  EXPECT_FALSE(r.Error);
  EXPECT_EQ("", renderAll(r));
}

// One corpus per kind of fault, each with exactly that fault: every place
// where the builder or a reader drops what it cannot resolve is here.
TEST(CheckTest, EachFaultAtItsPlace) {
  const std::string longTitle = repeated("长", 200);
  const std::string longTemplate = repeated("吐", 21846);  // 65,538 bytes
  const std::string emoji = repeated("🐶", 128);
  const struct {
    std::string label;
    std::string file;
    std::string from;
    std::string to;
    sheetRows rows;
    std::string want;
    std::string problem = "";  // a part of the problems' text, when it matters
  } kCases[] = {
      // Ask scripts under a name that is not a big symptom.
      {"ask typo", "症状询问话术.json", "\"呕吐\"", "\"呕土\"", kCleanRows,
       "unknown-symptom 症状询问话术.json#/呕土 呕土 -> 呕吐 1/0/0/0\n"},
      // Two mistakes in one entry: each at its own key.
      {"ask typo and record key typo", "症状询问话术.json",
       R"("呕吐": [{"title": "次数", "template")", R"("呕土": [{"title": "次数", "Tempalte")",
       kCleanRows,
       "unknown-symptom 症状询问话术.json#/呕土 呕土 -> 呕吐 1/0/0/0\n"
       "misspelt-key 症状询问话术.json#/呕土/0/Tempalte Tempalte -> template 0/0/0/0\n"},
      // An empty name drops its entries, with no guess.
      {"ask empty name", "症状询问话术.json", "\"呕吐\"", "\"\"", kCleanRows,
       "empty-name 症状询问话术.json#/  -> - 1/0/0/0\n"},
      {"small ask typo", "症状小类询问话术.json", "\"干咳\"", "\"干渴\"", kCleanRows,
       "unknown-small-category 症状小类询问话术.json#/干渴 干渴 -> 干咳 1/0/0/0\n"},
      // One finding at the misspelt key, with what all its entries cost
      // (the note included).
      {"confirm typo", "疾病确认话术.json", "\"感冒\"", "\"感帽\"", kCleanRows,
       "unknown-disease 疾病确认话术.json#/感帽 感帽 -> 感冒 2/0/0/0\n",
       "「感帽」不是诊断分组中的疾病，其下 2 条话术不会被使用"},
      {"combination disease typo", "症状-疾病-话术.json", "\"肠胃炎\"", "\"肠胃严\"", kCleanRows,
       "unknown-disease 症状-疾病-话术.json#/呕吐/肠胃严 肠胃严 -> 肠胃炎 1/0/0/0\n"},
      // A typo in the map's big symptom makes a symptom of its own.
      {"lone symptom", "症状小类-大类.json", "\"吐黄水\": \"呕吐\"", "\"吐黄水\": \"呕土\"",
       kCleanRows, "lone-symptom 症状小类-大类.json#/吐黄水 呕土 -> 呕吐 0/0/1/0\n"},
      {"small category without symptom", "症状小类-大类.json", "\"吐黄水\": \"呕吐\"",
       "\"吐黄水\": \"\"", kCleanRows,
       "empty-name 症状小类-大类.json#/吐黄水 吐黄水 -> - 0/0/1/0\n"},
      // The diseases it drops, by name.
      {"diagnosis group without symptom", "症状分类.json", R"(\"type\": \"咳嗽\")",
       R"(\"type\": \"\")", kCleanRows,
       "empty-name 症状分类.json#/consultPayload/diagnosis/0  -> - 0/0/2/0\n",
       "其下 2 个疾病（「感冒」「肺炎」）不会生成"},
      // Record keys match in any letter case: the place is the file's own
      // key, and the diseases are named all the same.
      {"diagnosis group without symptom, key in capitals", "症状分类.json",
       R"(\"diagnosis\": [{\"type\": \"咳嗽\")", R"(\"Diagnosis\": [{\"type\": \"\")", kCleanRows,
       "empty-name 症状分类.json#/consultPayload/Diagnosis/0  -> - 0/0/2/0\n",
       "其下 2 个疾病（「感冒」「肺炎」）不会生成"},
      {"diagnosis entry without disease", "症状分类.json", R"(\"subType\": \"肺炎\")",
       R"(\"subType\": \"\")", kCleanRows,
       "empty-name 症状分类.json#/consultPayload/diagnosis/0/subs/1  -> - 0/0/1/0\n"},
      {"combination product without SKU", "症状-疾病-话术.json", "\"SKU1\"", "\" \"", kCleanRows,
       "missing-sku 症状-疾病-话术.json#/咳嗽/感冒/combinations/0/products/0  -> - 0/0/0/1\n"},
      {"workbook disease typo", "", "", "",
       withRow(1, {"咳嗽", "感帽", "方案一", "SKU1", "止咳糖浆"}),
       "unknown-disease 症状-疾病-方案.xlsx!Sheet1!B2 感帽 -> 感冒 0/1/0/0\n"},
      {"workbook product without SKU", "", "", "",
       withRow(2, {"呕吐", "肠胃炎", "方案二", "", "益生菌"}),
       "missing-sku 症状-疾病-方案.xlsx!Sheet1!D3 益生菌 -> - 0/2/0/0\n"},
      {"workbook row without names", "", "", "", withRow(9, {"", "", "方案三", "SKU3", "药膏"}),
       "blank-row 症状-疾病-方案.xlsx!Sheet1!A5  -> - 0/0/0/0\n"},
      {"workbook title twice", "", "", "",
       sheetRows{{"症状", "疾病", "方案", "SKU_CODE", "商品标题", "疾病"},
                 {"咳嗽", "", "方案一", "SKU1", "止咳糖浆", "感冒"},
                 {"呕吐", "", "方案二", "SKU2", "益生菌", "肠胃炎"}},
       "duplicate-key 症状-疾病-方案.xlsx!Sheet1!B1 疾病 -> - 0/0/0/0\n"},
      // The earlier of two equal keys vanishes with its entries.
      {"data key twice", "症状询问话术.json", "\"呕吐\"", "\"咳嗽\"", kCleanRows,
       "duplicate-key 症状询问话术.json#/咳嗽 咳嗽 -> - 1/0/0/0\n"},
      {"record key twice", "症状小类询问话术.json", "\"title\": \"有痰吗\"",
       "\"title\": \"有痰吗\", \"Title\": \"咳痰\"", kCleanRows,
       "duplicate-key 症状小类询问话术.json#/干咳/0/title title -> - 0/0/0/0\n"},
      {"misspelt list key", "症状确认前引导话术.json", "pre_symptom_scripts", "pre_sympton_scripts",
       kCleanRows,
       "misspelt-key 症状确认前引导话术.json#/pre_sympton_scripts pre_sympton_scripts -> "
       "pre_symptom_scripts 1/0/0/0\n"},
      // The script is made with empty content: the key's finding says so.
      {"misspelt record key", "症状小类询问话术.json", "\"template\"", "\"tempalte\"", kCleanRows,
       "misspelt-key 症状小类询问话术.json#/干咳/0/tempalte tempalte -> template 0/0/0/0\n",
       "内容因此为空，顾客会收到一条空消息"},
      {"empty script", "症状-疾病-话术.json", "{{derived.matched_skus}}对应的益生菌。", " ",
       kCleanRows,
       "empty-script 症状-疾病-话术.json#/呕吐/肠胃炎/combinations/0/script  -> - 0/0/0/0\n",
       "顾客会收到一条空消息"},
      {"empty template, key in capitals", "症状询问话术.json",
       "\"template\": \"吐了几次？\"", "\"Template\": \"\"", kCleanRows,
       "empty-script 症状询问话术.json#/呕吐/0/Template  -> - 0/0/0/0\n"},
      // A symptom only the workbook names: kept, and its row's product goes
      // to it instead of the symptom meant.
      {"workbook symptom typo", "", "", "",
       withRow(2, {"呕土", "肠胃炎", "方案二", "SKU2", "益生菌"}),
       "lone-symptom 症状-疾病-方案.xlsx!Sheet1!A3 呕土 -> 呕吐 0/1/0/0\n"},
      {"workbook full-width separator", "", "", "",
       withRow(1, {"咳嗽，呕吐", "感冒", "方案一", "SKU1", "止咳糖浆"}),
       "full-width-separator 症状-疾病-方案.xlsx!Sheet1!A2 咳嗽，呕吐 -> 咳嗽,呕吐 0/1/0/0\n"},
      {"workbook full-width separator in a disease", "", "", "",
       withRow(1, {"咳嗽", "感冒；肺炎", "方案一", "SKU1", "止咳糖浆"}),
       "full-width-separator 症状-疾病-方案.xlsx!Sheet1!B2 感冒；肺炎 -> 感冒;肺炎 0/1/0/0\n"},
      // Prose commas in a script are no separators.
      {"full-width braces", "症状询问话术.json", "{{input.pet_name}}咳了多久？",
       "｛｛input.pet_name｝｝咳了多久，白天还是夜里？", kCleanRows,
       "full-width-brace 症状询问话术.json#/咳嗽/0/template ｛｛input.pet_name｝｝ -> "
       "{{input.pet_name}} 0/0/0/0\n"},
      {"full-width brace mixed", "症状询问话术.json", "{{input.pet_name}}", "{{input.pet_name｝｝",
       kCleanRows,
       "full-width-brace 症状询问话术.json#/咳嗽/0/template {{input.pet_name｝｝ -> "
       "{{input.pet_name}} 0/0/0/0\n"},
      // Texts past their columns, measured as built and located at their
      // source.
      {"title too long", "症状询问话术.json", "持续时间", longTitle, kCleanRows,
       "too-long 症状询问话术.json#/咳嗽/0/title 咳嗽" + longTitle + " -> - 0/0/0/0\n",
       "标题连同前面的「咳嗽」最多 128 个字，现在 202 个字：部署时话术包无法保存，请把标题缩短到 126 "
       "个字以内"},
      {"title too long, key in capitals", "症状询问话术.json", "\"title\": \"持续时间\"",
       "\"Title\": \"" + longTitle + "\"", kCleanRows,
       "too-long 症状询问话术.json#/咳嗽/0/Title 咳嗽" + longTitle + " -> - 0/0/0/0\n"},
      {"template too long", "症状询问话术.json", "吐了几次？", longTemplate, kCleanRows,
       "too-long 症状询问话术.json#/呕吐/0/template  -> - 0/0/0/0\n",
       "话术内容最多 65535 字节（一个汉字占 3 字节），现在 65538 字节（21846 个字）"},
      // 128 emoji fit a value's name, not the scripts that join them with
      // more text: the confirming script at the symptom's first place, the
      // ask script at its title.
      {"symptom too long when joined", "症状询问话术.json", "\"呕吐\"", "\"" + emoji + "\"",
       withRow(2, {emoji, "肠胃炎", "方案二", "SKU2", "益生菌"}),
       "too-long 症状询问话术.json#/" + emoji + " " + emoji + " -> - 0/0/0/0\n" +
           "too-long 症状询问话术.json#/" + emoji + "/0/title " + emoji + "次数 -> - 0/0/0/0\n",
       "现在 132 个字"},
      {"combination name too long", "症状-疾病-话术.json", "调理方案", longTitle, kCleanRows,
       "too-long 症状-疾病-话术.json#/呕吐/肠胃炎/combinations/0/name 肠胃炎" + longTitle +
           " -> - 0/0/0/0\n"},
      {"SKU too long", "", "", "", withRow(2, {"呕吐", "肠胃炎", "方案二", longTitle, "益生菌"}),
       "too-long 症状-疾病-方案.xlsx!Sheet1!D3 " + longTitle + " -> - 0/0/0/0\n",
       "SKU_CODE最多 "},
      {"placeholder field typo", "症状询问话术.json", "{{input.pet_name}}", "{{input.pet_nam}}",
       kCleanRows,
       "placeholder 症状询问话术.json#/咳嗽/0/template {{input.pet_nam}} -> {{input.pet_name}} "
       "0/0/0/0\n"},
      {"placeholder namespace", "症状询问话术.json", "{{input.pet_name}}", "{{inptu.pet_name}}",
       kCleanRows,
       "placeholder 症状询问话术.json#/咳嗽/0/template {{inptu.pet_name}} -> {{input.pet_name}} "
       "0/0/0/0\n"},
      {"placeholder unbalanced", "症状询问话术.json", "{{input.pet_name}}", "{{input.pet_name}",
       kCleanRows, "placeholder 症状询问话术.json#/咳嗽/0/template {{ -> - 0/0/0/0\n"},
      {"placeholder stray close", "症状询问话术.json", "{{input.pet_name}}", "{input.pet_name}}",
       kCleanRows, "placeholder 症状询问话术.json#/咳嗽/0/template }} -> - 0/0/0/0\n"},
      {"products placeholder with blanks", "症状-疾病-话术.json", "{{purchased_products}}",
       "{{ purchased_products }}", kCleanRows,
       "placeholder 症状-疾病-话术.json#/咳嗽/感冒/combinations/0/script "
       "{{ purchased_products }} -> {{purchased_products}} 0/0/0/0\n"},
      {"products placeholder outside combinations", "症状询问话术.json", "{{input.pet_name}}",
       "{{purchased_products}}", kCleanRows,
       "placeholder 症状询问话术.json#/咳嗽/0/template {{purchased_products}} -> "
       "{{input.product_names}} 0/0/0/0\n"},
  };
  for (const auto& c : kCases) {
    corpus files(c.label, c.file, c.from, c.to, c.rows);
    CheckResult r = Check(files.files);
    EXPECT_FALSE(r.Error) << c.label << ": " << r.Error.value_or("");
    EXPECT_EQ(c.want, renderAll(r)) << c.label;
    std::string problems;
    for (const Finding& f : r.Findings) problems += f.Problem + "\n";
    EXPECT_NE(std::string::npos, problems.find(c.problem)) << c.label << ": " << problems;
  }
}

// Each fault where a person finds it: the line and column an editor shows
// (in characters, from 1), the sheet and cell, and the sentence that says
// what to do; the readers' messages stand beside it unchanged.
TEST(CheckTest, EachPlaceAsAPersonCountsIt) {
  static const std::string kGBK = "\xCD\xC2\xC1\xCB\xBC\xB8\xB4\xCE\xA3\xBF";  // 吐了几次？
  static const struct {
    const char* label;
    const char* file;
    std::string from;
    std::string to;
    namedSheets sheets;  // the workbook's, when not the clean one
    const char* want;    // kind, location, line:column, sheet!cell
    const char* problem;  // how the problem begins
    const char* detail = "";  // how the reader's own message begins
  } kCases[] = {
      {"full-width comma", "症状询问话术.json", "\"次数\", ", "\"次数\"，", {},
       "unreadable 症状询问话术.json:3:24 3:24 -", "文件无法读取：这里用了全角的「，」"},
      {"trailing comma at the comma", "症状询问话术.json", "吐了几次？\"}]", "吐了几次？\"}],", {},
       "unreadable 症状询问话术.json:3:47 3:47 -", "文件无法读取：最后一项后面多了一个逗号"},
      {"Chinese quotation marks", "症状询问话术.json", "\"呕吐\"", "“呕吐”", {},
       "unreadable 症状询问话术.json:3:3 3:3 -", "文件无法读取：这里用了中文引号"},
      {"byte-order mark", "症状询问话术.json", "{\n  \"咳嗽\"", "\xEF\xBB\xBF{\n  \"咳嗽\"", {},
       "unreadable 症状询问话术.json:1:1 1:1 -", "文件无法读取：文件开头带有字节顺序标记"},
      {"saved as GBK", "症状询问话术.json", "吐了几次？", kGBK, {},
       "unreadable 症状询问话术.json:3:39 3:39 -", "文件无法读取：文件不是 UTF-8 编码"},
      {"value of another type", "症状-疾病-话术.json", "\"weight\": 5", "\"weight\": \"5\"", {},
       "unreadable 症状-疾病-话术.json#/咳嗽/感冒/combinations/0/weight 2:51 -",
       "文件无法读取：这里的值应该是整数（不带引号，也没有小数），现在是文本：请改成应有的写法",
       "parse pet script combinations "},
      {"embedded classification", "症状分类.json", "\\\"subType\\\": \\\"肺炎\\\"",
       "\\\"subType\\\": 3", {},
       "unreadable 症状分类.json#/consultPayload/diagnosis/0/subs/1/subType 1:2 -",
       "文件无法读取：这里的值应该是文本（用英文双引号括起来），现在是数字 3",
       "parse pet classification "},
      // Both copies of a key at their own lines.
      {"data key twice", "症状询问话术.json", "\"呕吐\"", "\"咳嗽\"", {},
       "duplicate-key 症状询问话术.json#/咳嗽 2:3 -",
       "键「咳嗽」重复出现，只有最后一次生效，这一次的内容（1 项）被丢弃（生效的是第 3 行的那一次）"},
      {"instructions sheet in front", "", "", "",
       {{"说明", {{"请在下一个工作表中填写"}}}, {"Sheet1", kCleanRows}},
       "unreadable 症状-疾病-方案.xlsx!说明!A1 0:0 说明!A1",
       "文件无法读取：只读取第一个工作表「说明」，它的第 1 行（表头）没有「症状」列：表头完整的是工作表"
       "「Sheet1」，请把它移到最前面",
       "pet knowledge is missing column \"症状\""},
      {"row without disease", "", "", "", {{"", withRow(2, {"呕吐", "", "方案二", "SKU2", "益生菌"})}},
       "unreadable 症状-疾病-方案.xlsx!Sheet1!B3 0:0 Sheet1!B3",
       "文件无法读取：工作表「Sheet1」第 3 行填了症状「呕吐」却没有填疾病：请在 B3 补上，"
       "或把这一行的症状和疾病都清空",
       "pet knowledge row 3 must contain 症状 and 疾病"},
  };
  for (const auto& c : kCases) {
    corpus files(c.label, c.file, c.from, c.to);
    if (!c.sheets.empty()) writeSheets((files.dir / "症状-疾病-方案.xlsx").string(), c.sheets);
    CheckResult r = Check(files.files);
    ASSERT_FALSE(r.Findings.empty()) << c.label;
    const Finding& f = r.Findings.front();
    EXPECT_EQ(c.want, fmt::format("{} {} {}:{} {}", f.Kind, f.Location, f.Line, f.Column,
                                  f.Sheet.empty() ? "-" : f.Sheet + "!" + f.Cell))
        << c.label;
    EXPECT_EQ(0u, f.Problem.find(c.problem)) << c.label << ": " << f.Problem;
    EXPECT_EQ(0u, f.Detail.find(c.detail)) << c.label << ": " << f.Detail;
    // One position in the staff's sentence: the reader's, which counts
    // otherwise, stays in the detail.
    EXPECT_EQ(std::string::npos, f.Problem.find("line ")) << c.label << ": " << f.Problem;
  }
}

// The text shows each message once, and what a file holds that would work
// the terminal (an escape sequence in a key) escaped.
TEST(CheckTest, TextShowsEachMessageOnceAndEscaped) {
  corpus broken("text_once", "症状询问话术.json", "\"呕吐\": [", "\"呕吐\": [,");
  CheckResult r = Check(broken.files);
  ASSERT_TRUE(r.Error);
  const std::string text = FormatText(r);
  EXPECT_EQ(text.find(*r.Error), text.rfind(*r.Error)) << text;
  EXPECT_NE(std::string::npos, text.find(*r.Error)) << text;

  corpus escaped("text_escaped", "症状询问话术.json", "\"呕吐\"", R"("\u001b]0;x\u0007\u007f")");
  const std::string shown = FormatText(Check(escaped.files));
  EXPECT_NE(std::string::npos, shown.find("「\\x1b]0;x\\a\\x7f」不是大类症状")) << shown;
  EXPECT_EQ(std::string::npos, shown.find('\x1b'));
  EXPECT_EQ(std::string::npos, shown.find('\x07'));
}

// A text past its column lets the package build but stops the seeding: every
// form says so, not only the finding.
TEST(CheckTest, TextPastItsColumnIsShownAsStoppingTheSeeding) {
  corpus c("too_long_forms", "症状询问话术.json", "持续时间", repeated("长", 200));
  CheckResult r = Check(c.files);
  ASSERT_FALSE(r.Error);
  ASSERT_EQ(1u, r.Findings.size()) << renderAll(r);
  EXPECT_NE(std::string::npos,
            FormatText(r).find("其中 1 处文字超出数据库中该列的长度：部署时话术包无法保存"))
      << FormatText(r);
  EXPECT_NE(std::string::npos, RenderHTML(r).find("<p class=\"banner bad\">话术包可以生成，但其中 1 处"));
  auto log = nlohmann::json::parse(FormatSARIF(r));
  EXPECT_EQ("error", log["runs"][0]["results"][0]["level"]) << log.dump();
}

TEST(CheckTest, FindingsInFileOrderGroupedByFile) {
  corpus c("order", "症状询问话术.json", "{{input.pet_name}}咳了多久？\"}]",
           "{{input.pet_nam}}咳了多久？\"}], \"咳漱\": [{\"title\": \"x\", \"template\": \"y\"}]",
           withRow(1, {"咳嗽", "感帽", "方案一", "SKU1", "止咳糖浆"}));
  CheckResult r = Check(c.files);
  // The script knowledge option comes first, then the workbook, then the
  // ask scripts; within the ask scripts the file's own order.
  EXPECT_EQ(
      "unknown-disease 症状-疾病-方案.xlsx!Sheet1!B2 感帽 -> 感冒 0/1/0/0\n"
      "placeholder 症状询问话术.json#/咳嗽/0/template {{input.pet_nam}} -> {{input.pet_name}} "
      "0/0/0/0\n"
      "unknown-symptom 症状询问话术.json#/咳漱 咳漱 -> 咳嗽 1/0/0/0\n",
      renderAll(r));
  FindingCost total = TotalCost(r);
  EXPECT_EQ(1, total.Scripts);
  EXPECT_EQ(1, total.Adapters);
}

TEST(CheckTest, UnreadableFilesAreFindingsWithTheirPlace) {
  corpus c("broken", "症状询问话术.json", "\"呕吐\": [", "\"呕吐\": [,");
  std::ofstream(c.dir / "症状小类-大类.json") << R"({"干咳": ["咳嗽"]})";
  std::ofstream(c.dir / "症状-疾病-方案.xlsx") << "not a workbook";
  CheckResult r = Check(c.files);
  ASSERT_TRUE(r.Error);
  // The message export prints: the first file the builder reads that fails.
  auto exported = buildScriptPackage(c.files);
  ASSERT_FALSE(exported);
  EXPECT_EQ(exported.error().Text(), *r.Error);
  std::string kinds;
  for (const Finding& f : r.Findings) kinds += f.Kind + " " + f.Location + "\n";
  EXPECT_EQ(
      "unreadable 症状-疾病-方案.xlsx\n"
      "unreadable 症状询问话术.json:3:10\n"  // columns count characters
      "unreadable 症状小类-大类.json#/干咳\n",
      kinds);
  EXPECT_TRUE(r.Stages.empty());
}

// Several mistakes at once, as staff make them: every file is read on its
// own, so one round shows what each file holds, unreadable files and all;
// what needs the whole package (unknown names, costs) waits for it, and
// the text says so once.
TEST(CheckTest, EveryFileOnItsOwn) {
  static const std::string kGBK = "\xCD\xC2\xC1\xCB\xBC\xB8\xB4\xCE\xA3\xBF";  // 吐了几次？
  corpus c("on_its_own", "症状小类询问话术.json", "咳嗽时有痰吗？", kGBK,
           withRow(1, {"咳嗽，呕吐", "感冒", "方案一", "SKU1", "止咳糖浆"}));
  const auto edit = [&](const std::string& file, const std::string& from, const std::string& to) {
    const fs::path path = c.dir / file;
    std::stringstream read;
    read << std::ifstream(path, std::ios::binary).rdbuf();
    std::string content = read.str();
    const size_t at = content.find(from);
    ASSERT_NE(std::string::npos, at) << file << ": " << from;
    content.replace(at, from.size(), to);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  };
  edit("症状确认前引导话术.json", "的情况。\"}]}", "的情况。\"},]}");  // a trailing comma
  edit("疾病确认话术.json", "\"template\": \"多由饮食引起。\"", "\"tempalte\": \"多由饮食引起。\"");
  edit("症状-疾病-话术.json", "{{derived.matched_skus}}", "｛｛derived.matched_skus｝｝");
  edit("症状询问话术.json", "\"呕吐\"", "\"呕土\"");  // needs the package: not yet
  ASSERT_FALSE(HasFatalFailure());

  CheckResult r = Check(c.files);
  ASSERT_TRUE(r.Error);
  std::string found;
  for (const Finding& f : r.Findings) {
    found += f.Kind + " " + f.Location + (f.Detail.empty() ? "" : " (detail)") + "\n";
  }
  EXPECT_EQ(
      "full-width-brace 症状-疾病-话术.json#/呕吐/肠胃炎/combinations/0/script\n"
      "full-width-separator 症状-疾病-方案.xlsx!Sheet1!A2\n"
      "misspelt-key 疾病确认话术.json#/肠胃炎/0/tempalte\n"
      "unreadable 症状小类询问话术.json:1:39 (detail)\n"
      "unreadable 症状确认前引导话术.json:1:83 (detail)\n",
      found);
  const std::string text = FormatText(r);
  EXPECT_EQ(text.find("话术包无法生成，请先改正"), text.rfind("话术包无法生成，请先改正")) << text;
  EXPECT_NE(std::string::npos, text.find("要等话术包能够生成之后才会检查")) << text;
}

// The staff's sentence first; the reader's message, whole, on a line of its
// own below it in the text, in its own member in the JSON form, after the
// sentence in the SARIF log, and folded away on the page.
TEST(CheckTest, ReadersMessageIsADetail) {
  corpus c("detail", "症状询问话术.json", "\"次数\", ", "\"次数\"，");
  CheckResult r = Check(c.files);
  ASSERT_TRUE(r.Error);
  ASSERT_FALSE(r.Findings.empty());
  const Finding& f = r.Findings.front();
  EXPECT_EQ(*r.Error, f.Detail);
  EXPECT_EQ("文件无法读取：这里用了全角的「，」，JSON 的标点必须是半角的：请改成「,」", f.Problem);
  const std::string text = FormatText(r);
  EXPECT_NE(std::string::npos,
            text.find("  症状询问话术.json:3:24  文件无法读取：这里用了全角的「，」，JSON "
                      "的标点必须是半角的：请改成「,」\n      读取时的报错：" +
                      *r.Error + "\n"))
      << text;
  EXPECT_EQ(*r.Error, nlohmann::json::parse(FormatJSON(r))["findings"][0]["detail"]);
  const std::string message =
      nlohmann::json::parse(FormatSARIF(r))["runs"][0]["results"][0]["message"]["text"];
  EXPECT_EQ(f.Problem + "\n读取时的报错：" + *r.Error, message);
  const std::string page = RenderHTML(r);
  EXPECT_NE(std::string::npos, page.find("<details><summary>读取时的报错</summary><code>")) << page;
}

// The form editors' problem lists read: file:line:column for JSON files,
// file:sheet!cell for the workbook, "error" for what stops the seeding, the
// reader's message as a note at the same place.
TEST(CheckTest, GCCFormatForEditors) {
  corpus warned("gcc", "症状询问话术.json", "\"呕吐\"", "\"呕土\"",
                withRow(1, {"咳嗽", "感帽", "方案一", "SKU1", "止咳糖浆"}));
  const std::string dir = warned.dir.string();
  EXPECT_EQ(dir + "/症状-疾病-方案.xlsx:Sheet1!B2: warning: 疾病「感帽」不在诊断分组中，这一行的商品"
                  "不会生成疾病适配规则；建议：「感冒」；代价：少 1 条适配规则\n" +
                dir + "/症状询问话术.json:3:3: warning: 「呕土」不是大类症状，其下 1 条话术不会被使用；"
                      "建议：「呕吐」；代价：少 1 条话术\n",
            FormatGCC(Check(warned.files)));

  corpus tooLong("gcc_too_long", "症状询问话术.json", "持续时间", repeated("长", 200));
  const std::string shown = FormatGCC(Check(tooLong.files));
  EXPECT_EQ(0u, shown.find(tooLong.dir.string() + "/症状询问话术.json:2:11: error: 标题连同前面的"))
      << shown;

  corpus broken("gcc_broken", "症状询问话术.json", "\"次数\", ", "\"次数\"，");
  CheckResult r = Check(broken.files);
  ASSERT_TRUE(r.Error);
  const std::string at = broken.dir.string() + "/症状询问话术.json:3:24: ";
  EXPECT_EQ(at + "error: 文件无法读取：这里用了全角的「，」，JSON 的标点必须是半角的：请改成「,」\n" +
                at + "note: 读取时的报错：" + *r.Error + "\n" + "pet-knowledge: note: " +
                std::string(kNotBuiltNote) + "\n",
            FormatGCC(r));
}

// The kinds' table is the one list of them: the README names each ID for
// the tools that read the JSON form, and a kind the table lacks has no
// label.
TEST(CheckTest, EveryKindIsDocumented) {
  std::stringstream readme;
  readme << std::ifstream(std::string(DOCS_DIR) + "/../README.md").rdbuf();
  ASSERT_FALSE(readme.str().empty());
  for (const FindingKind& kind : kFindingKinds) {
    EXPECT_NE(std::string::npos, readme.str().find("`" + std::string(kind.ID) + "`")) << kind.ID;
    EXPECT_EQ(std::string(kind.Label), kindLabel(kind.ID));
  }
  EXPECT_EQ("其他问题", kindLabel("no-such-kind"));
}

TEST(CheckTest, TextAndJSONOutput) {
  corpus c("output", "症状询问话术.json", "\"呕吐\"", "\"呕土\"");
  CheckResult r = Check(c.files);
  const std::string ask = (c.dir / "症状询问话术.json").string();
  EXPECT_EQ(
      ask +
          "\n"
          "  症状询问话术.json#/呕土（第 3 行）  「呕土」不是大类症状，其下 1 条话术不会被使用；建议：「呕吐」"
          "；代价：少 1 条话术\n"
          "共 1 个问题，少 1 条话术\n",
      FormatText(r));

  auto doc = nlohmann::json::parse(FormatJSON(r));
  EXPECT_EQ(true, doc["builds"]);
  EXPECT_TRUE(doc["error"].is_null());
  ASSERT_EQ(1u, doc["findings"].size());
  EXPECT_EQ(
      R"({"kind":"unknown-symptom","option":"ask-script-file","file":")" + ask +
          R"(","location":"症状询问话术.json#/呕土","line":3,"column":3,"sheet":null,"cell":null,"name":"呕土","problem":"「呕土」不是大类症状，其下 1 条话术不会被使用","detail":null,"suggestion":"呕吐","cost":{"scripts":1,"adapters":0,"linkages":0,"products":0}})",
      nlohmann::ordered_json::parse(FormatJSON(r))["findings"][0].dump());
  EXPECT_EQ(1, doc["total_cost"]["scripts"]);

  corpus clean("output_clean");
  EXPECT_EQ("未发现问题：话术包有 17 条话术、9 条适配规则、6 条联动\n",
            FormatText(Check(clean.files)));
}

}  // namespace
}  // namespace knowledge
