#include "internal/knowledge/package_builder.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <map>
#include <set>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/knowledge/observer.h"
#include "internal/knowledge/package_builder_internal.h"
#include "internal/knowledge/readers.h"
#include "internal/knowledge/scenario_fields.h"
#include "internal/scriptkit/validator.h"
#include "internal/text/text.h"

namespace knowledge {
namespace {

using scriptkit::AdapterInput;
using scriptkit::DimensionInput;
using scriptkit::LinkageInput;
using scriptkit::OptionInput;
using scriptkit::PackageInput;
using scriptkit::ProductInput;
using scriptkit::ScriptInput;
using scriptkit::StageInput;
using scriptkit::ValueInput;

constexpr char kPackageName[] = "宠物问诊问药话术包";

constexpr char kSymptomDim[] = "symptom";
constexpr char kSubDim[] = "symptom_sub";
constexpr char kDiseaseDim[] = "disease";

constexpr char kContributesTo[] = "contributes_to";

// A field as an adapter's source names it: "input.input_symptom_tags".
std::string sourceField(std::string_view ns, std::string_view key) {
  return std::string(ns) + "." + std::string(key);
}

// A disease confirm entry with exactly this title is a precaution note for
// the recommend stage rather than an explanation for the diagnosis stage.
constexpr char kNoteTitle[] = "注意事项";

// The knowledge files' own name for the bought products, and the input
// field that holds the ordered products' names.
constexpr std::string_view kPurchasedProducts = "{{purchased_products}}";
constexpr std::string_view kProductNames = "{{input.product_names}}";

// Scripts tied to a value are shown from 5 and confirmed from 3; the fixed
// texts (greeting, guides, fallbacks) have no thresholds.
constexpr int64_t kShow = 5;
constexpr int64_t kConfirm = 3;

// Everything the eight files hold, read before anything is built.
struct sources {
  petClassification classification;
  std::map<std::string, std::string> smallCategories;  // small -> big
  std::map<std::string, std::vector<petScriptEntry>> askScripts;
  std::map<std::string, std::vector<petScriptEntry>> smallAskScripts;
  std::map<std::string, std::vector<petScriptEntry>> confirmScripts;
  std::vector<petScriptEntry> preGuide;
  petCombinations combinations;
  std::vector<petKnowledgeRow> rows;
};

// One reader in reading order: the file it reads and where its result goes.
struct sourceReader {
  std::string KnowledgeFiles::*file;
  errors::Result<> (*read)(const fileSource& from, sources& into, readObserver* seen);
};

// Adapts a reader to the table: reads the file and moves the result into
// its member of sources, or returns the reader's error unchanged.
template <auto member, auto reader>
errors::Result<> readInto(const fileSource& from, sources& into, readObserver* seen) {
  auto got = reader(from, seen);
  if (!got) return got.error();
  into.*member = std::move(*got);
  return {};
}

// The order in which the files are read, which decides whose error a run
// with several broken files reports.
constexpr std::array<sourceReader, 8> kReadOrder{{
    {&KnowledgeFiles::classificationFile, readInto<&sources::classification, readClassification>},
    {&KnowledgeFiles::smallCategoryFile, readInto<&sources::smallCategories, readStringMap>},
    {&KnowledgeFiles::askScriptFile, readInto<&sources::askScripts, readPetScriptMap>},
    {&KnowledgeFiles::smallAskScriptFile, readInto<&sources::smallAskScripts, readPetScriptMap>},
    {&KnowledgeFiles::confirmScriptFile, readInto<&sources::confirmScripts, readPetScriptMap>},
    {&KnowledgeFiles::preGuideFile, readInto<&sources::preGuide, readPreGuide>},
    {&KnowledgeFiles::scriptFile, readInto<&sources::combinations, readCombinations>},
    {&KnowledgeFiles::knowledgeFile, readInto<&sources::rows, readPetKnowledge>},
}};

// Every option's file is read exactly once.
constexpr bool readsEveryFileOnce() {
  for (const KnowledgeOption& option : kKnowledgeOptions) {
    int reads = 0;
    for (const sourceReader& r : kReadOrder) reads += r.file == option.member ? 1 : 0;
    if (reads != 1) return false;
  }
  return true;
}
static_assert(readsEveryFileOnce(), "every knowledge file must be read exactly once");

// The position of a file's option in kKnowledgeOptions.
constexpr size_t optionIndex(std::string KnowledgeFiles::*file) {
  for (size_t i = 0; i < kKnowledgeOptions.size(); ++i)
    if (kKnowledgeOptions[i].member == file) return i;
  return kKnowledgeOptions.size();
}

// Reads the files, or with contents given their bytes read before.
errors::Result<sources> readSources(const KnowledgeFiles& files, const KnowledgeContents* contents,
                                    buildObserver* seen) {
  sources s;
  for (const sourceReader& r : kReadOrder) {
    const std::string& path = files.*r.file;
    const fileSource from = contents == nullptr
                                ? fileSource(path)
                                : fileSource(path, contents->Bytes[optionIndex(r.file)]);
    auto done = r.read(from, s, seen == nullptr ? nullptr : seen->reading(r.file));
    if (!done) return done.error();
  }
  return s;
}

// The entries listed under exactly name, or none.
const std::vector<petScriptEntry>& entriesOf(
    const std::map<std::string, std::vector<petScriptEntry>>& scripts, const std::string& name) {
  static const std::vector<petScriptEntry> kNone;
  auto it = scripts.find(name);
  return it == scripts.end() ? kNone : it->second;
}

// How many entries a map holds under all its names together.
template <class Map>
size_t entryCount(const Map& entries) {
  size_t n = 0;
  for (const auto& [name, list] : entries) n += list.size();
  return n;
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

bool isBlank(std::string_view s) { return text::TrimSpace(s).empty(); }

// Name sets sort byte-wise, which for UTF-8 is code point order.
void addName(std::set<std::string>& names, const std::string& name) {
  if (!name.empty()) names.insert(name);
}

class builder {
 public:
  // Without an observer the builder lets go of the workbook's rows once it
  // no longer needs them.
  builder(sources& src, buildObserver* seen)
      : src_(src),
        seen_(seen),
        symptoms_(kSymptomDim, bigNames(src), keys_),
        subs_(kSubDim, subNames(src), keys_),
        diseases_(kDiseaseDim, diseaseNames(src), keys_) {}

  PackageInput build() {
    PackageInput p;
    p.Name = kPackageName;
    p.StartStageKey = "opening";
    p.Dimensions.push_back(symptoms_.input("症状", 1));
    p.Dimensions.push_back(subs_.input("症状小类", 2));
    p.Dimensions.push_back(diseases_.input("疾病分型", 3));
    p.Linkages = linkages();
    p.Adapters = adapters();
    // Past the adapters only an observer looks at the rows: without one
    // they go now, and the scripts below take their room rather than more.
    if (seen_ == nullptr) std::vector<petKnowledgeRow>().swap(src_.rows);
    p.Stages.push_back(openingStage());
    p.Stages.push_back(symptomStage());
    p.Stages.push_back(diagnosisStage());
    p.Stages.push_back(recommendStage());
    return p;
  }

 private:
  static std::set<std::string> bigNames(const sources& src) {
    std::set<std::string> names;
    for (const auto& [small, big] : src.smallCategories) addName(names, big);
    for (const auto& group : src.classification.Diagnosis) {
      addName(names, group.Type);
    }
    for (const auto& symptom : src.combinations.Symptoms) {
      addName(names, symptom);
    }
    // Rows repeat a few names many times: a hash lookup lets each through
    // once, cheaper than a walk down the ordered set per row.
    std::unordered_set<std::string_view> seen;
    for (const auto& row : src.rows) {
      if (seen.insert(row.Symptom).second) addName(names, row.Symptom);
    }
    return names;
  }

  static std::set<std::string> subNames(const sources& src) {
    std::set<std::string> names;
    for (const auto& [small, big] : src.smallCategories) addName(names, small);
    for (const auto& group : src.classification.Symptoms) {
      for (const auto& sub : group.Subs) addName(names, sub);
    }
    return names;
  }

  // Only the classification's diagnosis groups declare diseases; the other
  // files' diseases are merely looked up.
  static std::set<std::string> diseaseNames(const sources& src) {
    std::set<std::string> names;
    for (const auto& group : src.classification.Diagnosis) {
      for (const auto& sub : group.Subs) addName(names, sub.SubType);
    }
    return names;
  }

  std::vector<LinkageInput> linkages() const {
    std::vector<LinkageInput> out;
    auto add = [&out](const std::string& from, const std::string& to, int64_t contribution) {
      out.push_back(
          LinkageInput{from, to, kContributesTo, contribution, static_cast<int64_t>(out.size())});
    };
    // The map is ordered by small category, so runs number alike.
    for (const auto& [small, big] : src_.smallCategories) {
      const std::string* from = subs_.keyOf(small);
      const std::string* to = symptoms_.keyOf(big);
      if (from != nullptr && to != nullptr) {
        add(*from, *to, 8);
      } else if (seen_ != nullptr) {
        seen_->smallCategoryUnlinked(small, big);
      }
    }
    const auto& groups = src_.classification.Diagnosis;
    for (size_t g = 0; g < groups.size(); ++g) {
      const std::string* from = symptoms_.keyOf(groups[g].Type);
      if (from == nullptr) {
        if (seen_ != nullptr) seen_->diagnosisGroupUnlinked(g, groups[g].Subs.size());
        continue;
      }
      for (size_t i = 0; i < groups[g].Subs.size(); ++i) {
        const std::string* to = diseases_.keyOf(groups[g].Subs[i].SubType);
        if (to != nullptr) {
          add(*from, *to, 5);
        } else if (seen_ != nullptr) {
          seen_->diagnosisSubUnlinked(g, i);
        }
      }
    }
    return out;
  }

  std::vector<AdapterInput> adapters() const {
    std::vector<AdapterInput> out;
    // At most one per value and two per row: reserved at once, a list of
    // hundreds of thousands is neither copied nor left half empty.
    out.reserve(symptoms_.names().size() + subs_.names().size() + 2 * src_.rows.size());
    // Each record is filled in its own slot: one built apart and moved in
    // costs three moves of texts more, hundreds of thousands of times.
    auto add = [&out](const std::string& source, const std::string& match,
                      const std::string& target, int64_t weight) {
      AdapterInput& a = out.emplace_back();
      a.SourceField = source;
      a.MatchValue = match;
      a.TargetDimensionValueKey = target;
      a.Weight = weight;
      a.SortOrder = static_cast<int64_t>(out.size() - 1);
    };
    const std::string symptomTags = sourceField(fields::kInputNamespace, fields::kInputSymptomTags);
    const std::string matchedSKUs = sourceField(fields::kDerivedNamespace, fields::kMatchedSKUs);
    for (size_t i = 0; i < symptoms_.names().size(); ++i) {
      add(symptomTags, symptoms_.names()[i], symptoms_.keyAt(i), 8);
    }
    for (size_t i = 0; i < subs_.names().size(); ++i) {
      add(symptomTags, subs_.names()[i], subs_.keyAt(i), 8);
    }
    // One pair per row: a SKU on several rows adds its adapters each time.
    for (size_t r = 0; r < src_.rows.size(); ++r) {
      const petKnowledgeRow& row = src_.rows[r];
      if (isBlank(row.SKUCode)) {
        if (seen_ != nullptr) seen_->rowWithoutSKU(r, diseases_.keyOf(row.Disease) != nullptr);
        continue;
      }
      if (const std::string* key = symptoms_.keyOf(row.Symptom)) {
        add(matchedSKUs, row.SKUCode, *key, 3);
      }
      if (const std::string* key = diseases_.keyOf(row.Disease)) {
        add(matchedSKUs, row.SKUCode, *key, 3);
      } else if (seen_ != nullptr) {
        seen_->rowDiseaseUnknown(r);
      }
    }
    return out;
  }

  static ScriptInput script(std::string key, std::string name, std::string type,
                            std::string content, std::string valueKey, int64_t sortOrder) {
    ScriptInput s;
    s.ScriptKey = std::move(key);
    s.Name = std::move(name);
    s.ScriptType = std::move(type);
    s.Content = std::move(content);
    s.DimensionValueKey = std::move(valueKey);
    if (!s.DimensionValueKey.empty()) {
      s.ShowThreshold = kShow;
      s.ConfirmThreshold = kConfirm;
    }
    s.SortOrder = sortOrder;
    return s;
  }

  // Tells the observer, if any, where a script just made comes from.
  void made(const ScriptInput& s, sourceFile file, std::string_view key, size_t entry) const {
    if (seen_ != nullptr) seen_->scriptMade(s, scriptOrigin{file, key, entry});
  }

  // A confirming script's yes and no options on its own value.
  static void addYesNo(ScriptInput& s, std::string yesLabel, int64_t yesValue,
                       std::string noLabel) {
    s.Options = {
        OptionInput{"yes", std::move(yesLabel), s.DimensionValueKey, "set", yesValue, 1},
        OptionInput{"no", std::move(noLabel), s.DimensionValueKey, "zero", 0, 2},
    };
  }

  StageInput openingStage() {
    StageInput st{"opening", "开场", "确认顾客与宠物信息，并补充宠物档案", kSymptomDim, 1, {}};
    st.Scripts.push_back(script("opening_greeting", "开场话术", "template",
                                "您好{{input.customer_name}}，我是宠物健康顾问。想先了解一下"
                                "{{input.pet_name}}目前的健康状况，帮您判断合适的护理方向。",
                                "", 10));
    return st;
  }

  StageInput symptomStage() {
    StageInput st{"symptom", "症状确认", "确认宠物当前的主要症状", kSymptomDim, 2, {}};
    // At most: room taken at once rather than by doubling.
    st.Scripts.reserve(src_.preGuide.size() + symptoms_.names().size() +
                       entryCount(src_.askScripts) + entryCount(src_.smallAskScripts));
    for (size_t i = 0; i < src_.preGuide.size(); ++i) {
      const petScriptEntry& e = src_.preGuide[i];
      st.Scripts.push_back(script(keys_.key("symptom_guide"), "引导话术" + e.Title, "fallback",
                                  e.Template, "", 100 + static_cast<int64_t>(i)));
      made(st.Scripts.back(), &KnowledgeFiles::preGuideFile, "", i);
    }
    for (size_t n = 0; n < symptoms_.names().size(); ++n) {
      const std::string& name = symptoms_.names()[n];
      const std::string& value = symptoms_.keyAt(n);
      ScriptInput confirm =
          script(keys_.key("symptom_confirm"), "确认" + name + "症状", "confirm",
                 fmt::format("{{{{input.pet_name}}}}有没有「{}」方面的问题？", name), value, 1000);
      addYesNo(confirm, "有", 8, "没有");
      st.Scripts.push_back(std::move(confirm));
      made(st.Scripts.back(), nullptr, name, 0);
      const auto& asks = entriesOf(src_.askScripts, name);
      for (size_t i = 0; i < asks.size(); ++i) {
        st.Scripts.push_back(script(keys_.key("symptom_ask"), name + asks[i].Title, "info",
                                    asks[i].Template, value, 1100 + static_cast<int64_t>(i)));
        made(st.Scripts.back(), &KnowledgeFiles::askScriptFile, name, i);
      }
    }
    for (size_t n = 0; n < subs_.names().size(); ++n) {
      const std::string& name = subs_.names()[n];
      const auto& asks = entriesOf(src_.smallAskScripts, name);
      for (size_t i = 0; i < asks.size(); ++i) {
        st.Scripts.push_back(script(keys_.key("symptom_sub_ask"), name + asks[i].Title, "info",
                                    asks[i].Template, subs_.keyAt(n),
                                    5000 + static_cast<int64_t>(i)));
        made(st.Scripts.back(), &KnowledgeFiles::smallAskScriptFile, name, i);
      }
    }
    return st;
  }

  StageInput diagnosisStage() {
    StageInput st{"diagnosis", "拟诊确认", "结合症状确认可能的疾病方向", kDiseaseDim, 3, {}};
    st.Scripts.reserve(1 + diseases_.names().size() + entryCount(src_.confirmScripts));
    st.Scripts.push_back(
        script("diagnosis_fallback", "拟诊兜底话术", "fallback",
               "暂时无法明确具体方向，建议先完整记录主诉，由医生结合检查进一步判断。", "", 100));
    for (size_t n = 0; n < diseases_.names().size(); ++n) {
      const std::string& name = diseases_.names()[n];
      const std::string& value = diseases_.keyAt(n);
      ScriptInput confirm =
          script(keys_.key("disease_confirm"), "确认" + name + "方向", "confirm",
                 fmt::format("结合前面的表现，目前更符合「{}」这个方向吗？", name), value, 1000);
      addYesNo(confirm, "符合", 10, "不符合");
      st.Scripts.push_back(std::move(confirm));
      made(st.Scripts.back(), nullptr, name, 0);
      int64_t sortOrder = 1100;
      const auto& entries = entriesOf(src_.confirmScripts, name);
      for (size_t i = 0; i < entries.size(); ++i) {
        const petScriptEntry& e = entries[i];
        if (e.Title == kNoteTitle) continue;
        st.Scripts.push_back(script(keys_.key("disease_copy"), name + e.Title, "message",
                                    e.Template, value, sortOrder++));
        made(st.Scripts.back(), &KnowledgeFiles::confirmScriptFile, name, i);
      }
    }
    return st;
  }

  StageInput recommendStage() {
    StageInput st{"recommend",
                  "药品推荐与注意事项",
                  "按确认的疾病方向推荐方案、商品和注意事项",
                  kDiseaseDim,
                  4,
                  {}};
    st.Scripts.reserve(1 + entryCount(src_.combinations.ByDisease) +
                       entryCount(src_.confirmScripts));
    st.Scripts.push_back(script("recommend_fallback", "推荐兜底话术", "fallback",
                                "目前没有确认的疾病方向，本次先不推荐商品，请如实记录沟通结果。",
                                "", 100));
    for (size_t n = 0; n < diseases_.names().size(); ++n) {
      const std::string& name = diseases_.names()[n];
      const std::string& value = diseases_.keyAt(n);
      int64_t sortOrder = 1000;
      // Sorted by reference: the combinations themselves are not copied.
      std::vector<const petCombination*> combinations;
      auto found = src_.combinations.ByDisease.find(name);
      if (found != src_.combinations.ByDisease.end()) {
        combinations.reserve(found->second.size());
        for (const petCombination& c : found->second) combinations.push_back(&c);
      }
      std::stable_sort(
          combinations.begin(), combinations.end(),
          [](const petCombination* a, const petCombination* b) { return a->Weight > b->Weight; });
      for (const petCombination* cp : combinations) {
        const petCombination& c = *cp;
        ScriptInput s =
            script(keys_.key("recommend_combination"), name + c.Name, "message",
                   replaceAll(c.Script, kPurchasedProducts, kProductNames), value, sortOrder++);
        // Combination scripts always carry a list, possibly empty; products
        // without a SKU code cannot be matched and are left out, the others
        // kept exactly as written.
        s.Products.emplace();
        for (size_t i = 0; i < c.Products.size(); ++i) {
          const petProduct& product = c.Products[i];
          if (isBlank(product.SKUCode)) {
            if (seen_ != nullptr) {
              seen_->productWithoutSKU(name, static_cast<size_t>(cp - found->second.data()), i);
            }
            continue;
          }
          s.Products->push_back(ProductInput{product.SKUCode, product.ProductName});
        }
        st.Scripts.push_back(std::move(s));
        made(st.Scripts.back(), &KnowledgeFiles::scriptFile, name,
             static_cast<size_t>(cp - found->second.data()));
      }
      const auto& entries = entriesOf(src_.confirmScripts, name);
      for (size_t i = 0; i < entries.size(); ++i) {
        const petScriptEntry& e = entries[i];
        if (e.Title != kNoteTitle) continue;
        st.Scripts.push_back(script(keys_.key("recommend_note"), name + e.Title, "message",
                                    e.Template, value, sortOrder++));
        made(st.Scripts.back(), &KnowledgeFiles::confirmScriptFile, name, i);
      }
    }
    return st;
  }

  // The converse of the lookups above: entries listed under a name that the
  // builder never asks for, and big symptoms that only the small-category
  // map names. Only an observer is told; the package is the same either way.
  void reportUnreached() const {
    auto unused = [&](sourceFile file, const auto& scripts, const dimension& dim,
                      std::string_view dimKey) {
      for (const auto& [name, entries] : scripts) {
        if (dim.keyOf(name) == nullptr) seen_->unusedEntries(file, name, entries.size(), dimKey);
      }
    };
    unused(&KnowledgeFiles::askScriptFile, src_.askScripts, symptoms_, kSymptomDim);
    unused(&KnowledgeFiles::smallAskScriptFile, src_.smallAskScripts, subs_, kSubDim);
    unused(&KnowledgeFiles::confirmScriptFile, src_.confirmScripts, diseases_, kDiseaseDim);
    for (const auto& [disease, combinations] : src_.combinations.ByDisease) {
      if (diseases_.keyOf(disease) == nullptr) {
        seen_->unusedCombinations(disease, combinations.size());
      }
    }
    std::set<std::string_view> named(src_.combinations.Symptoms.begin(),
                                     src_.combinations.Symptoms.end());
    for (const auto& group : src_.classification.Diagnosis) named.insert(group.Type);
    for (const auto& row : src_.rows) named.insert(row.Symptom);
    for (const auto& [small, big] : src_.smallCategories) {
      if (!big.empty() && !named.contains(big)) seen_->loneSymptom(small, big);
    }
  }

 public:
  void report() const {
    if (seen_ != nullptr) reportUnreached();
  }

 private:
  sources& src_;
  buildObserver* seen_;
  scriptKeyGenerator keys_;  // before the dimensions, which take their keys from it
  dimension symptoms_;
  dimension subs_;
  dimension diseases_;
};

}  // namespace

dimension::dimension(std::string dimKey, const std::set<std::string>& names,
                     scriptKeyGenerator& keys)
    : dimKey_(std::move(dimKey)), names_(names.begin(), names.end()) {
  valueKeys_.reserve(names_.size());
  for (size_t i = 0; i < names_.size(); ++i) {
    valueKeys_.push_back(keys.key(dimKey_));
    positions_.emplace(names_[i], i);
  }
}

const std::string* dimension::keyOf(const std::string& name) const {
  auto it = positions_.find(name);
  return it == positions_.end() ? nullptr : &valueKeys_[it->second];
}

const std::string& dimension::keyAt(size_t i) const {
  assert(i < valueKeys_.size());
  return valueKeys_[i];
}

DimensionInput dimension::input(std::string name, int64_t sortOrder) const {
  DimensionInput d{dimKey_, std::move(name), sortOrder, {}};
  d.Values.reserve(names_.size());
  for (size_t i = 0; i < names_.size(); ++i) {
    d.Values.push_back(ValueInput{valueKeys_[i], names_[i], 0, static_cast<int64_t>(i)});
  }
  return d;
}

std::string scriptKeyGenerator::key(std::string_view prefix) {
  int64_t n = ++counters[std::string(prefix)];
  return fmt::format("{}_{:03d}", prefix, n);
}

namespace {

errors::Result<scriptkit::PackageInput> build(const KnowledgeFiles& files,
                                              const KnowledgeContents* contents,
                                              buildObserver* seen) {
  auto src = readSources(files, contents, seen);
  if (!src) return src.error();
  builder b(*src, seen);
  PackageInput package = b.build();
  b.report();
  auto valid = scriptkit::ValidatePackageInput(package);
  if (!valid) return errors::Wrap(valid.error(), "generated package is invalid");
  return package;
}

}  // namespace

errors::Result<scriptkit::PackageInput> buildScriptPackage(const KnowledgeFiles& files,
                                                           buildObserver* seen) {
  return build(files, nullptr, seen);
}

errors::Result<scriptkit::PackageInput> buildScriptPackage(const KnowledgeContents& contents,
                                                           buildObserver* seen) {
  return build(contents.Paths, &contents, seen);
}

}  // namespace knowledge
