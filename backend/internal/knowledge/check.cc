#include "internal/knowledge/check.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "internal/knowledge/check_internal.h"
#include "internal/knowledge/check_recorder.h"
#include "internal/knowledge/json_document.h"
#include "internal/knowledge/observer.h"
#include "internal/knowledge/package_builder.h"
#include "internal/knowledge/placeholders.h"
#include "internal/knowledge/readers.h"
#include "internal/knowledge/stored_lengths.h"
#include "internal/knowledge/suggest.h"
#include "internal/text/text.h"

namespace knowledge {
namespace {

// A text the package would store past its column.
struct overflow {
  std::string location;
  std::string column;
  size_t length = 0;
  StoredColumn stored;
};

// A name that resolved to nothing, waiting for the package's names to
// suggest from.
struct unresolved {
  fileRecorder* file;
  size_t finding;  // index into the file's findings
  std::string dimKey;
};

class checker : public buildObserver {
 public:
  explicit checker(const KnowledgeFiles& files) {
    files_.reserve(kKnowledgeOptions.size());
    for (const KnowledgeOption& option : kKnowledgeOptions) {
      files_.push_back(std::make_unique<fileRecorder>(option, files.*option.member, clock_,
                                                      firstSeen_, places_));
    }
  }

  readObserver* reading(sourceFile file) override {
    asked_.push_back(file);
    return &recorder(file);
  }

  // Whether the builder read file (with its recorder) before it stopped.
  bool asked(sourceFile file) const {
    return std::find(asked_.begin(), asked_.end(), file) != asked_.end();
  }

  void unusedEntries(sourceFile file, const std::string& name, size_t count,
                     std::string_view dimKey) override {
    if (count == 0) return;
    // One finding at the key: one mistake, whatever it holds.
    fileRecorder& f = recorder(file);
    const std::string pointer = "/" + escapeSegment(name);
    Finding finding =
        f.make(name.empty() ? "empty-name" : unknownKind(dimKey), f.jsonLocation(pointer), name);
    finding.Problem = name.empty() ? fmt::format("名称为空，其下 {} 条话术不会被使用", count)
                                   : fmt::format("{}不是{}，其下 {} 条话术不会被使用",
                                                 brackets(name), dimensionLabel(dimKey), count);
    finding.Cost.Scripts = static_cast<int64_t>(count);
    addUnresolved(f, std::move(finding), f.orderOf(pointer), std::string(dimKey));
  }

  void unusedCombinations(const std::string& disease, size_t count) override {
    if (count == 0) return;
    // One finding at each key the disease stands under (one per symptom),
    // with the combinations it holds there.
    fileRecorder& f = recorder(&KnowledgeFiles::scriptFile);
    std::vector<std::pair<std::string, size_t>> keys;  // "/symptom/disease", combinations
    for (const std::string& e : combinationPointers(disease)) {
      const auto segs = segmentsOf(e);
      const std::string key = "/" + escapeSegment(segs[0]) + "/" + escapeSegment(segs[1]);
      if (keys.empty() || keys.back().first != key) keys.emplace_back(key, 0);
      ++keys.back().second;
    }
    for (const auto& [pointer, combinations] : keys) {
      Finding finding = f.make(disease.empty() ? "empty-name" : "unknown-disease",
                               f.jsonLocation(pointer), disease);
      finding.Problem =
          disease.empty() ? fmt::format("疾病名称为空，其下 {} 个推荐组合不会被使用", combinations)
                          : fmt::format("{}不是诊断分组中的疾病，其下 {} 个推荐组合不会被使用",
                                        brackets(disease), combinations);
      finding.Cost.Scripts = static_cast<int64_t>(combinations);
      addUnresolved(f, std::move(finding), f.orderOf(pointer), "disease");
    }
  }

  void smallCategoryUnlinked(const std::string& small, const std::string& big) override {
    fileRecorder& f = recorder(&KnowledgeFiles::smallCategoryFile);
    const std::string pointer = "/" + escapeSegment(small);
    Finding finding = f.make("empty-name", f.jsonLocation(pointer), small);
    finding.Problem =
        small.empty()
            ? fmt::format("小类名称为空，它到大类{}的联动不会生成", brackets(big))
            : fmt::format("小类{}对应的大类为空，不会生成小类到大类的联动", brackets(small));
    finding.Cost.Linkages = 1;
    f.add(std::move(finding), f.orderOf(pointer));
  }

  void loneSymptom(const std::string& small, const std::string& big) override {
    fileRecorder& f = recorder(&KnowledgeFiles::smallCategoryFile);
    const std::string pointer = "/" + escapeSegment(small);
    Finding finding = f.make("lone-symptom", f.jsonLocation(pointer), big);
    finding.Problem =
        fmt::format("大类{}只在小类对应表中出现：小类{}联动到一个单独生成的大类，而不是已有的大类",
                    brackets(big), brackets(small));
    finding.Cost.Linkages = 1;
    addUnresolved(f, std::move(finding), f.orderOf(pointer), "symptom");
  }

  void diagnosisGroupUnlinked(size_t group, size_t subs) override {
    fileRecorder& f = recorder(&KnowledgeFiles::classificationFile);
    const std::string pointer = f.resolve(fmt::format("/consultPayload/diagnosis/{}", group));
    Finding finding = f.make("empty-name", f.jsonLocation(pointer), "");
    std::string diseases;
    for (const std::string& d : f.namesUnder(pointer)) diseases += brackets(d);
    finding.Problem = fmt::format("诊断分组的大类为空，其下 {} 个疾病{}不会生成症状到疾病的联动",
                                  subs, diseases.empty() ? "" : "（" + diseases + "）");
    finding.Cost.Linkages = static_cast<int64_t>(subs);
    f.add(std::move(finding), f.orderOf(pointer));
  }

  void diagnosisSubUnlinked(size_t group, size_t sub) override {
    fileRecorder& f = recorder(&KnowledgeFiles::classificationFile);
    const std::string pointer =
        f.resolve(fmt::format("/consultPayload/diagnosis/{}/subs/{}", group, sub));
    Finding finding = f.make("empty-name", f.jsonLocation(pointer), "");
    finding.Problem = "诊断分组中的疾病名称为空，不会生成联动";
    finding.Cost.Linkages = 1;
    f.add(std::move(finding), f.orderOf(pointer));
  }

  void rowWithoutSKU(size_t row, bool diseaseKnown) override {
    fileRecorder& f = recorder(&KnowledgeFiles::knowledgeFile);
    // A plan without a product (a visit to the clinic) has nothing to match.
    if (f.productOf(row).empty()) return;
    const size_t number = f.rowNumber(row);
    Finding finding =
        f.make("missing-sku", f.cellLocation(number, f.skuColumn()), f.productOf(row));
    finding.Problem = fmt::format("第 {} 行的商品{}没有 SKU_CODE，不会生成适配规则", number,
                                  brackets(f.productOf(row)));
    finding.Cost.Adapters = diseaseKnown ? 2 : 1;
    f.add(std::move(finding), number * 1000 + f.skuColumn());
  }

  void rowDiseaseUnknown(size_t row) override {
    fileRecorder& f = recorder(&KnowledgeFiles::knowledgeFile);
    const size_t number = f.rowNumber(row);
    if (wideSeparatorCell(f, number, f.diseaseColumn(), f.diseaseOf(row),
                          FindingCost{0, 1, 0, 0})) {
      return;
    }
    Finding finding =
        f.make("unknown-disease", f.cellLocation(number, f.diseaseColumn()), f.diseaseOf(row));
    finding.Problem = fmt::format("疾病{}不在诊断分组中，这一行的商品不会生成疾病适配规则",
                                  brackets(finding.Name));
    finding.Cost.Adapters = 1;
    addUnresolved(f, std::move(finding), number * 1000 + f.diseaseColumn(), "disease");
  }

  void productWithoutSKU(const std::string& disease, size_t combination, size_t product) override {
    fileRecorder& f = recorder(&KnowledgeFiles::scriptFile);
    const auto combinations = combinationPointers(disease);
    std::string pointer = combination < combinations.size() ? combinations[combination] : "";
    auto products = f.elementsUnder(segmentsOf(pointer), segmentsOf(pointer).size() + 2);
    if (product < products.size()) pointer = products[product];
    Finding finding = f.make("missing-sku", f.jsonLocation(pointer), "");
    finding.Problem =
        fmt::format("商品没有 sku_code，不会出现在疾病{}的推荐组合中", brackets(disease));
    finding.Cost.Products = 1;
    f.add(std::move(finding), f.orderOf(pointer));
  }

  void scriptMade(const scriptkit::ScriptInput& s, const scriptOrigin& from) override {
    const StoredColumn& kName = ScriptNameColumn();
    const StoredColumn& kContent = ScriptContentColumn();
    if (from.file == nullptr) {
      // A text around a name alone: at the place the files first name it.
      auto it = places_.find(std::string(from.key));
      if (it == places_.end()) return;
      const place& p = it->second;
      measure(kName, s.Name, *p.file, p.location, p.order, std::string(from.key),
              {"由这个名称生成的话术名称", ""});
      measure(kContent, s.Content, *p.file, p.location, p.order, std::string(from.key),
              {"由这个名称生成的话术内容", ""});
      return;
    }
    fileRecorder& f = recorder(from.file);
    const std::string entry = entryPointer(f, from);
    const bool combination = from.file == &KnowledgeFiles::scriptFile;
    const std::string title = entry + (combination ? "/name" : "/title");
    const std::string content = entry + (combination ? "/script" : "/template");
    // The stored name is the entry's title after its symptom or disease.
    const std::string_view before =
        from.file == &KnowledgeFiles::preGuideFile ? std::string_view("引导话术") : from.key;
    measure(kName, s.Name, f, f.jsonLocation(title), f.orderOf(title), s.Name,
            {combination ? "组合名称" : "标题", before});
    measure(kContent, s.Content, f, f.jsonLocation(content), f.orderOf(content), "",
            {"话术内容", ""});
    if (text::TrimSpace(s.Content).empty()) emptyScript(f, entry);
  }

  // Fills in suggestions from the package's names, then returns the findings
  // grouped by file in option order, each file in file order.
  std::vector<Finding> finish(const scriptkit::PackageInput* package) {
    if (package != nullptr) {
      workbookNames(*package);
      measureValues(*package);
      for (const unresolved& u : unresolved_) {
        Finding& f = u.file->findings()[u.finding].finding;
        if (f.Name.empty()) continue;
        const std::vector<std::string>& names = candidates(*package, u.dimKey);
        if (auto best = Suggest(f.Name, names)) f.Suggestion = names[*best];
      }
    } else {
      // A cell is one name whatever the package: said now, what it costs
      // once the package builds.
      fileRecorder& book = recorder(&KnowledgeFiles::knowledgeFile);
      for (size_t row = 0; row < book.rows(); ++row) {
        const size_t number = book.rowNumber(row);
        wideSeparatorCell(book, number, book.symptomColumn(), book.symptomOf(row), FindingCost{});
        wideSeparatorCell(book, number, book.diseaseColumn(), book.diseaseOf(row), FindingCost{});
      }
    }
    std::vector<Finding> out;
    for (auto& file : files_) {
      file->locate();
      auto& found = file->findings();
      std::stable_sort(found.begin(), found.end(),
                       [](const pending& a, const pending& b) { return a.order < b.order; });
      for (auto& p : found) out.push_back(std::move(p.finding));
    }
    return out;
  }

  // The texts found too long for their columns, in the order met.
  const std::vector<overflow>& overflows() const { return overflows_; }

  fileRecorder& recorder(sourceFile file) {
    for (auto& f : files_) {
      if (f->option().member == file) return *f;
    }
    return *files_.front();  // every file has its recorder
  }

 private:
  static std::string unknownKind(std::string_view dimKey) {
    if (dimKey == "symptom") return "unknown-symptom";
    if (dimKey == "symptom_sub") return "unknown-small-category";
    return "unknown-disease";
  }
  static std::string dimensionLabel(std::string_view dimKey) {
    if (dimKey == "symptom") return "大类症状";
    if (dimKey == "symptom_sub") return "症状小类";
    return "诊断分组中的疾病";
  }

  // A name cell holding a full-width separator, reported with its ASCII
  // form; false when it holds none.
  bool wideSeparatorCell(fileRecorder& f, size_t number, size_t column, const std::string& name,
                         FindingCost cost) {
    auto ascii = inASCII(name, kWideSeparators);
    if (!ascii) return false;
    const std::string location = f.cellLocation(number, column);
    if (!wideCells_.insert(location).second) return true;
    Finding finding = f.make("full-width-separator", location, name);
    finding.Problem = fmt::format(
        "{}中有全角标点「，」或「；」，整格被当作一个名称，而不是分开的几个", brackets(name));
    finding.Suggestion = std::move(*ascii);
    finding.Cost = cost;
    f.add(std::move(finding), number * 1000 + column);
    return true;
  }

  // The workbook's symptom and disease cells: full-width separators, and
  // symptoms that no other file names (a typo makes a symptom of its own,
  // which takes the row's product from the symptom meant).
  void workbookNames(const scriptkit::PackageInput& package) {
    fileRecorder& f = recorder(&KnowledgeFiles::knowledgeFile);
    std::vector<std::string> known;
    for (const std::string& name : candidates(package, "symptom")) {
      auto it = places_.find(name);
      if (it != places_.end() && it->second.file != &f) known.push_back(name);
    }
    for (size_t row = 0; row < f.rows(); ++row) {
      const size_t number = f.rowNumber(row);
      const std::string& symptom = f.symptomOf(row);
      auto it = places_.find(symptom);
      const bool lone = it != places_.end() && it->second.file == &f;
      FindingCost cost;
      cost.Adapters = lone && !text::TrimSpace(f.skuOf(row)).empty() ? 1 : 0;
      if (!wideSeparatorCell(f, number, f.symptomColumn(), symptom, cost) && lone) {
        Finding finding =
            f.make("lone-symptom", f.cellLocation(number, f.symptomColumn()), symptom);
        finding.Problem = fmt::format(
            "症状{}只在知识表中出现：会单独生成一个大类症状，这一行的商品不会适配到已有的症状",
            brackets(symptom));
        if (auto best = Suggest(symptom, known)) finding.Suggestion = known[*best];
        finding.Cost = cost;
        f.add(std::move(finding), number * 1000 + f.symptomColumn());
      }
      wideSeparatorCell(f, number, f.diseaseColumn(), f.diseaseOf(row), FindingCost{});
    }
  }

  // The names and match values the package stores, against their columns.
  void measureValues(const scriptkit::PackageInput& package) {
    const StoredColumn& kValueName = ValueNameColumn();
    const StoredColumn& kMatchValue = MatchValueColumn();
    for (const auto& d : package.Dimensions) {
      for (const auto& v : d.Values) {
        auto it = places_.find(v.Name);
        if (it == places_.end()) continue;
        measure(kValueName, v.Name, *it->second.file, it->second.location, it->second.order, v.Name,
                {"名称", ""});
      }
    }
    fileRecorder& book = recorder(&KnowledgeFiles::knowledgeFile);
    std::unordered_map<std::string_view, size_t> skuRows;
    for (size_t row = 0; row < book.rows(); ++row) skuRows.emplace(book.skuOf(row), row);
    for (const auto& a : package.Adapters) {
      if (auto it = places_.find(a.MatchValue); it != places_.end()) {
        measure(kMatchValue, a.MatchValue, *it->second.file, it->second.location, it->second.order,
                a.MatchValue, {"名称", ""});
      } else if (auto row = skuRows.find(a.MatchValue); row != skuRows.end()) {
        const size_t number = book.rowNumber(row->second);
        measure(kMatchValue, a.MatchValue, book, book.cellLocation(number, book.skuColumn()),
                number * 1000 + book.skuColumn(), a.MatchValue, {"SKU_CODE", ""});
      }
    }
  }

  // What a measured text is to the staff: "标题", and the name the package
  // puts before it ("咳嗽"), if any.
  struct measuredText {
    std::string_view subject;
    std::string_view joined;
  };

  // Reports value, stored in column, when the column cannot hold it; each
  // place once per column. The staff read lengths in characters, without
  // the table's words.
  void measure(const StoredColumn& column, std::string_view value, fileRecorder& f,
               const std::string& location, size_t order, std::string name, measuredText what) {
    const size_t length = StoredLength(column, value);
    if (length <= column.Limit || !measured_.insert(location + "\n" + column.Label).second) return;
    Finding finding = f.make("too-long", location, std::move(name));
    if (column.Bytes) {
      finding.Problem = fmt::format(
          "{}最多 {} 字节（一个汉字占 3 字节），现在 {} 字节（{} "
          "个字）：部署时话术包无法保存，请缩短",
          what.subject, column.Limit, length, Characters(value));
    } else if (what.joined.empty()) {
      finding.Problem = fmt::format("{}最多 {} 个字，现在 {} 个字：部署时话术包无法保存，请缩短",
                                    what.subject, column.Limit, length);
    } else {
      const size_t room = column.Limit - std::min(column.Limit, Characters(what.joined));
      finding.Problem = fmt::format(
          "{}连同前面的{}最多 {} 个字，现在 {} 个字：部署时话术包无法保存，请把{}缩短到 {} "
          "个字以内",
          what.subject, brackets(what.joined), column.Limit, length, what.subject, room);
    }
    f.add(std::move(finding), order);
    overflows_.push_back(overflow{location, column.Label, length, column});
  }

  // A script made with empty content. A misspelt content key explains it:
  // that finding says what it costs.
  void emptyScript(fileRecorder& f, const std::string& entry) {
    const std::string under = f.jsonLocation(entry) + "/";
    for (pending& p : f.findings()) {
      Finding& g = p.finding;
      if (g.Kind == "misspelt-key" && g.Location.starts_with(under) &&
          (g.Suggestion == "template" || g.Suggestion == "script")) {
        g.Problem += "，这条话术的内容因此为空，顾客会收到一条空消息";
        return;
      }
    }
    // At the content's key, where the text is missing.
    const std::string content = f.contentOf(entry);
    Finding finding = f.make("empty-script", f.jsonLocation(content), "");
    finding.Problem = "话术内容为空，顾客会收到一条空消息：请填写这条话术的内容";
    f.add(std::move(finding), f.orderOf(content));
  }

  // The JSON pointer of the entry or combination a script was made of.
  std::string entryPointer(fileRecorder& f, const scriptOrigin& from) {
    std::vector<std::string> none;
    const std::vector<std::string>* list = &none;
    if (from.file == &KnowledgeFiles::scriptFile) {
      list = &combinationPointers(std::string(from.key));
    } else if (from.file == &KnowledgeFiles::preGuideFile) {
      if (!guidePointers_) {
        // The list under the last spelling of its key is the one read.
        guidePointers_.emplace();
        const auto all = f.elementsUnder({}, 2);
        const std::string key = all.empty() ? "" : segmentsOf(all.back()).front();
        for (const std::string& e : all) {
          if (segmentsOf(e).front() == key) guidePointers_->push_back(e);
        }
      }
      list = &*guidePointers_;
    } else {
      return "/" + escapeSegment(from.key) + "/" + std::to_string(from.entry);
    }
    return from.entry < list->size() ? (*list)[from.entry] : "";
  }

  void addUnresolved(fileRecorder& f, Finding finding, size_t order, std::string dimKey) {
    f.add(std::move(finding), order);
    unresolved_.push_back(unresolved{&f, f.findings().size() - 1, std::move(dimKey)});
  }

  // The combinations of disease in the script knowledge file, in the order
  // the builder collects them: symptoms in file order, then each group's
  // list. Sorted out once: every combination script asks.
  const std::vector<std::string>& combinationPointers(const std::string& disease) {
    if (!combinations_) {
      combinations_.emplace();
      // Of a list whose key stands in several spellings, the last is read.
      std::map<std::pair<std::string, std::string>, std::string> listKey;
      const auto all = recorder(&KnowledgeFiles::scriptFile).elementsUnder({}, 4);
      for (const std::string& e : all) {
        const auto segs = segmentsOf(e);
        listKey[{segs[0], segs[1]}] = segs[2];
      }
      for (const std::string& e : all) {
        const auto segs = segmentsOf(e);
        if (listKey[{segs[0], segs[1]}] == segs[2]) (*combinations_)[segs[1]].push_back(e);
      }
    }
    static const std::vector<std::string> kNone;
    auto it = combinations_->find(disease);
    return it == combinations_->end() ? kNone : it->second;
  }

  // The names of a dimension, in the order the files first name them.
  const std::vector<std::string>& candidates(const scriptkit::PackageInput& package,
                                             const std::string& dimKey) {
    auto cached = candidates_.find(dimKey);
    if (cached != candidates_.end()) return cached->second;
    std::vector<std::string> names;
    for (const auto& d : package.Dimensions) {
      if (d.DimKey != dimKey) continue;
      for (const auto& v : d.Values) names.push_back(v.Name);
    }
    auto firstSeen = [&](const std::string& n) {
      auto it = firstSeen_.find(n);
      return it == firstSeen_.end() ? SIZE_MAX : it->second;
    };
    std::stable_sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
      return firstSeen(a) < firstSeen(b);
    });
    return candidates_[dimKey] = std::move(names);
  }

  size_t clock_ = 0;
  std::unordered_map<std::string, size_t> firstSeen_;
  std::unordered_map<std::string, place> places_;  // name -> where the files first name it
  std::set<std::string> wideCells_;                // cells reported for a full-width separator
  std::unordered_set<std::string> measured_;       // location and column reported too long
  std::optional<std::unordered_map<std::string, std::vector<std::string>>> combinations_;
  std::optional<std::vector<std::string>> guidePointers_;
  std::vector<overflow> overflows_;
  std::vector<std::unique_ptr<fileRecorder>> files_;
  std::vector<unresolved> unresolved_;
  std::map<std::string, std::vector<std::string>> candidates_;
  std::vector<sourceFile> asked_;  // the files the builder read, in its order
};

// Reads one file with its reader, telling seen (when given) what it reads;
// the reader's error, if any.
std::optional<errors::Error> readOnItsOwn(const KnowledgeOption& option, const std::string& path,
                                          readObserver* seen) {
  std::optional<errors::Error> failed;
  auto keep = [&](const auto& result) {
    if (!result) failed = result.error();
  };
  const auto member = option.member;
  if (member == &KnowledgeFiles::classificationFile) {
    keep(readClassification(path, seen));
  } else if (member == &KnowledgeFiles::smallCategoryFile) {
    keep(readStringMap(path, seen));
  } else if (member == &KnowledgeFiles::preGuideFile) {
    keep(readPreGuide(path, seen));
  } else if (member == &KnowledgeFiles::scriptFile) {
    keep(readCombinations(path, seen));
  } else if (member == &KnowledgeFiles::knowledgeFile) {
    keep(readPetKnowledge(path, seen));
  } else {
    keep(readPetScriptMap(path, seen));
  }
  return failed;
}

void outline(const scriptkit::PackageInput& p, CheckResult& r) {
  std::unordered_map<std::string, std::string> symptoms, diseases;
  for (const auto& d : p.Dimensions) {
    for (const auto& v : d.Values) {
      if (d.DimKey == "symptom") {
        symptoms[v.ValueKey] = v.Name;
        r.Symptoms.push_back(v.Name);
      }
      if (d.DimKey == "disease") {
        diseases[v.ValueKey] = v.Name;
        r.Diseases.push_back(v.Name);
      }
    }
  }
  for (const auto& st : p.Stages) {
    StageOverview s{st.StageKey, st.Name, {}};
    for (const auto& script : st.Scripts) {
      auto it = std::find_if(s.Scripts.begin(), s.Scripts.end(),
                             [&](const ScriptCount& c) { return c.Type == script.ScriptType; });
      if (it == s.Scripts.end()) {
        s.Scripts.push_back(ScriptCount{script.ScriptType, 1});
      } else {
        ++it->Count;
      }
      ++r.Scripts;
    }
    r.Stages.push_back(std::move(s));
  }
  for (const auto& l : p.Linkages) {
    auto from = symptoms.find(l.FromDimensionValueKey);
    auto to = diseases.find(l.ToDimensionValueKey);
    if (from != symptoms.end() && to != diseases.end()) {
      r.Links.push_back(LinkOverview{from->second, to->second, l.Contribution});
    }
  }
  r.Adapters = static_cast<int64_t>(p.Adapters.size());
  r.Linkages = static_cast<int64_t>(p.Linkages.size());
}

}  // namespace

CheckResult Check(const KnowledgeFiles& files) {
  CheckResult result;
  checker seen(files);
  auto package = buildScriptPackage(files, &seen);
  if (package) {
    result.Findings = seen.finish(&*package);
    outline(*package, result);
    return result;
  }
  result.Error = package.error().Text();
  // The builder stops at the first file it cannot read. Every file is read
  // on its own as well, so that each broken file is reported, and the files
  // the builder never reached with their recorders, so that their own
  // findings (keys, placeholders, cells) come in this round, not the next.
  std::vector<Finding> broken;
  for (const KnowledgeOption& option : kKnowledgeOptions) {
    const std::string& path = files.*option.member;
    readObserver* observer = seen.asked(option.member) ? nullptr : &seen.recorder(option.member);
    if (auto failed = readOnItsOwn(option, path, observer)) {
      broken.push_back(readFailure(option, path, baseName(path), failed->Text()));
    }
  }
  result.Findings = seen.finish(nullptr);
  if (broken.empty()) {
    Finding f;
    f.Kind = "invalid-package";
    // Every file reads, but the package they make fails its validation.
    f.Problem = "话术包无法生成：生成的话术包没有通过校验，请按下面的报错改正相应的条目";
    f.Detail = *result.Error;
    broken.push_back(std::move(f));
  }
  // A broken file's finding goes first in its group, the groups in option
  // order.
  auto rank = [](const std::string& option) {
    for (size_t i = 0; i < kKnowledgeOptions.size(); ++i) {
      if (kKnowledgeOptions[i].name == option) return i;
    }
    return kKnowledgeOptions.size();
  };
  for (Finding& f : broken) {
    auto at = std::find_if(result.Findings.begin(), result.Findings.end(),
                           [&](const Finding& g) { return rank(g.Option) >= rank(f.Option); });
    result.Findings.insert(at, std::move(f));
  }
  return result;
}

errors::Result<scriptkit::PackageInput> BuildWithinStoredLengths(const KnowledgeFiles& files) {
  checker seen(files);
  auto package = buildScriptPackage(files, &seen);
  if (!package) return package;
  seen.finish(&*package);
  const std::vector<overflow>& found = seen.overflows();
  if (found.empty()) return package;
  const overflow& first = found.front();
  std::string message = fmt::format(
      "{}: the package would store {} {} in {}, which holds at most {}", first.location,
      first.length, first.stored.Bytes ? "bytes" : "characters", first.column, first.stored.Limit);
  if (found.size() > 1) {
    message += fmt::format(" (and {} more {} too long; pet-knowledge check lists them all)",
                           found.size() - 1, found.size() == 2 ? "text" : "texts");
  }
  return errors::Error::New(message);
}

}  // namespace knowledge
