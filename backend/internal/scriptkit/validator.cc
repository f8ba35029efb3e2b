/*
 * Walks a script package from its name down to its adapters and stops at the first broken rule,
 * returning that rule's message as the error. Accepted keys are collected in sets on the way, and
 * both uniqueness and references are answered from those sets, which is why dimensions are walked
 * before stages and the start stage is looked up after them. One script and its options are
 * checked by a helper that reads the finished value set and adds to the script set shared by the
 * whole package.
 */
#include "internal/scriptkit/validator.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <string>
#include <unordered_set>

namespace scriptkit {
namespace {

// The validation messages. They are shown to the staff who maintain
// packages, so they are Chinese and fixed; "{}" takes the keys named.
constexpr char kPackageNoName[] = "话术包缺少名称";
constexpr char kStartStageKeyForm[] = "开始阶段标识格式不正确";
constexpr char kDimensionKey[] = "维度标识必须唯一且格式正确";
constexpr char kDimensionNoName[] = "维度 {} 缺少名称";
constexpr char kValueKey[] = "维度值标识必须唯一且格式正确";
constexpr char kValueNoName[] = "维度值 {} 缺少名称";
constexpr char kStageKey[] = "阶段标识必须唯一且格式正确";
constexpr char kStageNoName[] = "阶段 {} 缺少名称";
constexpr char kStagePrimaryDimension[] = "阶段 {} 的主维度不存在";
constexpr char kScriptKey[] = "话术标识必须唯一且格式正确";
constexpr char kScriptNoName[] = "话术 {} 缺少名称";
constexpr char kScriptType[] = "话术 {} 的类型 {} 不支持";
constexpr char kScriptValue[] = "话术 {} 关联的维度值不存在";
constexpr char kConfirmNeedsValue[] = "确认性话术 {} 必须关联维度值";
constexpr char kThresholdNegative[] = "话术 {} 的阈值不能为负数";
constexpr char kThresholdOrder[] = "话术 {} 的确认阈值不能大于显示阈值";
constexpr char kOptionKey[] = "话术 {} 的选项标识必须唯一且格式正确";
constexpr char kOptionNoLabel[] = "话术 {} 的选项 {} 缺少文案";
constexpr char kOptionValue[] = "话术 {} 选项 {} 关联的维度值不存在";
constexpr char kOptionEffect[] = "话术 {} 选项 {} 的效果 {} 不支持";
constexpr char kOptionEffectValue[] = "话术 {} 选项 {} 的效果值不能为负数";
constexpr char kStartStageMissing[] = "开始阶段 {} 不存在";
constexpr char kLinkageValue[] = "维度联动引用了不存在的维度值";
constexpr char kLinkageRelation[] = "联动关系 {} 不支持";
constexpr char kLinkageContribution[] = "联动贡献值必须为正数";
constexpr char kAdapterIncomplete[] = "入场适配规则缺少来源字段或匹配值";
constexpr char kAdapterValue[] = "入场适配规则 {}={} 关联的维度值不存在";
constexpr char kAdapterWeight[] = "入场适配规则 {}={} 的权重必须为正数";

// The size is written out and has to match the word count: a 7 over these six words would add an
// empty word, and the empty script type would then be allowed.
constexpr std::array<std::string_view, 6> kScriptTypes = {"confirm",  "info",     "choice",
                                                          "template", "fallback", "message"};
constexpr std::array<std::string_view, 4> kEffects = {"set", "add", "subtract", "zero"};
constexpr std::array<std::string_view, 3> kRelationTypes = {"contributes_to", "requires",
                                                            "excludes"};

template <size_t N>
bool contains(const std::array<std::string_view, N>& words, std::string_view s) {
  return std::find(words.begin(), words.end(), s) != words.end();
}

// The format string is checked against the argument types at compile time, which is why the
// messages are constexpr. Inserted text is not parsed again, so braces in a bad type or effect
// come out as they are.
template <class... Args>
errors::Error fail(fmt::format_string<Args...> format, Args&&... args) {
  return errors::Error::New(fmt::format(format, std::forward<Args>(args)...));
}

// Keys point into the input, which outlives the call.
using KeySet = std::unordered_set<std::string_view>;

// Adds key to seen when it has key form and is new there.
bool addUnique(KeySet& seen, std::string_view key) { return IsKey(key) && seen.insert(key).second; }

// values must already hold the values of every dimension. The script's key joins scripts before
// its options are checked; a faulty option still ends the whole package check, so the set is not
// consulted again.
errors::Result<> validateScript(const ScriptInput& script, const KeySet& values, KeySet& scripts) {
  const std::string& key = script.ScriptKey;
  if (!IsKey(key) || scripts.contains(key)) return fail(kScriptKey);
  if (script.Name.empty()) return fail(kScriptNoName, key);
  if (!IsAllowedScriptType(script.ScriptType)) {
    return fail(kScriptType, key, script.ScriptType);
  }
  if (!script.DimensionValueKey.empty() && !values.contains(script.DimensionValueKey)) {
    return fail(kScriptValue, key);
  }
  if (script.ScriptType == "confirm" && script.DimensionValueKey.empty()) {
    return fail(kConfirmNeedsValue, key);
  }
  // Zero passes for both. With negatives gone, the order rule below refuses show 3 with confirm 5
  // and accepts 5 with 5.
  if (script.ShowThreshold < 0 || script.ConfirmThreshold < 0) {
    return fail(kThresholdNegative, key);
  }
  // A show threshold of 0 means "always shown": any confirm threshold fits.
  if (script.ShowThreshold > 0 && script.ConfirmThreshold > script.ShowThreshold) {
    return fail(kThresholdOrder, key);
  }
  scripts.insert(key);

  // Options have a set of their own for each script, hence the messages below name the script's
  // key first.
  KeySet options;
  for (const OptionInput& option : script.Options) {
    const std::string& optionKey = option.OptionKey;
    if (!IsKey(optionKey) || options.contains(optionKey)) {
      return fail(kOptionKey, key);
    }
    if (option.Label.empty()) return fail(kOptionNoLabel, key, optionKey);
    if (!option.TargetDimensionValueKey.empty() &&
        !values.contains(option.TargetDimensionValueKey)) {
      return fail(kOptionValue, key, optionKey);
    }
    if (!IsAllowedEffect(option.Effect)) {
      return fail(kOptionEffect, key, optionKey, option.Effect);
    }
    if (option.EffectValue < 0) return fail(kOptionEffectValue, key, optionKey);
    options.insert(optionKey);
  }
  return {};
}

}  // namespace

// RE2 compiles the pattern on first dereference, once even when threads race, and a LazyRE2 is
// never destroyed, so the reference stays good until the program ends. Without multi-line mode "$"
// matches only at the very end of the text.
const re2::RE2& KeyPattern() {
  static const LazyRE2 pattern = {"^[A-Za-z][A-Za-z0-9_]*$"};
  return *pattern;
}

const re2::RE2& TemplatePattern() {
  static const LazyRE2 pattern = {R"(\{\{\s*(input|derived|form)\.([A-Za-z][A-Za-z0-9_]*)\s*\}\})"};
  return *pattern;
}

// KeyPattern() spelt out: a package of a large corpus has hundreds of
// thousands of keys, and a regular expression match costs many times this.
bool IsKey(std::string_view s) {
  // Plain ranges instead of std::isalpha, which depends on the locale and is undefined for
  // negative char values. The bytes of non-ASCII UTF-8 text fall outside these ranges whether char
  // is signed or not.
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (s.empty() || !letter(s.front())) return false;
  // s is not empty here, so begin() + 1 is valid; for a one-letter key the range is empty and
  // all_of is true.
  return std::all_of(s.begin() + 1, s.end(), [&](char c) {
    return letter(c) || (c >= '0' && c <= '9') || c == '_';
  });
}

bool IsAllowedScriptType(std::string_view s) { return contains(kScriptTypes, s); }
bool IsAllowedEffect(std::string_view s) { return contains(kEffects, s); }
bool IsAllowedRelationType(std::string_view s) { return contains(kRelationTypes, s); }

errors::Result<> ValidatePackageInput(const PackageInput& input) {
  if (input.Name.empty()) return fail(kPackageNoName);
  // The start stage's form is checked first, its existence only once every
  // stage has been seen.
  if (!IsKey(input.StartStageKey)) return fail(kStartStageKeyForm);

  KeySet dimensions;
  KeySet values;
  // In a valid package the values are all distinct, so this sum is the final size of the set and
  // filling it needs no rehash.
  size_t valueCount = 0;
  for (const DimensionInput& dimension : input.Dimensions) valueCount += dimension.Values.size();
  values.reserve(valueCount);
  for (const DimensionInput& dimension : input.Dimensions) {
    if (!IsKey(dimension.DimKey) || dimensions.contains(dimension.DimKey)) {
      return fail(kDimensionKey);
    }
    if (dimension.Name.empty()) return fail(kDimensionNoName, dimension.DimKey);
    dimensions.insert(dimension.DimKey);
    for (const ValueInput& value : dimension.Values) {
      if (!addUnique(values, value.ValueKey)) return fail(kValueKey);
      if (value.Name.empty()) return fail(kValueNoName, value.ValueKey);
    }
  }

  KeySet stages;
  KeySet scripts;
  size_t scriptCount = 0;
  for (const StageInput& stage : input.Stages) scriptCount += stage.Scripts.size();
  scripts.reserve(scriptCount);
  for (const StageInput& stage : input.Stages) {
    if (!IsKey(stage.StageKey) || stages.contains(stage.StageKey)) {
      return fail(kStageKey);
    }
    if (stage.Name.empty()) return fail(kStageNoName, stage.StageKey);
    // An empty key can't be in the set, since IsKey refuses it, so a stage without a primary
    // dimension fails here too.
    if (!dimensions.contains(stage.PrimaryDimensionKey)) {
      return fail(kStagePrimaryDimension, stage.StageKey);
    }
    stages.insert(stage.StageKey);
    for (const ScriptInput& script : stage.Scripts) {
      auto valid = validateScript(script, values, scripts);
      if (!valid) return valid;
    }
  }

  // A package without stages can't get past this point. As a stage needs a known dimension, a
  // valid package has at least one of each.
  if (!stages.contains(input.StartStageKey)) {
    return fail(kStartStageMissing, input.StartStageKey);
  }

  for (const LinkageInput& linkage : input.Linkages) {
    if (!values.contains(linkage.FromDimensionValueKey) ||
        !values.contains(linkage.ToDimensionValueKey)) {
      return fail(kLinkageValue);
    }
    if (!IsAllowedRelationType(linkage.RelationType)) {
      return fail(kLinkageRelation, linkage.RelationType);
    }
    if (linkage.Contribution <= 0) return fail(kLinkageContribution);
  }

  // Both texts are required first, so the two messages after that have something to quote on each
  // side of the "=".
  for (const AdapterInput& adapter : input.Adapters) {
    if (adapter.SourceField.empty() || adapter.MatchValue.empty()) {
      return fail(kAdapterIncomplete);
    }
    if (!values.contains(adapter.TargetDimensionValueKey)) {
      return fail(kAdapterValue, adapter.SourceField, adapter.MatchValue);
    }
    if (adapter.Weight <= 0) {
      return fail(kAdapterWeight, adapter.SourceField, adapter.MatchValue);
    }
  }
  return {};
}

}  // namespace scriptkit
