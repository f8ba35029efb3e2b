#pragma once

// Observers of the readers and the package builder. The normal path passes
// none and pays nothing; pet-knowledge check passes one to learn everything
// that the files hold but the package will never use: entries under names
// that no dimension has, overridden duplicates, misspelt record keys, rows
// and products without what the builder needs. The observers are told
// facts with the position the reader knows; turning them into findings is
// the checker's business (check.h).

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "internal/knowledge/files.h"
#include "internal/scriptkit/input.h"

namespace knowledge {

struct petKnowledgeRow;

// Which file a builder event refers to: the KnowledgeFiles member of its
// option.
using sourceFile = std::string KnowledgeFiles::*;

// Where a script text goes: an entry's "template", copied as it is, or a
// combination's "script", whose "{{purchased_products}}" is rewritten.
enum class scriptTextKind { entryTemplate, combinationScript };

// Told by one reader what it reads and what it passes over. Pointers are
// JSON pointers into the file ("/呕吐/0/template"); those of the
// classification's embedded document start with "/consultPayload".
class readObserver {
 public:
  virtual ~readObserver() = default;

  // A name as the file writes it, in file order: a data key (the member that
  // counts) or a text that names a symptom, category or disease.
  virtual void name(std::string_view pointer, std::string_view value) = 0;
  // An element of a list, in file order.
  virtual void element(std::string_view pointer) = 0;
  // The member at pointer is overridden by a later member with the same key
  // (for record keys, the same key in another letter case); entries counts
  // the list elements or object members it held.
  virtual void overridden(std::string_view pointer, std::string_view key, size_t entries) = 0;
  // A record member that no record key matches, ignored with its content;
  // known lists the record's keys.
  virtual void unknownMember(std::string_view pointer, std::string_view key,
                             std::span<const std::string_view> known, size_t entries) = 0;
  // A script text that may hold placeholders.
  virtual void scriptText(std::string_view pointer, std::string_view text, scriptTextKind kind) = 0;

  // The workbook's first sheet, and the 0-based columns the builder reads.
  virtual void sheet(std::string_view name, size_t symptomAt, size_t diseaseAt, size_t skuAt,
                     size_t productAt) = 0;
  // Two header cells with the same title: the one at column dropped loses
  // to the one at column kept.
  virtual void duplicateColumn(std::string_view title, size_t dropped, size_t kept) = 0;
  // A kept data row, in sheet order (the n-th call is the n-th row read).
  virtual void row(size_t rowNumber, const petKnowledgeRow& row) = 0;
  // A row skipped for having neither symptom nor disease although some other
  // cell holds text.
  virtual void skippedRow(size_t rowNumber) = 0;
};

// Where a script's name and content come from. file is the file of the
// entry or combination the script is made of, or nullptr for a script the
// builder writes around a name alone (a confirming script); key is the name
// the entry stands under (empty for the pre-symptom guide); entry is its
// position in that list (for a combination: in its disease's list as the
// reader collected it).
struct scriptOrigin {
  sourceFile file = nullptr;
  std::string_view key;
  size_t entry = 0;
};

// Told by the package builder every place where it looks a name up and
// drops what it does not find, and every entry it never reaches.
class buildObserver {
 public:
  virtual ~buildObserver() = default;

  // The observer of the reader of file, or nullptr.
  virtual readObserver* reading(sourceFile file) = 0;

  // count entries of a script map (ask, small-category ask or confirm
  // scripts) listed under name, which the dimension dimKey does not have.
  virtual void unusedEntries(sourceFile file, const std::string& name, size_t count,
                             std::string_view dimKey) = 0;
  // count combinations of disease, which no diagnosis group names.
  virtual void unusedCombinations(const std::string& disease, size_t count) = 0;
  // A small-category map entry that makes no linkage (an empty side).
  virtual void smallCategoryUnlinked(const std::string& small, const std::string& big) = 0;
  // A small-category map entry whose big symptom no other file names: the
  // entry makes a big symptom of its own.
  virtual void loneSymptom(const std::string& small, const std::string& big) = 0;
  // A diagnosis group whose type is empty: its subs make no linkage.
  virtual void diagnosisGroupUnlinked(size_t group, size_t subs) = 0;
  // A diagnosis group entry whose disease is empty: no linkage.
  virtual void diagnosisSubUnlinked(size_t group, size_t sub) = 0;
  // The row-th kept workbook row (0-based) has no SKU code: no adapter.
  // diseaseKnown tells whether its disease would have had one too.
  virtual void rowWithoutSKU(size_t row, bool diseaseKnown) = 0;
  // The row-th kept workbook row names a disease that no diagnosis group
  // names: its disease adapter is not made.
  virtual void rowDiseaseUnknown(size_t row) = 0;
  // Product product of the combination-th combination of disease (in the
  // order the file lists them) has no SKU code and is left out.
  virtual void productWithoutSKU(const std::string& disease, size_t combination,
                                 size_t product) = 0;
  // A script made from the files, as the package holds it (the builder's
  // own greeting and fallbacks are not told).
  virtual void scriptMade(const scriptkit::ScriptInput& script, const scriptOrigin& from) = 0;
};

}  // namespace knowledge
