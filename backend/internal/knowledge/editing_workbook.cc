/*
 * Turns the first sheet of the knowledge workbook into a new workbook whose symptom and disease
 * columns offer drop-down lists. Control runs in three stages: the input is validated and its rows
 * and the JSON names are read into memory, then the sheet, lists and rules are built through
 * libxlsxwriter, then the file is closed and renamed. The reading stage returns on the first
 * error, before any library object exists. Once the workbook is open, failures are collected in
 * one variable so that closing still happens. The name collection can also be called alone and
 * writes nothing.
 */
#include "internal/knowledge/editing_workbook.h"

#include <fmt/format.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string_view>

#include "internal/knowledge/readers.h"
#include "internal/text/text.h"
#include "internal/xlsx/xlsx.h"

namespace knowledge {
namespace {

// Excel keeps a list written into a rule to 255 characters, commas
// included; a longer one goes on a sheet of its own.
constexpr size_t kMaxInlineList = 255;
constexpr std::string_view kListSheet = "名称";
// Sheet names must be unique within a workbook, so this one stands in when the data sheet is
// itself called 名称.
constexpr std::string_view kListSheetAlternative = "名称列表";

// A set of std::string iterates in byte order, which for UTF-8 is also code point order, so no
// further sort is needed.
std::vector<std::string> sorted(const std::set<std::string>& names) {
  return std::vector<std::string>(names.begin(), names.end());
}

// JSON data may hold an empty key or value, which would otherwise become a blank entry in the
// drop-down list.
void addName(std::set<std::string>& names, const std::string& name) {
  if (!name.empty()) names.insert(name);
}

// The first sheet's rows as the readers read them: every row from the
// first, blank ones empty.
struct sheetRows {
  std::string name;
  std::vector<std::vector<std::string>> rows;
};

errors::Result<sheetRows> readRows(const std::string& path) {
  auto book = xlsx::Workbook::Open(path, xlsx::Parsers::kFast, kMaxFileBytes);
  if (!book) return errors::Wrap(book.error(), "open pet knowledge " + path);
  sheetRows out{book->SheetNames().front(), {}};
  auto rows = book->OpenRows(0);
  if (!rows) return errors::Wrap(rows.error(), "read pet knowledge worksheet");
  // Next() returns false at an error as well as at the end, so Err() has to be asked after the
  // loop; otherwise a sheet cut short would pass for a whole one.
  while (rows->Next()) {
    auto cells = rows->Cells();
    if (!cells) {
      return errors::Wrap(cells.error(), fmt::format("read pet knowledge row {}", rows->Number()));
    }
    out.rows.push_back(std::move(*cells));
  }
  if (const errors::Error* e = rows->Err()) return errors::Wrap(*e, "iterate pet knowledge");
  return out;
}

// How wide a text shows: wide (CJK) characters take two columns.
double displayWidth(std::string_view s) {
  // For example "症状A" gives 2 + 2 + 1 = 5.
  double width = 0;
  for (size_t at = 0; at < s.size();) {
    const text::Rune r = text::DecodeRune(s.substr(at));
    at += static_cast<size_t>(r.width);
    width += r.value >= 0x1100 ? 2 : 1;
  }
  return width;
}

// A sheet name inside a formula.
std::string quoted(std::string_view sheet) { return "'" + std::string(sheet) + "'"; }

}  // namespace

errors::Result<KnownNames> NamesTheJSONFilesKnow(const KnowledgeFiles& files) {
  auto classification = readClassification(files.classificationFile);
  if (!classification) return classification.error();
  auto smallCategories = readStringMap(files.smallCategoryFile);
  if (!smallCategories) return smallCategories.error();
  auto combinations = readCombinations(files.scriptFile);
  if (!combinations) return combinations.error();
  std::set<std::string> symptoms, diseases;
  // Only the map's values are symptoms here: {"干咳": "咳嗽"} adds 咳嗽 and leaves out the small
  // category 干咳.
  for (const auto& [small, big] : *smallCategories) addName(symptoms, big);
  for (const auto& group : classification->Diagnosis) {
    addName(symptoms, group.Type);
    for (const auto& sub : group.Subs) addName(diseases, sub.SubType);
  }
  for (const auto& symptom : combinations->Symptoms) addName(symptoms, symptom);
  return KnownNames{sorted(symptoms), sorted(diseases)};
}

errors::Result<> WriteEditingWorkbook(const KnowledgeFiles& files, const std::string& out) {
  // The workbook must read as the package builder reads it: its errors
  // first, in its words.
  if (auto valid = readPetKnowledge(files.knowledgeFile); !valid) return valid.error();
  auto sheet = readRows(files.knowledgeFile);
  if (!sheet) return sheet.error();
  auto names = NamesTheJSONFilesKnow(files);
  if (!names) return names.error();

  // front() needs at least one row, which the title check in readPetKnowledge guarantees.
  const std::vector<std::string>& header = sheet->rows.front();
  // The reader has made sure every title is there.
  const size_t symptomAt = headerColumn(header, "症状").value_or(0);
  const size_t diseaseAt = headerColumn(header, "疾病").value_or(0);

  // Kept in the same directory as out, so the final rename stays within one file system.
  const std::string written = out + ".tmp";
  lxw_workbook* wb = workbook_new(written.c_str());
  if (wb == nullptr)
    return errors::Error::New("write workbook " + out + ": cannot create the file");
  lxw_worksheet* ws = workbook_add_worksheet(wb, sheet->name.c_str());
  lxw_format* bold = workbook_add_format(wb);
  format_set_bold(bold);
  format_set_bg_color(bold, 0xDDEBF7);

  std::vector<double> widths;
  for (size_t r = 0; r < sheet->rows.size(); ++r) {
    const auto& row = sheet->rows[r];
    // Rows may differ in length; the widths grow to the longest row seen so far.
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (size_t c = 0; c < row.size(); ++c) {
      widths[c] = std::max(widths[c], displayWidth(row[c]));
      if (row[c].empty()) continue;
      // Row r is written at index r, so skipped blank rows keep their place. Writing strings keeps
      // a code such as 007 from turning into the number 7.
      worksheet_write_string(ws, static_cast<lxw_row_t>(r), static_cast<lxw_col_t>(c),
                             row[c].c_str(), r == 0 ? bold : nullptr);
    }
  }
  for (size_t c = 0; c < widths.size(); ++c) {
    // Two columns of padding, then the bounds: a widest text of 4 gives 6 and is raised to 8, one
    // of 100 is cut to 60.
    const double width = std::clamp(widths[c] + 2, 8.0, 60.0);
    worksheet_set_column(ws, static_cast<lxw_col_t>(c), static_cast<lxw_col_t>(c), width, nullptr);
  }
  worksheet_freeze_panes(ws, 1, 0);

  // The lists: in the rule when short enough (counted in bytes, which no
  // count of characters exceeds), else on a hidden sheet.
  const auto joinedLength = [](const std::vector<std::string>& list) {
    // One comma between neighbours: 呕吐 and 咳嗽 take 6 + 6 + 1 = 13 bytes. The test for an empty
    // list keeps size() - 1 from wrapping round.
    size_t n = list.empty() ? 0 : list.size() - 1;
    for (const std::string& s : list) n += s.size();
    return n;
  };
  // One decision serves both lists: if either is too long, both go on the hidden sheet.
  const bool inline_ = joinedLength(names->Symptoms) <= kMaxInlineList &&
                       joinedLength(names->Diseases) <= kMaxInlineList;
  const std::string_view listSheet = sheet->name == kListSheet ? kListSheetAlternative : kListSheet;
  if (!inline_) {
    // Added after the data sheet, which must stay first because the readers take sheet 0.
    lxw_worksheet* lists = workbook_add_worksheet(wb, std::string(listSheet).c_str());
    for (size_t i = 0; i < names->Symptoms.size(); ++i) {
      worksheet_write_string(lists, static_cast<lxw_row_t>(i), 0, names->Symptoms[i].c_str(),
                             nullptr);
    }
    // Symptoms fill column A and diseases column B; the listColumn letters in the rules below must
    // match.
    for (size_t i = 0; i < names->Diseases.size(); ++i) {
      worksheet_write_string(lists, static_cast<lxw_row_t>(i), 1, names->Diseases[i].c_str(),
                             nullptr);
    }
    worksheet_hide(lists);
  }
  struct listRule {
    size_t column;
    const std::vector<std::string>* names;
    const char* listColumn;
    const char* title;
    const char* warning;
  };
  const listRule rules[] = {
      {symptomAt, &names->Symptoms, "A", "症状",
       "这个症状不在知识文件中：会单独生成一个大类症状，这一行的商品不会适配到已有的症状。"
       "请从下拉列表中选择；确是新的症状请选“是”保留。"},
      {diseaseAt, &names->Diseases, "B", "疾病",
       "这个疾病不在诊断分组中：这一行的商品不会生成疾病适配规则。"
       "请从下拉列表中选择；确是新的疾病请选“是”保留，并把它加入症状分类的诊断分组。"},
  };
  lxw_error failed = LXW_NO_ERROR;
  for (const listRule& rule : rules) {
    // Without names there is nothing to offer, so the column gets no rule and accepts every value
    // without a warning.
    if (rule.names->empty()) continue;
    // dv holds bare pointers into list and formula, so both are declared outside the branches to
    // live until the call that adds the rule.
    std::vector<char*> list;
    std::string formula;
    lxw_data_validation dv{};
    if (inline_) {
      for (const std::string& n : *rule.names) list.push_back(const_cast<char*>(n.c_str()));
      list.push_back(nullptr);
      dv.validate = LXW_VALIDATION_TYPE_LIST;
      dv.value_list = list.data();
    } else {
      // Thirty diseases give ='名称'!$B$1:$B$30. The dollar signs keep the range fixed for every row
      // the rule covers.
      formula = fmt::format("={}!${}$1:${}${}", quoted(listSheet), rule.listColumn, rule.listColumn,
                            rule.names->size());
      dv.validate = LXW_VALIDATION_TYPE_LIST_FORMULA;
      dv.value_formula = formula.data();
    }
    dv.ignore_blank = LXW_VALIDATION_ON;
    dv.error_type = LXW_VALIDATION_ERROR_TYPE_WARNING;
    dv.input_title = const_cast<char*>(rule.title);
    dv.input_message = const_cast<char*>("请从下拉列表中选择知识文件中已有的名称");
    dv.error_title = const_cast<char*>("名称不在列表中");
    dv.error_message = const_cast<char*>(rule.warning);
    const auto col = static_cast<lxw_col_t>(rule.column);
    // Rows count from 0 here: 1 is the sheet's row 2, below the header, and LXW_ROW_MAX - 1 its
    // last.
    failed = worksheet_data_validation_range(ws, 1, col, LXW_ROW_MAX - 1, col, &dv);
    // Leaves the loop instead of returning, because workbook_close must still run to free wb.
    if (failed != LXW_NO_ERROR) break;
  }
  // Writes the file and frees wb with its sheets and formats, so none of them may be used
  // afterwards. An earlier rule error takes precedence over one from closing.
  const lxw_error closed = workbook_close(wb);
  if (failed == LXW_NO_ERROR) failed = closed;
  if (failed != LXW_NO_ERROR) {
    std::remove(written.c_str());
    return errors::Error::New("write workbook " + out + ": " + lxw_strerror(failed));
  }
  if (std::rename(written.c_str(), out.c_str()) != 0) {
    std::remove(written.c_str());
    return errors::Error::New("write workbook " + out + ": cannot rename the written file");
  }
  return {};
}

}  // namespace knowledge
