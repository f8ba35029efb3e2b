#pragma once

// Locating what the checker is told in the files: everything one reader
// tells about its file (names, elements, keys it passes over, script
// texts, the workbook's rows), the findings the reader's facts give by
// themselves, and where each finding stands as a person finds it (line and
// column of a member in the file's own spelling, or sheet and cell). Only
// check.cc includes it; the builder's events are turned into findings
// there.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cassert>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/knowledge/check.h"
#include "internal/knowledge/check_internal.h"
#include "internal/knowledge/json_document.h"
#include "internal/knowledge/observer.h"
#include "internal/knowledge/placeholders.h"
#include "internal/knowledge/readers.h"
#include "internal/knowledge/suggest.h"
#include "internal/text/text.h"

namespace knowledge {

inline std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

inline std::vector<std::string> segmentsOf(std::string_view pointer) {
  std::vector<std::string> out;
  while (!pointer.empty() && pointer.front() == '/') {
    pointer.remove_prefix(1);
    size_t end = pointer.find('/');
    std::string_view raw = pointer.substr(0, end);
    std::string seg;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '~' && i + 1 < raw.size()) {
        seg += raw[i + 1] == '1' ? '/' : '~';
        ++i;
      } else {
        seg += raw[i];
      }
    }
    out.push_back(std::move(seg));
    if (end == std::string_view::npos) break;
    pointer.remove_prefix(end);
  }
  return out;
}

// A finding before it is placed: its order within its file.
struct pending {
  Finding finding;
  size_t order = 0;
  // Which copy of its key, when the key stands more than once: by default
  // the last, the one that is read.
  size_t occurrence = SIZE_MAX;
};

inline char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

inline std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiLower(c);
  return out;
}

// Pointers by their letters in lower case, each to the spelling a file
// uses: record keys match in any letter case, and a pointer the checker
// builds from the record's own keys ("/diagnosis/0") must name the member
// as the file writes it ("/Diagnosis/0"). Where a file writes a key in
// several spellings, the one that counts is kept (rank: the later wins).
class spellings {
 public:
  void add(const std::string& pointer, size_t rank) {
    auto [it, fresh] = byLower_.try_emplace(asciiLower(pointer), pointer, rank);
    if (!fresh && rank >= it->second.second) it->second = {pointer, rank};
  }
  // pointer as the file writes it: its longest prefix that the file holds,
  // in the file's spelling, and the rest as given.
  std::string resolve(const std::string& pointer) const {
    std::string head = pointer;
    std::string tail;
    while (!head.empty()) {
      if (auto it = byLower_.find(asciiLower(head)); it != byLower_.end()) {
        return it->second.first + tail;
      }
      const size_t slash = head.rfind('/');
      tail = head.substr(slash) + tail;
      head.resize(slash);
    }
    return pointer;
  }
  size_t size() const { return byLower_.size(); }

 private:
  std::unordered_map<std::string, std::pair<std::string, size_t>> byLower_;
};

class fileRecorder;

// Where the files first name a name: the place a text the builder makes of
// the name alone is located at.
struct place {
  fileRecorder* file = nullptr;
  std::string location;
  size_t order = 0;
};

// Everything one reader told, and the findings it gives by itself.
class fileRecorder : public readObserver {
 public:
  fileRecorder(const KnowledgeOption& option, const std::string& path, size_t& clock,
               std::unordered_map<std::string, size_t>& firstSeen,
               std::unordered_map<std::string, place>& places)
      : option_(option),
        path_(path),
        display_(baseName(path)),
        clock_(clock),
        firstSeen_(firstSeen),
        places_(places) {}

  void name(std::string_view pointer, std::string_view value) override {
    size_t order = mark(pointer);
    firstSeen_.emplace(std::string(value), clock_++);
    places_.emplace(std::string(value), place{this, jsonLocation(pointer), order});
    names_.emplace(std::string(pointer), std::string(value));
  }
  void element(std::string_view pointer) override {
    mark(pointer);
    elements_.emplace_back(pointer);
  }
  void overridden(std::string_view pointer, std::string_view key, size_t entries) override {
    size_t order = mark(pointer);
    const size_t occurrence = overriddenCopies_[std::string(pointer)]++;
    Finding f = make("duplicate-key", jsonLocation(pointer), std::string(key));
    f.Problem = fmt::format("键{}重复出现，只有最后一次生效，这一次的内容（{} 项）被丢弃",
                            brackets(key), entries);
    if (isScriptMap() && segmentsOf(pointer).size() == 1) {
      f.Cost.Scripts = static_cast<int64_t>(entries);
    }
    findings_.push_back(pending{std::move(f), order, occurrence});
  }
  void unknownMember(std::string_view pointer, std::string_view key,
                     std::span<const std::string_view> known, size_t entries) override {
    size_t order = mark(pointer);
    std::vector<std::string> candidates;
    for (std::string_view k : known) candidates.push_back(text::ToLower(k));
    // Record keys match in any letter case: so do suggestions.
    auto best = Suggest(text::ToLower(key), candidates);
    if (!best) return;  // an extra key, allowed and ignored by design
    Finding f = make("misspelt-key", jsonLocation(pointer), std::string(key));
    f.Suggestion = std::string(known[*best]);
    f.Problem = fmt::format("记录键{}无法识别，其内容（{} 项）被忽略", brackets(key), entries);
    if (known[*best] == "pre_symptom_scripts" || known[*best] == "combinations") {
      f.Cost.Scripts = static_cast<int64_t>(entries);
    }
    add(std::move(f), order);
  }
  void scriptText(std::string_view pointer, std::string_view text, scriptTextKind kind) override {
    size_t order = mark(pointer);
    // The content's member of its entry, as the file spells it.
    const size_t slash = pointer.rfind('/');
    contents_[std::string(pointer.substr(0, slash))] = std::string(pointer);
    for (PlaceholderFault& fault : PlaceholderFaults(text, kind)) {
      Finding f = make(fault.Kind, jsonLocation(pointer), std::move(fault.Written));
      f.Problem = std::move(fault.Problem);
      f.Suggestion = std::move(fault.Suggestion);
      add(std::move(f), order);
    }
  }

  void sheet(std::string_view name, size_t symptomAt, size_t diseaseAt, size_t skuAt,
             size_t productAt) override {
    sheet_ = name;
    symptomAt_ = symptomAt;
    diseaseAt_ = diseaseAt;
    skuAt_ = skuAt;
    (void)productAt;
    for (auto& [title, dropped, kept] : duplicateColumns_) {
      Finding f = make("duplicate-key", cellLocation(1, dropped), title);
      f.Problem = fmt::format("表头{}出现了两次，只读取 {} 列，{} 列被忽略", brackets(title),
                              columnName(kept), columnName(dropped));
      add(std::move(f), dropped);
    }
  }
  void duplicateColumn(std::string_view title, size_t dropped, size_t kept) override {
    static constexpr std::array<std::string_view, 5> kRead = {"症状", "疾病", "方案", "SKU_CODE",
                                                              "商品标题"};
    if (std::find(kRead.begin(), kRead.end(), title) == kRead.end()) return;
    // The sheet's name comes with the end of the header: place them then.
    duplicateColumns_.emplace_back(std::string(title), dropped, kept);
  }
  void row(size_t rowNumber, const petKnowledgeRow& row) override {
    rowNumbers_.push_back(rowNumber);
    rowSymptoms_.push_back(row.Symptom);
    rowDiseases_.push_back(row.Disease);
    rowSKUs_.push_back(row.SKUCode);
    rowProducts_.push_back(row.ProductName);
    firstSeen_.emplace(row.Symptom, clock_++);
    firstSeen_.emplace(row.Disease, clock_++);
    places_.emplace(row.Symptom, place{this, cellLocation(rowNumber, symptomAt_),
                                       rowNumber * 1000 + symptomAt_});
    places_.emplace(row.Disease, place{this, cellLocation(rowNumber, diseaseAt_),
                                       rowNumber * 1000 + diseaseAt_});
  }
  void skippedRow(size_t rowNumber) override {
    Finding f = make("blank-row", cellLocation(rowNumber, symptomAt_), "");
    f.Problem =
        fmt::format("第 {} 行没有症状和疾病，整行被跳过，其他单元格的内容不会被使用", rowNumber);
    add(std::move(f), rowNumber * 1000);
  }

  // ---- used by the checker for the builder's events ----

  Finding make(std::string kind, std::string location, std::string name) const {
    assert(FindKind(kind) != nullptr);
    Finding f;
    f.Kind = std::move(kind);
    f.Option = std::string(option_.name);
    f.File = path_;
    f.Location = std::move(location);
    f.Name = std::move(name);
    return f;
  }
  void add(Finding f, size_t order) { findings_.push_back(pending{std::move(f), order}); }

  std::string jsonLocation(std::string_view pointer) const {
    return display_ + "#" + std::string(pointer);
  }
  std::string cellLocation(size_t rowNumber, size_t column) const {
    return fmt::format("{}!{}!{}{}", display_, sheet_, columnName(column), rowNumber);
  }
  // The order of a pointer in the file: of its first sighting, or of its
  // nearest parent seen.
  size_t orderOf(std::string pointer) const {
    for (;;) {
      auto it = seen_.find(pointer);
      if (it != seen_.end()) return it->second;
      size_t slash = pointer.rfind('/');
      if (slash == std::string::npos || pointer.empty()) return 0;
      pointer.resize(slash);
    }
  }
  // The list elements, in file order, whose pointer has depth segments and
  // whose first segments are prefix.
  std::vector<std::string> elementsUnder(const std::vector<std::string>& prefix,
                                         size_t depth) const {
    std::vector<std::string> out;
    for (const std::string& e : elements_) {
      auto segs = segmentsOf(e);
      if (segs.size() != depth) continue;
      if (std::equal(prefix.begin(), prefix.end(), segs.begin(),
                     [](const std::string& a, const std::string& b) { return a == b; })) {
        out.push_back(e);
      }
    }
    return out;
  }

  // Fills in where a person finds each finding: the line and column of its
  // member or element in a JSON file (of the nearest one that stands in the
  // file), the sheet and cell in the workbook.
  // pointer in the spelling of the file's own keys, as far as the reader
  // told them (the classification's embedded document included).
  std::string resolve(const std::string& pointer) {
    if (seen_.contains(pointer)) return pointer;
    // Rebuilt when the reader has told more since (keys told in two cases
    // share one entry of told_, so its size is no measure).
    if (toldFrom_ != seen_.size()) {
      told_ = spellings();
      for (const auto& [p, order] : seen_) told_.add(p, order);
      toldFrom_ = seen_.size();
    }
    return told_.resolve(pointer);
  }

  // The member that holds the content of the entry at pointer, as the file
  // spells it, or the entry itself when it has none.
  std::string contentOf(const std::string& entry) const {
    auto it = contents_.find(entry);
    return it == contents_.end() ? entry : it->second;
  }

  void locate() {
    const std::string cellPrefix = display_ + "!" + sheet_ + "!";
    const std::string pointerPrefix = display_ + "#";
    std::optional<std::unordered_map<std::string, std::vector<textPosition>>> positions;
    spellings written;  // every member of the file, by its position
    for (pending& p : findings_) {
      Finding& f = p.finding;
      if (option_.member == &KnowledgeFiles::knowledgeFile && f.Location.starts_with(cellPrefix)) {
        f.Sheet = sheet_;
        f.Cell = f.Location.substr(cellPrefix.size());
        continue;
      }
      if (f.Line != 0 || !f.Location.starts_with(pointerPrefix)) continue;
      if (!positions) {
        auto doc = text::ReadFile(path_, kMaxFileBytes);
        positions.emplace();
        if (doc) *positions = valuePositions(*doc);
        for (const auto& [pointer, copies] : *positions) {
          const textPosition last = copies.back();
          written.add(pointer, last.line * 1'000'000 + last.column);
        }
      }
      std::string at = resolve(f.Location.substr(pointerPrefix.size()));
      if (!positions->contains(at)) at = written.resolve(at);
      f.Location = pointerPrefix + at;
      for (auto found = positions->find(at); !at.empty(); found = positions->find(at)) {
        if (found != positions->end()) {
          const auto& copies = found->second;
          const textPosition here = copies[std::min(p.occurrence, copies.size() - 1)];
          f.Line = static_cast<int64_t>(here.line);
          f.Column = static_cast<int64_t>(here.column);
          if (f.Kind == "duplicate-key" && at == f.Location.substr(pointerPrefix.size()) &&
              copies.size() > 1) {
            f.Problem += fmt::format("（生效的是第 {} 行的那一次）", copies.back().line);
          }
          break;
        }
        at.resize(at.rfind('/'));
      }
    }
  }

  size_t rowNumber(size_t row) const { return row < rowNumbers_.size() ? rowNumbers_[row] : 0; }
  size_t rows() const { return rowNumbers_.size(); }
  const std::string& symptomOf(size_t row) const { return rowSymptoms_[row]; }
  const std::string& skuOf(size_t row) const { return rowSKUs_[row]; }
  size_t symptomColumn() const { return symptomAt_; }
  // The names other than empty ones that the file holds under pointer, in
  // file order.
  std::vector<std::string> namesUnder(const std::string& pointer) const {
    std::vector<std::pair<size_t, std::string>> found;
    const std::string prefix = pointer + "/";
    for (auto it = names_.lower_bound(prefix); it != names_.end() && it->first.starts_with(prefix);
         ++it) {
      if (!it->second.empty()) found.emplace_back(orderOf(it->first), it->second);
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto& [order, name] : found) out.push_back(std::move(name));
    return out;
  }
  std::string productOf(size_t row) const {
    return row < rowProducts_.size() ? rowProducts_[row] : "";
  }
  std::string diseaseOf(size_t row) const {
    return row < rowDiseases_.size() ? rowDiseases_[row] : "";
  }
  size_t diseaseColumn() const { return diseaseAt_; }
  size_t skuColumn() const { return skuAt_; }
  const KnowledgeOption& option() const { return option_; }
  std::vector<pending>& findings() { return findings_; }

 private:
  bool isScriptMap() const {
    return option_.member == &KnowledgeFiles::askScriptFile ||
           option_.member == &KnowledgeFiles::smallAskScriptFile ||
           option_.member == &KnowledgeFiles::confirmScriptFile;
  }

  size_t mark(std::string_view pointer) {
    auto [it, fresh] = seen_.emplace(std::string(pointer), clock_);
    if (fresh) ++clock_;
    return it->second;
  }

  const KnowledgeOption& option_;
  std::string path_;
  std::string display_;
  size_t& clock_;
  std::unordered_map<std::string, size_t>& firstSeen_;
  std::unordered_map<std::string, place>& places_;
  std::unordered_map<std::string, size_t> seen_;              // pointer -> order of first sighting
  std::unordered_map<std::string, size_t> overriddenCopies_;  // pointer -> copies told so far
  std::map<std::string, std::string> names_;                  // pointer -> name
  std::vector<std::string> elements_;
  std::vector<pending> findings_;
  // Workbook.
  std::string sheet_ = "Sheet1";
  size_t symptomAt_ = 0, diseaseAt_ = 0, skuAt_ = 0;
  std::vector<size_t> rowNumbers_;
  std::vector<std::string> rowSymptoms_;
  std::vector<std::string> rowDiseases_;
  std::vector<std::string> rowSKUs_;
  std::vector<std::string> rowProducts_;
  std::vector<std::tuple<std::string, size_t, size_t>> duplicateColumns_;
  std::unordered_map<std::string, std::string> contents_;  // entry -> its content's member
  spellings told_;
  size_t toldFrom_ = SIZE_MAX;  // the size of seen_ told_ was built from
};

}  // namespace knowledge
