#pragma once

// The knowledge package reads the eight files that the pet-health staff
// maintain outside the program: seven JSON documents (symptom
// classification, small-category map, ask and confirm scripts, pre-symptom
// guide, recommended product combinations) and one XLSX workbook of
// symptoms, diseases and products. The readers check syntax and shape only;
// what the names mean and how they are matched across files is the package
// builder's business.
//
// Rules shared by the JSON readers:
//  - The file is one JSON document in UTF-8, read whole. A UTF-8 byte-order
//    mark, invalid UTF-8 or anything but white space after the document
//    fails the file.
//  - Record keys (those of the records below) are matched without regard to
//    letter case; other keys are ignored. An absent key or a null value
//    leaves the field empty. When a key appears twice, the later one wins.
//  - A value of another JSON type than its field's fails the whole file;
//    integers must be JSON integers (no fraction, no exponent, no quotes)
//    that fit in 64 bits.
//  - Where an object's keys are data (the maps below), any keys are allowed.
//    List elements keep their file order.
//
// Every error names the file by the path exactly as given and carries the
// underlying cause. Nothing is retried and no partial result is returned.
//
// Each reader takes an optional observer (observer.h) that it tells what it
// reads and passes over, with positions; without one it does no such work.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/result.h"

namespace knowledge {

class readObserver;

// What a reader reads: the file at a path, or bytes already read from that
// path (a run given a saved plan builds from the very bytes it digested).
// Messages name the path either way. A path converts to a source, so a
// reader is called with a path as it stands.
class fileSource {
 public:
  fileSource(std::string path) : path_(std::move(path)) {}  // NOLINT(google-explicit-constructor)
  fileSource(const char* path) : path_(path) {}             // NOLINT(google-explicit-constructor)
  // The bytes of the file at path, read before; they must outlive the read.
  fileSource(std::string path, std::string_view bytes) : path_(std::move(path)), bytes_(bytes) {}

  const std::string& Path() const { return path_; }
  // The bytes to read in place of the file, or nullopt to read the file.
  const std::optional<std::string_view>& Bytes() const { return bytes_; }

 private:
  std::string path_;
  std::optional<std::string_view> bytes_;
};

// One script text: "title", "template". The template may hold placeholders
// such as "{{input.pet_name}}".
struct petScriptEntry {
  std::string Title;
  std::string Template;
};

// One product of a combination: "sku_code", "product_name".
struct petProduct {
  std::string SKUCode;
  std::string ProductName;
};

// One recommended combination of products with its script: "name",
// "weight" (JSON integer), "products", "script" (may hold
// "{{purchased_products}}").
struct petCombination {
  std::string Name;
  int64_t Weight = 0;
  std::vector<petProduct> Products;
  std::string Script;
};

// The combination group of one disease under one symptom: "combinations".
struct petScriptDisease {
  std::vector<petCombination> Combinations;
};

// A symptom group of the classification: "type" and "subs" (small symptom
// categories).
struct petSymptomGroup {
  std::string Type;
  std::vector<std::string> Subs;
};

// One disease of a diagnosis group: "subType".
struct petDiagnosisSub {
  std::string SubType;
};

// A diagnosis group: "type" (a big symptom) and "subs" (the diseases it
// points to).
struct petDiagnosisGroup {
  std::string Type;
  std::vector<petDiagnosisSub> Subs;
};

// The decoded classification document: "symptoms", "diagnosis".
struct petClassification {
  std::vector<petSymptomGroup> Symptoms;
  std::vector<petDiagnosisGroup> Diagnosis;
};

// The script knowledge file regrouped: every disease's combinations, and
// every top-level key (a big symptom, the empty text included).
struct petCombinations {
  // Disease name to its combinations: the groups of every symptom the
  // disease stands under, concatenated in file order of the symptoms, each
  // group in file order.
  std::map<std::string, std::vector<petCombination>> ByDisease;
  std::set<std::string> Symptoms;
};

// One data row of the workbook, every cell already trimmed of Unicode white
// space (U+3000 included).
struct petKnowledgeRow {
  std::string Symptom;
  std::string Disease;
  std::string SKUCode;
  std::string ProductName;
};

// Reads the classification file: an object whose "consultPayload" holds a
// JSON document as text, decoded in turn as a petClassification.
// Errors: "read pet classification <filename>: <cause>" when the file cannot
// be read; "parse pet classification wrapper <filename>: <cause>" when the
// outer object does not decode; "parse pet classification <filename>:
// <cause>" when the "consultPayload" text does not decode, also when it is
// absent, null or empty.
errors::Result<petClassification> readClassification(const fileSource& filename,
                                                     readObserver* seen = nullptr);

// Reads an object of text values keyed by text (the small-category map).
// Errors: "read pet string map <filename>: <cause>",
// "parse pet string map <filename>: <cause>".
errors::Result<std::map<std::string, std::string>> readStringMap(const fileSource& filename,
                                                                 readObserver* seen = nullptr);

// Reads an object whose values are lists of script entries (the symptom,
// small-category and disease scripts); each list keeps file order.
// Errors: "read pet script map <filename>: <cause>",
// "parse pet script map <filename>: <cause>".
errors::Result<std::map<std::string, std::vector<petScriptEntry>>> readPetScriptMap(
    const fileSource& filename, readObserver* seen = nullptr);

// Reads the list of script entries under "pre_symptom_scripts", in order.
// Errors: "read pet pre-symptom guide <filename>: <cause>",
// "parse pet pre-symptom guide <filename>: <cause>".
errors::Result<std::vector<petScriptEntry>> readPreGuide(const fileSource& filename,
                                                         readObserver* seen = nullptr);

// Reads the script knowledge file (symptom -> disease -> combination group)
// and regroups it by disease; see petCombinations.
// Errors: "read pet script combinations <filename>: <cause>",
// "parse pet script combinations <filename>: <cause>".
errors::Result<petCombinations> readCombinations(const fileSource& filename,
                                                 readObserver* seen = nullptr);

// Reads the first sheet of the knowledge workbook. Row 1 is the header and
// must hold the titles "症状", "疾病", "方案", "SKU_CODE" and "商品标题" in any
// columns (trimmed; of two equal titles the rightmost wins; others are
// ignored). Every later row with both a symptom and a disease is kept, in
// sheet order; a row with neither is skipped.
// Errors:
//   "open pet knowledge <filename>: <cause>"        workbook cannot be opened
//   "pet knowledge <filename> has no worksheet"
//   "read pet knowledge worksheet: <cause>"         first sheet unreadable
//   "read pet knowledge row <n>: <cause>"           a row's cells unreadable
//   "pet knowledge is missing column \"<title>\""   first missing title, in
//                                                   the order listed above
//   "pet knowledge row <n> must contain 症状 and 疾病"  one of the two empty
//   "iterate pet knowledge: <cause>"                the sheet broke off
//   "pet knowledge contains no data"                no row kept
// <n> is the row's number in the sheet (blank rows count).
errors::Result<std::vector<petKnowledgeRow>> readPetKnowledge(const fileSource& filename,
                                                              readObserver* seen = nullptr);

// The cell at 0-based position index of one row's cells, trimmed of Unicode
// white space; empty when the row has no such position.
std::string excelValue(const std::vector<std::string>& values, size_t index);

// The position of title in a header row as the workbook reader takes it
// (excelValue), the rightmost of equal ones; none when it is not there.
std::optional<size_t> headerColumn(const std::vector<std::string>& header, std::string_view title);

}  // namespace knowledge
