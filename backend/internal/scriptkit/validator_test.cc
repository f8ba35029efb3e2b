/*
 * Pins down the package check by its messages, the vocabulary functions by sample words, and the
 * JSON that a package input turns into. The rule table starts every case from the same valid
 * package, applies a change and compares the resulting text, so it fixes the order of the rules as
 * well as the rules themselves: cases with two faults show which is reported first. The JSON tests
 * need no valid package, because serialising does not run the check.
 */
#include "internal/scriptkit/validator.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace scriptkit {
namespace {

// A small valid package: two dimensions, two stages, one confirm script
// with two options, one linkage and one adapter. Each case below breaks
// one thing in it.
PackageInput validPackage() {
  // The nested lists are filled by position, so a member added or moved in the input types shifts
  // these values; the expected JSON in the last test shows the member names in the same order.
  PackageInput p;
  p.Name = "测试话术包";
  p.StartStageKey = "opening";
  p.Dimensions = {
      {"symptom", "症状", 1, {{"cough", "咳嗽", 0, 0}, {"vomit", "呕吐", 0, 1}}},
      {"disease", "疾病", 2, {{"cold", "感冒", 0, 0}}},
  };
  ScriptInput confirm;
  confirm.ScriptKey = "confirm_cough";
  confirm.Name = "确认咳嗽";
  confirm.ScriptType = "confirm";
  confirm.Content = "{{input.pet_name}}咳嗽吗？";
  confirm.DimensionValueKey = "cough";
  confirm.ShowThreshold = 5;
  confirm.ConfirmThreshold = 3;
  confirm.Options = {{"yes", "有", "cough", "set", 8, 1}, {"no", "没有", "cough", "zero", 0, 2}};
  ScriptInput greeting;
  greeting.ScriptKey = "greeting";
  greeting.Name = "开场";
  greeting.ScriptType = "template";
  // The scripts are copied into the stages, so later changes have to go through p, as the two
  // helpers below do. The greeting is walked before confirm_cough, so when both have one key it is
  // the latter that is refused.
  p.Stages = {
      {"opening", "开场", "", "symptom", 1, {greeting}},
      // The disease stage's script refers to a symptom value: any declared
      // value will do, not only those of the primary dimension.
      {"diagnosis", "拟诊", "", "disease", 2, {confirm}},
  };
  p.Linkages = {{"cough", "cold", "contributes_to", 5, 0}};
  p.Adapters = {{"input.input_symptom_tags", "咳嗽", "cough", 8, 0}};
  return p;
}

// Both helpers return references into p and rely on the layout above: stage 1, script 0 is
// confirm_cough, and its option 0 is yes. Reordering the stages there would silently aim the cases
// at another script.
ScriptInput& confirmScript(PackageInput& p) { return p.Stages[1].Scripts[0]; }
OptionInput& yesOption(PackageInput& p) { return confirmScript(p).Options[0]; }

// Guards the base of the rule table: if this package were refused, the cases that expect a message
// could fail for the wrong reason. error() is evaluated only when the expectation fails, as the
// streamed part runs only then.
TEST(ValidatePackageInputTest, AcceptsValidPackage) {
  auto r = ValidatePackageInput(validPackage());
  EXPECT_TRUE(r) << r.error().Text();
}

TEST(ValidatePackageInputTest, Rules) {
  struct Case {
    const char* name;
    std::function<void(PackageInput&)> mutate;
    const char* message;  // empty: the package stays valid
  };
  const Case kCases[] = {
      // Package head.
      {"empty name beats every other fault",
       [](PackageInput& p) {
         // Three faults at once: the name, the start key's form and the missing dimensions. Only
         // the name may be reported.
         p.Name.clear();
         p.StartStageKey = "1st";
         p.Dimensions.clear();
       },
       "话术包缺少名称"},
      {"blank name is not empty", [](PackageInput& p) { p.Name = " "; }, ""},
      {"start key form is checked before dimensions",
       [](PackageInput& p) {
         p.StartStageKey = "1st";
         p.Dimensions[0].DimKey = "";
       },
       "开始阶段标识格式不正确"},
      {"start stage must exist, checked after scripts",
       [](PackageInput& p) { p.StartStageKey = "closing"; }, "开始阶段 closing 不存在"},
      {"script faults come before a missing start stage",
       [](PackageInput& p) {
         // A well-formed but unknown start key is noticed only after the stage loop, and the
         // nameless script stops that loop first.
         p.StartStageKey = "closing";
         confirmScript(p).Name.clear();
       },
       "话术 confirm_cough 缺少名称"},
      // Dimensions and values.
      {"duplicate dimension key", [](PackageInput& p) { p.Dimensions[1].DimKey = "symptom"; },
       "维度标识必须唯一且格式正确"},
      {"bad dimension key", [](PackageInput& p) { p.Dimensions[0].DimKey = "_s"; },
       "维度标识必须唯一且格式正确"},
      {"dimension without name", [](PackageInput& p) { p.Dimensions[1].Name.clear(); },
       "维度 disease 缺少名称"},
      {"value key repeated in another dimension",
       [](PackageInput& p) { p.Dimensions[1].Values[0].ValueKey = "cough"; },
       "维度值标识必须唯一且格式正确"},
      {"bad value key", [](PackageInput& p) { p.Dimensions[0].Values[1].ValueKey = "a-b"; },
       "维度值标识必须唯一且格式正确"},
      {"value without name", [](PackageInput& p) { p.Dimensions[0].Values[1].Name.clear(); },
       "维度值 vomit 缺少名称"},
      {"keys of different kinds may coincide",
       [](PackageInput& p) {
         // The value "cough" becomes "symptom", like its dimension; the
         // greeting takes its stage's key.
         p.Dimensions[0].Values[0].ValueKey = "symptom";
         // Everything that pointed at cough has to follow the rename; a reference left behind
         // would fail as an unknown value and hide what is tested.
         confirmScript(p).DimensionValueKey = "symptom";
         for (auto& o : confirmScript(p).Options) {
           o.TargetDimensionValueKey = "symptom";
         }
         p.Linkages[0].FromDimensionValueKey = "symptom";
         p.Adapters[0].TargetDimensionValueKey = "symptom";
         p.Stages[0].Scripts[0].ScriptKey = "opening";
       },
       ""},
      {"negative initial weight passes",
       [](PackageInput& p) { p.Dimensions[0].Values[0].InitialWeight = -3; }, ""},
      // Stages.
      {"duplicate stage key", [](PackageInput& p) { p.Stages[1].StageKey = "opening"; },
       "阶段标识必须唯一且格式正确"},
      {"stage without name", [](PackageInput& p) { p.Stages[1].Name.clear(); },
       "阶段 diagnosis 缺少名称"},
      {"unknown primary dimension", [](PackageInput& p) { p.Stages[1].PrimaryDimensionKey = "x"; },
       "阶段 diagnosis 的主维度不存在"},
      {"empty primary dimension", [](PackageInput& p) { p.Stages[0].PrimaryDimensionKey.clear(); },
       "阶段 opening 的主维度不存在"},
      // Scripts.
      {"script key repeated in another stage",
       [](PackageInput& p) { confirmScript(p).ScriptKey = "greeting"; },
       "话术标识必须唯一且格式正确"},
      {"unsupported script type", [](PackageInput& p) { confirmScript(p).ScriptType = "Confirm"; },
       "话术 confirm_cough 的类型 Confirm 不支持"},
      {"unknown script value is reported before the confirm rule",
       [](PackageInput& p) { confirmScript(p).DimensionValueKey = "fever"; },
       "话术 confirm_cough 关联的维度值不存在"},
      {"confirm script without value",
       [](PackageInput& p) { confirmScript(p).DimensionValueKey.clear(); },
       "确认性话术 confirm_cough 必须关联维度值"},
      {"negative show threshold", [](PackageInput& p) { confirmScript(p).ShowThreshold = -1; },
       "话术 confirm_cough 的阈值不能为负数"},
      {"negative confirm threshold",
       [](PackageInput& p) { confirmScript(p).ConfirmThreshold = -1; },
       "话术 confirm_cough 的阈值不能为负数"},
      {"confirm above show",
       [](PackageInput& p) {
         confirmScript(p).ShowThreshold = 3;
         confirmScript(p).ConfirmThreshold = 5;
       },
       "话术 confirm_cough 的确认阈值不能大于显示阈值"},
      {"show 0 allows any confirm",
       [](PackageInput& p) {
         // The same confirm threshold of 5 fails against a show threshold of 3 in the case above;
         // 0 switches the comparison off.
         confirmScript(p).ShowThreshold = 0;
         confirmScript(p).ConfirmThreshold = 5;
       },
       ""},
      {"equal thresholds", [](PackageInput& p) { confirmScript(p).ConfirmThreshold = 5; }, ""},
      {"content is not checked",
       [](PackageInput& p) { confirmScript(p).Content = "{{ other.x }} {{input.}}"; }, ""},
      // Options.
      {"option key twice in one script",
       [](PackageInput& p) { confirmScript(p).Options[1].OptionKey = "yes"; },
       "话术 confirm_cough 的选项标识必须唯一且格式正确"},
      {"same option key in two scripts",
       [](PackageInput& p) {
         // The greeting has no options in the base package. Here it gets yes, which confirm_cough
         // uses too, with an empty target, so this also shows that an option may refer to no
         // value.
         p.Stages[0].Scripts[0].Options = {{"yes", "是", "", "add", 1, 1}};
       },
       ""},
      {"option without label", [](PackageInput& p) { yesOption(p).Label.clear(); },
       "话术 confirm_cough 的选项 yes 缺少文案"},
      {"option with unknown value",
       [](PackageInput& p) { yesOption(p).TargetDimensionValueKey = "fever"; },
       "话术 confirm_cough 选项 yes 关联的维度值不存在"},
      {"unsupported effect", [](PackageInput& p) { yesOption(p).Effect = "Set"; },
       "话术 confirm_cough 选项 yes 的效果 Set 不支持"},
      {"negative effect value", [](PackageInput& p) { yesOption(p).EffectValue = -1; },
       "话术 confirm_cough 选项 yes 的效果值不能为负数"},
      // Linkages.
      {"linkage to unknown value",
       [](PackageInput& p) { p.Linkages[0].ToDimensionValueKey = "fever"; },
       "维度联动引用了不存在的维度值"},
      {"unsupported relation", [](PackageInput& p) { p.Linkages[0].RelationType = "blocks"; },
       "联动关系 blocks 不支持"},
      {"zero contribution", [](PackageInput& p) { p.Linkages[0].Contribution = 0; },
       "联动贡献值必须为正数"},
      {"linkage from a value to itself",
       [](PackageInput& p) { p.Linkages[0].ToDimensionValueKey = "cough"; }, ""},
      // Adapters.
      {"adapter without match value is reported before its target",
       [](PackageInput& p) {
         // Both faults are in one adapter, and the empty match value wins because completeness is
         // tested before the lookup.
         p.Adapters[0].MatchValue.clear();
         p.Adapters[0].TargetDimensionValueKey = "fever";
       },
       "入场适配规则缺少来源字段或匹配值"},
      {"adapter with unknown value",
       [](PackageInput& p) { p.Adapters[0].TargetDimensionValueKey = ""; },
       "入场适配规则 input.input_symptom_tags=咳嗽 关联的维度值不存在"},
      {"adapter with zero weight", [](PackageInput& p) { p.Adapters[0].Weight = 0; },
       "入场适配规则 input.input_symptom_tags=咳嗽 的权重必须为正数"},
  };
  for (const Case& c : kCases) {
    PackageInput p = validPackage();
    c.mutate(p);
    auto r = ValidatePackageInput(p);
    if (*c.message == '\0') {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Text();
    } else if (r) {
      // A failure is recorded directly instead of through EXPECT_FALSE, so that error() is read
      // below only when there is an error.
      ADD_FAILURE() << c.name << ": passed, want " << c.message;
    } else {
      EXPECT_EQ(c.message, r.error().Text()) << c.name;
      EXPECT_EQ(nullptr, r.error().Cause()) << c.name;
    }
  }
}

TEST(VocabularyTest, Key) {
  static const struct {
    const char* key;
    bool valid;
  } kCases[] = {
      {"a", true},     {"Stage_2x", true}, {"opening_greeting", true},
      {"", false},     {"2nd", false},     {"_x", false},
      {"a-b", false},  {"a b", false},     {"a\n", false},
      {"症状", false}, {"é", false},       {"key ", false},
  };
  for (const auto& c : kCases) {
    // The same samples go through the hand-written test and the pattern, so the two can't drift
    // apart on them unnoticed.
    EXPECT_EQ(c.valid, IsKey(c.key)) << "key \"" << c.key << "\"";
    EXPECT_EQ(c.valid, RE2::FullMatch(c.key, KeyPattern())) << "pattern, key \"" << c.key << "\"";
  }
}

TEST(VocabularyTest, Template) {
  std::string ns, field;
  // The blank after the opening braces and the tab before the closing ones exercise the optional
  // white space; the text around the placeholder shows that it is found inside a sentence.
  EXPECT_TRUE(RE2::PartialMatch("您好{{ input.pet_name\t}}！", TemplatePattern(), &ns, &field));
  EXPECT_EQ("input", ns);
  EXPECT_EQ("pet_name", field);
  // In turn: no namespace, an unknown namespace, a field name that starts with a digit.
  EXPECT_FALSE(RE2::PartialMatch("{{purchased_products}}", TemplatePattern()));
  EXPECT_FALSE(RE2::PartialMatch("{{output.x}}", TemplatePattern()));
  EXPECT_FALSE(RE2::PartialMatch("{{form.1x}}", TemplatePattern()));
}

TEST(VocabularyTest, WordSetsAreExact) {
  EXPECT_TRUE(IsAllowedScriptType("fallback"));
  // The near misses are a trailing blank here, then upper case and a word cut short, so trimming,
  // case folding or prefix matching would be noticed.
  EXPECT_FALSE(IsAllowedScriptType("info "));
  EXPECT_TRUE(IsAllowedEffect("subtract"));
  EXPECT_FALSE(IsAllowedEffect("ZERO"));
  EXPECT_TRUE(IsAllowedRelationType("excludes"));
  EXPECT_FALSE(IsAllowedRelationType("contributes"));
}

TEST(PackageInputJSONTest, ProductsNullVersusEmpty) {
  ScriptInput none;
  ScriptInput empty;
  // emplace() without arguments makes the optional hold an empty list, which serialises as [],
  // whereas the untouched one gives null.
  empty.Products.emplace();
  ScriptInput two;
  two.Products = std::vector<ProductInput>{{"A1", "猫粮"}, {"B2", "驱虫药"}};
  EXPECT_TRUE(nlohmann::json(none)["products"].is_null());
  EXPECT_EQ("[]", nlohmann::json(empty)["products"].dump());
  // nlohmann::json sorts object keys, which would put product_name before sku_code; ordered_json
  // keeps them in the order they were added.
  EXPECT_EQ(
      R"([{"sku_code":"A1","product_name":"猫粮"},{"sku_code":"B2","product_name":"驱虫药"}])",
      nlohmann::ordered_json(two)["products"].dump());
}

TEST(PackageInputJSONTest, WholePackageInRecordOrder) {
  PackageInput p;
  p.Name = "包";
  p.StartStageKey = "s";
  p.Dimensions = {{"d", "维", 1, {{"v", "值", 0, 0}}}};
  ScriptInput s;
  // Only the key and the options are set, so the expected text also records how the untouched
  // members look: empty strings, zeros, false and a null product list. The package check would
  // refuse this script for its missing name.
  s.ScriptKey = "k";
  s.Options = {{"yes", "有", "v", "set", 8, 1}};
  p.Stages = {{"s", "阶段", "目的", "d", 1, {s}}};
  p.Linkages = {{"v", "v", "requires", 2, 0}};
  p.Adapters = {{"input.tags", "x", "v", 3, 0}};
  // The adjacent raw literals join into one line. Renaming, adding or reordering a member in the
  // JSON of these records breaks the comparison.
  EXPECT_EQ(
      R"({"name":"包","start_stage_key":"s",)"
      R"("dimensions":[{"dim_key":"d","name":"维","sort_order":1,"values":[{"value_key":"v","name":"值","initial_weight":0,"sort_order":0}]}],)"
      R"("stages":[{"stage_key":"s","name":"阶段","purpose":"目的","primary_dimension_key":"d","sort_order":1,"scripts":[)"
      R"({"script_key":"k","name":"","script_type":"","content":"","dimension_value_key":"","show_threshold":0,"confirm_threshold":0,"collect_field_key":"","required":false,"products":null,"sort_order":0,)"
      R"("options":[{"option_key":"yes","label":"有","target_dimension_value_key":"v","effect":"set","effect_value":8,"sort_order":1}]}]}],)"
      R"("linkages":[{"from_dimension_value_key":"v","to_dimension_value_key":"v","relation_type":"requires","contribution":2,"sort_order":0}],)"
      R"("adapters":[{"source_field":"input.tags","match_value":"x","target_dimension_value_key":"v","weight":3,"sort_order":0}]})",
      nlohmann::ordered_json(p).dump());
}

}  // namespace
}  // namespace scriptkit
