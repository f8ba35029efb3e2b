#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <regex>

#include "internal/knowledge/check_internal.h"
#include "internal/knowledge/json_document.h"
#include "internal/knowledge/readers.h"
#include "internal/text/text.h"
#include "internal/xlsx/xlsx.h"

namespace knowledge {
namespace {

constexpr std::string_view kNotUTF8 =
    "文件不是 UTF-8 编码（多半是以 GBK 或 ANSI 保存的）：请在编辑器中选择 UTF-8 编码重新保存";
constexpr std::string_view kByteOrderMark =
    "文件开头带有字节顺序标记（BOM，记事本保存为“带有 BOM 的 UTF-8”时会加上）：请另存为不带 BOM "
    "的 UTF-8";
constexpr std::string_view kTrailingComma =
    "最后一项后面多了一个逗号，JSON 不允许这样写：请删掉这个逗号";
constexpr std::string_view kChineseQuote =
    "这里用了中文引号“”：JSON 的键和文本必须用英文双引号 \" 括起来，请改成英文双引号";
constexpr std::string_view kMissingFile = "找不到这个文件：请检查文件名和它所在的文件夹";
constexpr std::string_view kSeeDetail = "请按下面读取时的报错改正这个文件";
constexpr std::string_view kNotWorkbook =
    "文件不是 xlsx 工作簿：请在表格软件中另存为“Excel 工作簿（.xlsx）”";

// The full-width forms of JSON's punctuation, as a Chinese input method
// types them, with the character meant.
struct fullWidth {
  char32_t written;
  std::string_view meant;
};
constexpr std::array<fullWidth, 6> kFullWidth = {{
    {U'，', ","},
    {U'：', ":"},
    {U'｛', "{"},
    {U'｝', "}"},
    {U'［', "["},
    {U'］', "]"},
}};

void place(Finding& f, const std::string& display, textPosition at) {
  f.Line = static_cast<int64_t>(at.line);
  f.Column = static_cast<int64_t>(at.column);
  f.Location = fmt::format("{}:{}:{}", display, at.line, at.column);
}

// The first byte of doc that is not part of well-formed UTF-8.
size_t firstInvalidByte(std::string_view doc) {
  size_t at = 0;
  while (at < doc.size()) {
    const text::Rune r = text::DecodeRune(doc.substr(at));
    if (r.value == text::kInvalid && r.width == 1) return at;
    at += static_cast<size_t>(r.width);
  }
  return at;
}

// The sentence for the character at offset of a document the parser
// stopped at, moving offset to a trailing comma when that is the fault.
std::string syntaxHint(std::string_view doc, size_t& offset) {
  if (offset < doc.size() && (doc[offset] == '}' || doc[offset] == ']')) {
    size_t before = offset;
    while (before > 0 &&
           std::string_view(" \t\r\n").find(doc[before - 1]) != std::string_view::npos) {
      --before;
    }
    if (before > 0 && doc[before - 1] == ',') {
      offset = before - 1;
      return std::string(kTrailingComma);
    }
  }
  const text::Rune c = text::DecodeRune(doc.substr(std::min(offset, doc.size())));
  if (c.value == U'“' || c.value == U'”') return std::string(kChineseQuote);
  for (const fullWidth& w : kFullWidth) {
    if (c.value != w.written) continue;
    const std::string_view written = doc.substr(offset, static_cast<size_t>(c.width));
    return fmt::format("这里用了全角的{}，JSON 的标点必须是半角的：请改成{}", brackets(written),
                       brackets(w.meant));
  }
  return "";
}

// A JSON value's kind in the readers' messages ("an integer", "the number
// 2.5"), as the staff call it.
// As what was expected, the kind says how it is written.
std::string kindWords(const std::string& kind, bool expected) {
  if (kind == "an object") return expected ? "对象 {…}" : "对象";
  if (kind == "a list") return expected ? "列表 […]" : "列表";
  if (kind == "text") return expected ? "文本（用英文双引号括起来）" : "文本";
  if (kind == "an integer") return expected ? "整数（不带引号，也没有小数）" : "整数";
  if (kind == "null") return "null";
  if (kind == "true" || kind == "false") return kind;
  if (kind.starts_with("the number ")) return "数字 " + kind.substr(11);
  return kind;
}

// The sentence for a value of another type than its member's: "at
// /a/0/weight: expected an integer, found text".
std::string typeHint(const std::string& message) {
  static const std::regex kType(R"(: expected (.+), found (.+)$)");
  std::smatch m;
  if (!std::regex_search(message, m, kType)) return "";
  return fmt::format("这里的值应该是{}，现在是{}：请改成应有的写法", kindWords(m[1].str(), true),
                     kindWords(m[2].str(), false));
}

// Places a JSON reader's failure; returns the sentence for the staff, if any.
std::string locateJSON(const KnowledgeOption& option, const std::string& path,
                       const std::string& display, const std::string& message, Finding& f) {
  static const std::regex kLine(R"(: invalid JSON at line (\d+), column (\d+))");
  static const std::regex kPointer(R"(: at (/[^:]*): expected)");
  if (message.ends_with(": no such file or directory")) return std::string(kMissingFile);
  auto doc = text::ReadFile(path, kMaxFileBytes);
  if (!doc) return "";
  if (message.find("begins with a byte-order mark") != std::string::npos) {
    place(f, display, textPosition{1, 1});
    return std::string(kByteOrderMark);
  }
  if (!text::IsValidUTF8(*doc)) {
    place(f, display, positionAt(*doc, firstInvalidByte(*doc)));
    return std::string(kNotUTF8);
  }
  // Errors of the classification's embedded document are placed at the
  // member that holds it: its lines are not the file's.
  const bool embedded = option.member == &KnowledgeFiles::classificationFile &&
                        message.starts_with("parse pet classification " + path + ": ");
  std::smatch m;
  if (!embedded && std::regex_search(message, m, kLine)) {
    size_t offset = offsetOfParserPosition(*doc, std::stoul(m[1].str()), std::stoul(m[2].str()));
    std::string hint = syntaxHint(*doc, offset);
    place(f, display, positionAt(*doc, offset));
    return hint;
  }
  std::string pointer = embedded ? "/consultPayload" : "";
  const std::string hint = typeHint(message);
  if (std::regex_search(message, m, kPointer)) pointer += m[1].str();
  if (pointer.empty()) return hint;
  f.Location = display + "#" + pointer;
  const auto positions = valuePositions(*doc);
  // The nearest member or element that stands in the file.
  for (std::string at = pointer; !at.empty(); at.resize(at.rfind('/'))) {
    auto found = positions.find(at);
    if (found == positions.end()) continue;
    f.Line = static_cast<int64_t>(found->second.back().line);
    f.Column = static_cast<int64_t>(found->second.back().column);
    break;
  }
  return hint;
}

// The cells of a row of sheet, or nothing when the sheet has no such row.
std::optional<std::vector<std::string>> rowOf(const xlsx::Workbook& book, size_t sheet,
                                              size_t number) {
  auto rows = book.OpenRows(sheet);
  if (!rows) return std::nullopt;
  while (rows->Next()) {
    if (rows->Number() < number) continue;
    if (rows->Number() > number) return std::nullopt;
    auto cells = rows->Cells();
    if (!cells) return std::nullopt;
    return std::move(*cells);
  }
  return std::nullopt;
}

void placeCell(Finding& f, const std::string& display, const std::string& sheet,
               const std::string& cell) {
  f.Sheet = sheet;
  f.Cell = cell;
  f.Location = display + "!" + sheet + "!" + cell;
}

// Places the workbook reader's failure at its sheet and cell; returns the
// sentence for the staff, if any.
std::string locateWorkbook(const std::string& path, const std::string& display,
                           const std::string& message, Finding& f) {
  static const std::regex kMissing(R"re(missing column "(.*)")re");
  static const std::regex kRow(R"(pet knowledge row (\d+) must contain 症状 and 疾病)");
  static const std::regex kPart(R"(([A-Za-z0-9_./\[\]]+\.(?:xml|rels)): line (\d+))");
  std::smatch m;
  if (message.ends_with(": no such file or directory")) return std::string(kMissingFile);
  if (message.ends_with(": not a zip archive")) return std::string(kNotWorkbook);
  if (std::regex_search(message, m, kPart)) {
    f.Location = fmt::format("{}!{}:{}", display, m[1].str(), m[2].str());
    return "";
  }
  auto book = xlsx::Workbook::Open(path, xlsx::Parsers::kFast, kMaxFileBytes);
  if (!book || book->SheetNames().empty()) return "";
  const std::vector<std::string> sheets = book->SheetNames();
  const std::string& first = sheets.front();
  if (std::regex_search(message, m, kMissing)) {
    placeCell(f, display, first, "A1");
    std::string hint = fmt::format("只读取第一个工作表{}，它的第 1 行（表头）没有{}列",
                                   brackets(first), brackets(m[1].str()));
    static constexpr std::array<std::string_view, 5> kTitles = {"症状", "疾病", "方案", "SKU_CODE",
                                                                "商品标题"};
    for (size_t s = 1; s < sheets.size(); ++s) {
      auto header = rowOf(*book, s, 1);
      if (!header) continue;
      if (std::all_of(kTitles.begin(), kTitles.end(),
                      [&](std::string_view t) { return headerColumn(*header, t).has_value(); })) {
        return hint + fmt::format("：表头完整的是工作表{}，请把它移到最前面", brackets(sheets[s]));
      }
    }
    return hint + "：请在第 1 行写上这一列的标题";
  }
  if (std::regex_search(message, m, kRow)) {
    const size_t number = std::stoul(m[1].str());
    auto header = rowOf(*book, 0, 1);
    auto row = rowOf(*book, 0, number);
    if (!header || !row) return "";
    auto symptomAt = headerColumn(*header, "症状");
    auto diseaseAt = headerColumn(*header, "疾病");
    if (!symptomAt || !diseaseAt) return "";
    const bool noSymptom = excelValue(*row, *symptomAt).empty();
    const size_t emptyAt = noSymptom ? *symptomAt : *diseaseAt;
    placeCell(f, display, first, columnName(emptyAt) + std::to_string(number));
    return fmt::format(
        "工作表{}第 {} 行填了{}{}却没有填{}：请在 {}{} 补上，或把这一行的症状和疾病都清空",
        brackets(first), number, noSymptom ? "疾病" : "症状",
        brackets(excelValue(*row, noSymptom ? *diseaseAt : *symptomAt)),
        noSymptom ? "症状" : "疾病", columnName(emptyAt), number);
  }
  if (message.ends_with("pet knowledge contains no data")) {
    placeCell(f, display, first, "A2");
    return fmt::format("只读取第一个工作表{}，它在表头下面没有一行同时填了症状和疾病",
                       brackets(first));
  }
  return "";
}

}  // namespace

std::string brackets(std::string_view name) { return "「" + std::string(name) + "」"; }

std::string columnName(size_t column) {
  std::string out;
  for (size_t n = column + 1; n > 0; n = (n - 1) / 26) {
    out.insert(out.begin(), static_cast<char>('A' + (n - 1) % 26));
  }
  return out;
}

Finding readFailure(const KnowledgeOption& option, const std::string& path,
                    const std::string& display, const std::string& message) {
  Finding f;
  f.Kind = "unreadable";
  f.Option = std::string(option.name);
  f.File = path;
  f.Location = display;
  const std::string hint = option.member == &KnowledgeFiles::knowledgeFile
                               ? locateWorkbook(path, display, message, f)
                               : locateJSON(option, path, display, message, f);
  // The staff's words first; the reader's message stays whole beside them.
  f.Problem = "文件无法读取：" + (hint.empty() ? std::string(kSeeDetail) : hint);
  f.Detail = message;
  return f;
}

}  // namespace knowledge
