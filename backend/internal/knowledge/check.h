#pragma once

// Checking the knowledge files for the staff who edit them. Check reads the
// eight files exactly as the package builder does and lists every entry the
// package will never use, each with its exact place in its file (a JSON
// pointer, or a sheet cell), the name that was probably meant and what the
// loss costs the package. A file that cannot be read is one finding too:
// Check always finishes.
//
// Findings are warnings: the package may still build. A consistent set of
// files has none.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/errors/result.h"
#include "internal/knowledge/files.h"
#include "internal/scriptkit/input.h"

namespace knowledge {

// What one finding costs the package.
struct FindingCost {
  int64_t Scripts = 0;   // scripts not made
  int64_t Adapters = 0;  // entry adapters not made
  int64_t Linkages = 0;  // linkages not made
  int64_t Products = 0;  // products left out of combination scripts

  bool none() const { return Scripts == 0 && Adapters == 0 && Linkages == 0 && Products == 0; }
};

// A kind of finding: the stable word tools see, the Chinese label people
// see instead, and whether a finding of the kind stops the package from
// reaching the database (a file that cannot be read, a package that does
// not build, a text the seeding run would fail to store).
struct FindingKind {
  std::string_view ID;
  std::string_view Label;
  bool StopsSeeding = false;
};

// Every kind, the one place that names them.
inline constexpr std::array<FindingKind, 16> kFindingKinds = {{
    {"unknown-symptom", "未知的大类症状"},
    {"unknown-small-category", "未知的症状小类"},
    {"unknown-disease", "未知的疾病"},
    {"lone-symptom", "孤立的大类症状"},
    {"empty-name", "名称为空"},
    {"missing-sku", "缺少 SKU"},
    {"blank-row", "被跳过的行"},
    {"duplicate-key", "重复的键"},
    {"misspelt-key", "拼错的记录键"},
    {"placeholder", "占位符有误"},
    {"full-width-separator", "全角分隔符"},
    {"full-width-brace", "全角花括号"},
    {"empty-script", "话术内容为空"},
    {"too-long", "文字超出存储长度", true},
    {"unreadable", "文件无法读取", true},
    {"invalid-package", "话术包无法生成", true},
}};

// The kind with the given ID, or nullptr.
const FindingKind* FindKind(std::string_view id);

// One problem in one place of one file.
struct Finding {
  std::string Kind;    // the ID of one of kFindingKinds
  std::string Option;  // the option of the file ("ask-script-file"); empty for the package
  std::string File;    // the file's path as the option gave it
  std::string Location;  // "症状询问话术.json#/呕土/0", "症状-疾病-方案.xlsx!Sheet1!C12"
  // Where a person finds it in a JSON file: the line and column, from 1,
  // the column in characters (of a member's key, or of an element); 0 when
  // unknown.
  int64_t Line = 0;
  int64_t Column = 0;
  // Where a person finds it in the workbook: the sheet that was read and
  // the cell ("C12", "A1" for the header); empty for the whole file.
  std::string Sheet;
  std::string Cell;
  std::string Name;     // the name or key at fault, when there is one
  std::string Problem;  // what is wrong and what to do, in Chinese
  // The reader's own message, for a file that cannot be read (what
  // seed-pet-doctor reports, whole); empty otherwise.
  std::string Detail;
  std::optional<std::string> Suggestion;  // what was probably meant
  FindingCost Cost;
};

// Scripts of one type in one stage.
struct ScriptCount {
  std::string Type;
  int64_t Count = 0;
};

// A stage of the package that will be seeded.
struct StageOverview {
  std::string Key;
  std::string Name;
  std::vector<ScriptCount> Scripts;  // by type, in order of first appearance
};

// A symptom-to-disease linkage, by name.
struct LinkOverview {
  std::string Symptom;
  std::string Disease;
  int64_t Contribution = 0;
};

struct CheckResult {
  // Grouped by file in the order of the options, each file's findings in
  // file order.
  std::vector<Finding> Findings;
  // Set when the package does not build: the message export prints.
  std::optional<std::string> Error;
  // The package's outline, when it builds.
  std::vector<StageOverview> Stages;
  std::vector<LinkOverview> Links;
  std::vector<std::string> Symptoms;  // the big symptoms' names, in package order
  std::vector<std::string> Diseases;  // the diseases' names, in package order
  int64_t Scripts = 0, Adapters = 0, Linkages = 0;
};

// Checks the files; never fails (a file that cannot be read is a finding
// and sets Error).
CheckResult Check(const KnowledgeFiles& files);

// The package built from files (buildScriptPackage, its error unchanged),
// provided every text of it fits its column in the database (the
// "too-long" findings of Check); otherwise an error naming the first text
// that does not, at its place in its file.
errors::Result<scriptkit::PackageInput> BuildWithinStoredLengths(const KnowledgeFiles& files);

// Whether the finding's kind stops the package from reaching the database.
bool StopsSeeding(const Finding& finding);

// The number of findings that stop the seeding.
size_t CountStoppingSeeding(const CheckResult& result);

// The sum of the findings' costs.
FindingCost TotalCost(const CheckResult& result);

// The result for people: one finding a line under its file, Chinese labels,
// then a summary line. Each message stands once; characters that are not
// printable (an escape sequence in a key) are shown escaped ("\x1b").
std::string FormatText(const CheckResult& result);

// The result for tools: one JSON document (shape in README.md).
std::string FormatJSON(const CheckResult& result);

// The result for code review: one SARIF 2.1.0 log (sarif.cc), each finding
// a result at its file, with its line and column for JSON files and its
// sheet and cell as a logical location for the workbook.
std::string FormatSARIF(const CheckResult& result);

// The result for editors' problem lists (a VS Code problem matcher, Vim's
// quickfix, Emacs' compilation mode): one line a finding,
// "path:line:column: warning: <sentence>" for a JSON file (columns in
// characters), "path:Sheet1!B5: warning: <sentence>" for a workbook cell,
// "path: warning: …" where there is no place; "error" for a finding that
// stops the seeding. The reader's own message follows at the same place as
// a "note:" line; a package that does not build ends with one note saying
// what is checked once it does.
std::string FormatGCC(const CheckResult& result);

}  // namespace knowledge
