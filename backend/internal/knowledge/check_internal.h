#pragma once

// What the checker's files share (check.cc, read_failure.cc, sarif.cc).

#include <string>

#include "internal/knowledge/check.h"
#include "internal/knowledge/files.h"

namespace knowledge {

// What the reader's own message is introduced with, below the staff's
// sentence.
inline constexpr std::string_view kDetailLabel = "读取时的报错：";

// Said once when the package does not build: what is listed is what each
// file shows on its own; what needs the whole package is checked later.
inline constexpr std::string_view kWaitsForPackage =
    "名称是否对得上、会少生成多少话术，要等话术包能够生成之后才会检查";
inline constexpr std::string_view kNotBuiltNote =
    "话术包无法生成，请先改正上面无法读取的文件或错误；名称是否对得上、会少生成多少话术，"
    "要等话术包能够生成之后才会检查";

// A file its reader refuses, as one finding of kind "unreadable", placed as
// a person counts: line and column in characters for a JSON syntax error
// (a trailing comma at the comma), the sheet and cell for the workbook.
// The faults staff make in an editor or a spreadsheet program (a file saved
// as GBK, a byte-order mark, Chinese quotation marks or full-width
// punctuation as JSON's, the data on another sheet than the first) get one
// sentence on what is wrong and how to fix it before the reader's message,
// which stands unchanged. display is the file's name as locations show it.
Finding readFailure(const KnowledgeOption& option, const std::string& path,
                    const std::string& display, const std::string& message);

// "「name」": a name inside a Chinese sentence.
std::string brackets(std::string_view name);

// What a finding costs, for people: "少 2 条话术、少 1 条联动"; empty when
// nothing.
std::string costText(const FindingCost& cost);

// A finding's problem with its suggestion and cost, as one Chinese
// sentence: "…；建议：「呕吐」；代价：少 1 条话术".
std::string findingSentence(const Finding& f);

// Where a person finds a finding: "第 3 行第 10 列" in a JSON file,
// "工作表「Sheet1」的 B2 格" in the workbook; empty when not known.
std::string placeText(const Finding& f);

// The Chinese name of a finding's kind ("未知的大类症状" for
// "unknown-symptom"), as people see it instead of the code.
std::string kindLabel(std::string_view kind);

// A sheet column's letters: "A" for column 0, "AB" for column 27.
std::string columnName(size_t column);

}  // namespace knowledge
