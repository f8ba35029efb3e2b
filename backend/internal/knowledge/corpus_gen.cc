// corpus_gen writes knowledge workbooks and whole knowledge corpora.
//
//   corpus_gen workbook SOURCE.tsv OUT.xlsx
//     Writes the knowledge workbook from its tab-separated source: the first
//     line is the header, an empty line is a blank sheet row, and a cell of
//     eight or more digits (a bar code) is written as a number, the way staff
//     paste codes into the sheet. The sample in docs/ is made this way.
//
//   corpus_gen synthetic SCALE DIR [ROWS [inline]]
//     Writes the eight knowledge files under their usual names into DIR, for
//     SCALE times the sample's symptoms, small categories and diseases and
//     ROWS workbook rows (default 53 × SCALE). The corpus builds into a
//     valid package; benchmarks use it. The workbook's texts are shared
//     strings, as spreadsheet programs save them, or with "inline" written
//     into the cells, as streaming writers do.

#include <fmt/format.h>
#include <xlsxwriter.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

using json = nlohmann::ordered_json;

bool isBarCode(const std::string& s) {
  if (s.size() < 8 || s.size() > 15) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    out.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return out;
    start = tab + 1;
  }
}

// Writes rows (each a list of cell texts; an empty row is a blank sheet row)
// into the first sheet of a new workbook. Properties carry a fixed date so
// that regenerating from the same source gives the same content.
enum class cellTexts { shared, inlined };

bool writeWorkbook(const std::string& path, const std::vector<std::vector<std::string>>& rows,
                   cellTexts texts = cellTexts::shared) {
  // In constant-memory mode the writer puts every text into its cell.
  lxw_workbook_options options{};
  options.constant_memory = texts == cellTexts::inlined ? LXW_TRUE : LXW_FALSE;
  lxw_workbook* wb = workbook_new_opt(path.c_str(), &options);
  if (wb == nullptr) return false;
  lxw_doc_properties props{};
  props.title = const_cast<char*>("症状-疾病-方案");
  props.created = 1704067200;  // 2024-01-01
  workbook_set_properties(wb, &props);
  lxw_worksheet* ws = workbook_add_worksheet(wb, "方案");
  lxw_format* bold = workbook_add_format(wb);
  format_set_bold(bold);
  for (size_t r = 0; r < rows.size(); ++r) {
    for (size_t c = 0; c < rows[r].size(); ++c) {
      const std::string& v = rows[r][c];
      auto row = static_cast<lxw_row_t>(r);
      auto col = static_cast<lxw_col_t>(c);
      if (v.empty()) continue;
      if (r > 0 && isBarCode(v)) {
        worksheet_write_number(ws, row, col, std::strtod(v.c_str(), nullptr), nullptr);
      } else {
        worksheet_write_string(ws, row, col, v.c_str(), r == 0 ? bold : nullptr);
      }
    }
  }
  worksheet_set_column(ws, 0, 2, 14, nullptr);
  worksheet_set_column(ws, 3, 3, 16, nullptr);
  worksheet_set_column(ws, 4, 4, 40, nullptr);
  return workbook_close(wb) == LXW_NO_ERROR;
}

int workbookFromTSV(const std::string& source, const std::string& out) {
  std::ifstream in(source);
  if (!in) {
    std::cerr << "cannot read " << source << "\n";
    return 1;
  }
  std::vector<std::vector<std::string>> rows;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    rows.push_back(line.empty() ? std::vector<std::string>{} : splitTabs(line));
  }
  if (!writeWorkbook(out, rows)) {
    std::cerr << "cannot write " << out << "\n";
    return 1;
  }
  return 0;
}

bool writeJSON(const std::filesystem::path& path, const json& doc) {
  std::ofstream out(path);
  out << doc.dump(2) << "\n";
  return static_cast<bool>(out);
}

json entry(const std::string& title, const std::string& tpl) {
  return json{{"title", title}, {"template", tpl}};
}

// A synthetic corpus shaped like the sample: every symptom has small
// categories, ask scripts and three diseases; every disease has confirm
// scripts with a precaution note and combinations of two products.
int synthetic(int scale, const std::string& dir, long rowCount, cellTexts texts) {
  const int symptoms = 12 * scale;
  const int subsPerSymptom = 3;  // 36 per scale unit, like the sample's 30
  const int diseases = 15 * scale;
  std::filesystem::create_directories(dir);
  auto symptom = [](int i) { return fmt::format("症状{:05d}", i); };
  auto sub = [](int i) { return fmt::format("小类{:06d}", i); };
  auto disease = [](int i) { return fmt::format("疾病{:05d}", i); };
  auto sku = [](long i) { return fmt::format("SKU-{:07d}", i); };
  auto diseaseOf = [&](int s, int k) { return (s * 3 + k) % diseases; };

  json classification{{"symptoms", json::array()}, {"diagnosis", json::array()}};
  json smallMap = json::object();
  json ask = json::object();
  json smallAsk = json::object();
  json combinations = json::object();
  for (int s = 0; s < symptoms; ++s) {
    json subs = json::array();
    for (int k = 0; k < subsPerSymptom; ++k) {
      int id = s * subsPerSymptom + k;
      subs.push_back(sub(id));
      smallMap[sub(id)] = symptom(s);
      smallAsk[sub(id)] =
          json::array({entry("细节", "{{input.pet_name}}的" + sub(id) + "持续多久了？")});
    }
    classification["symptoms"].push_back(
        {{"type", fmt::format("系统{:03d}", s % 6)}, {"subs", subs}});
    json diag = json::array();
    json byDisease = json::object();
    for (int k = 0; k < 3; ++k) {
      int d = diseaseOf(s, k);
      diag.push_back({{"subType", disease(d)}});
      json combs = json::array();
      for (int c = 0; c < 2; ++c) {
        long base = (static_cast<long>(d) * 4 + c * 2) % 100000;
        combs.push_back(
            {{"name", fmt::format("方案{}", c + 1)},
             {"weight", 9 - c * 3},
             {"products",
              json::array(
                  {{{"sku_code", sku(base)}, {"product_name", "商品" + sku(base)}},
                   {{"sku_code", sku(base + 1)}, {"product_name", "商品" + sku(base + 1)}}})},
             {"script",
              "您购买的{{purchased_products}}适合{{input.pet_name}}"
              "目前的情况。"}});
      }
      byDisease[disease(d)] = {{"combinations", combs}};
    }
    classification["diagnosis"].push_back({{"type", symptom(s)}, {"subs", diag}});
    ask[symptom(s)] =
        json::array({entry("持续时间", "{{input.pet_name}}出现" + symptom(s) + "多久了？"),
                     entry("频率", "一天大概出现几次？")});
    combinations[symptom(s)] = byDisease;
  }
  json confirm = json::object();
  for (int d = 0; d < diseases; ++d) {
    confirm[disease(d)] =
        json::array({entry("病因", disease(d) + "的常见原因说明。"),
                     entry("典型表现", disease(d) + "的典型表现说明。"),
                     entry("注意事项", "{{input.pet_name}}用药期间请按时复查。")});
  }
  json guide{{"pre_symptom_scripts",
              json::array({entry("说明来意", "我先跟您确认几个身体情况。"),
                           entry("档案补充", "{{input.pet_name}}今年多大、体重多少？")})}};

  namespace fs = std::filesystem;
  const fs::path d(dir);
  bool ok = writeJSON(d / "症状分类.json", json{{"consultPayload", classification.dump()}}) &&
            writeJSON(d / "症状小类-大类.json", smallMap) &&
            writeJSON(d / "症状询问话术.json", ask) &&
            writeJSON(d / "症状小类询问话术.json", smallAsk) &&
            writeJSON(d / "疾病确认话术.json", confirm) &&
            writeJSON(d / "症状确认前引导话术.json", guide) &&
            writeJSON(d / "症状-疾病-话术.json", combinations);
  if (!ok) {
    std::cerr << "cannot write the JSON files into " << dir << "\n";
    return 1;
  }

  std::vector<std::vector<std::string>> rows;
  rows.reserve(static_cast<size_t>(rowCount) + 1);
  rows.push_back({"症状", "疾病", "方案", "SKU_CODE", "商品标题", "备注"});
  for (long r = 0; r < rowCount; ++r) {
    int s = static_cast<int>(r % symptoms);
    int k = static_cast<int>((r / symptoms) % 3);
    rows.push_back({symptom(s), disease(diseaseOf(s, k)), "方案1", sku(r % 100000),
                    "商品" + sku(r % 100000) + " 宠物用 30片/盒", ""});
  }
  if (!writeWorkbook((d / "症状-疾病-方案.xlsx").string(), rows, texts)) {
    std::cerr << "cannot write the workbook into " << dir << "\n";
    return 1;
  }
  return 0;
}

int usage() {
  std::cerr << "usage: corpus_gen workbook SOURCE.tsv OUT.xlsx\n"
               "       corpus_gen synthetic SCALE DIR [ROWS [inline]]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "workbook") return workbookFromTSV(args[1], args[2]);
  if (args.size() >= 3 && args.size() <= 5 && args[0] == "synthetic") {
    int scale = std::atoi(args[1].c_str());
    long rows = args.size() >= 4 ? std::atol(args[3].c_str()) : 53L * scale;
    if (scale < 1 || rows < 1) return usage();
    if (args.size() == 5 && args[4] != "inline") return usage();
    return synthetic(scale, args[2], rows,
                     args.size() == 5 ? cellTexts::inlined : cellTexts::shared);
  }
  return usage();
}
