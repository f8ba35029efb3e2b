#include "internal/knowledge/package_builder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "internal/knowledge/package_builder_internal.h"
#include "internal/scriptkit/validator.h"

namespace knowledge {
namespace {

KnowledgeFiles testFiles() {
  const std::string dir = TESTDATA_DIR "/builder/";
  KnowledgeFiles f;
  f.scriptFile = dir + "script_knowledge.json";
  f.knowledgeFile = dir + "knowledge.xlsx";
  f.askScriptFile = dir + "ask_scripts.json";
  f.confirmScriptFile = dir + "confirm_scripts.json";
  f.smallCategoryFile = dir + "small_categories.json";
  f.smallAskScriptFile = dir + "small_ask_scripts.json";
  f.preGuideFile = dir + "pre_guide.json";
  f.classificationFile = dir + "classification.json";
  return f;
}

// One line per record; texts that may carry blanks are quoted.
std::string render(const scriptkit::PackageInput& p) {
  std::string out = "package " + p.Name + " start=" + p.StartStageKey + "\n";
  for (const auto& d : p.Dimensions) {
    out += "dim " + d.DimKey + " " + d.Name + " #" + std::to_string(d.SortOrder) + "\n";
    for (const auto& v : d.Values) {
      out += "  " + v.ValueKey + " " + v.Name + " w" + std::to_string(v.InitialWeight) + " #" +
             std::to_string(v.SortOrder) + "\n";
    }
  }
  for (const auto& st : p.Stages) {
    out += "stage " + st.StageKey + " " + st.Name + " (" + st.Purpose +
           ") primary=" + st.PrimaryDimensionKey + " #" + std::to_string(st.SortOrder) + "\n";
    for (const auto& s : st.Scripts) {
      out += "  " + s.ScriptKey + " " + s.ScriptType + " [" + s.Name +
             "] value=" + s.DimensionValueKey + " " + std::to_string(s.ShowThreshold) + "/" +
             std::to_string(s.ConfirmThreshold) + " #" + std::to_string(s.SortOrder);
      if (!s.CollectFieldKey.empty()) out += " collect=" + s.CollectFieldKey;
      if (s.Required) out += " required";
      if (s.Products) {
        out += " products=[";
        for (const auto& pr : *s.Products) {
          out += "\"" + pr.SKUCode + "\":\"" + pr.ProductName + "\";";
        }
        out += "]";
      }
      out += "\n    " + s.Content + "\n";
      for (const auto& o : s.Options) {
        out += "    option " + o.OptionKey + " " + o.Label + " -> " + o.TargetDimensionValueKey +
               " " + o.Effect + " " + std::to_string(o.EffectValue) + " #" +
               std::to_string(o.SortOrder) + "\n";
      }
    }
  }
  for (const auto& l : p.Linkages) {
    out += "linkage " + l.FromDimensionValueKey + " -> " + l.ToDimensionValueKey + " " +
           l.RelationType + " " + std::to_string(l.Contribution) + " #" +
           std::to_string(l.SortOrder) + "\n";
  }
  for (const auto& a : p.Adapters) {
    out += "adapter " + a.SourceField + "=\"" + a.MatchValue + "\" -> " +
           a.TargetDimensionValueKey + " w" + std::to_string(a.Weight) + " #" +
           std::to_string(a.SortOrder) + "\n";
  }
  return out;
}

TEST(ScriptKeyGeneratorTest, CountsEachPrefixAndNeverTruncates) {
  scriptKeyGenerator keys;
  EXPECT_EQ("symptom_001", keys.key("symptom"));
  EXPECT_EQ("symptom_sub_001", keys.key("symptom_sub"));
  EXPECT_EQ("symptom_002", keys.key("symptom"));
  for (int i = 3; i < 999; ++i) (void)keys.key("symptom");
  EXPECT_EQ("symptom_999", keys.key("symptom"));
  EXPECT_EQ("symptom_1000", keys.key("symptom"));
  EXPECT_EQ("symptom_sub_002", keys.key("symptom_sub"));
}

// Linkages and adapters look value keys up by name and by position; both
// work from the moment the dimension exists, before its record is listed,
// and the keys follow the names' code point order.
TEST(DimensionTest, KeysExistBeforeTheRecordIsListed) {
  scriptKeyGenerator keys;
  (void)keys.key("symptom_sub");  // other prefixes do not shift the numbering
  dimension d("symptom", {"咳嗽", "呕吐", "发热"}, keys);
  ASSERT_EQ((std::vector<std::string>{"发热", "呕吐", "咳嗽"}), d.names());
  EXPECT_EQ("symptom_001", d.keyAt(0));
  EXPECT_EQ("symptom_003", d.keyAt(2));
  ASSERT_NE(nullptr, d.keyOf("呕吐"));
  EXPECT_EQ("symptom_002", *d.keyOf("呕吐"));
  EXPECT_EQ(nullptr, d.keyOf("腹泻"));
  EXPECT_EQ(nullptr, d.keyOf(""));

  scriptkit::DimensionInput in = d.input("症状", 1);
  EXPECT_EQ("symptom", in.DimKey);
  EXPECT_EQ(1, in.SortOrder);
  ASSERT_EQ(3u, in.Values.size());
  EXPECT_EQ("symptom_003", in.Values[2].ValueKey);
  EXPECT_EQ("咳嗽", in.Values[2].Name);
  EXPECT_EQ(2, in.Values[2].SortOrder);
  // Listing the record makes no new keys.
  EXPECT_EQ("symptom_004", keys.key("symptom"));
}

// The corpus in testdata/builder is small but touches every rule: a big
// symptom named in four files and one named only by the workbook; small
// categories mapped to an empty symptom or listed only in the
// classification; a disease under two diagnosis groups and one under a group
// without type; scripts and combinations of names that no list declares; a
// "注意事项 " title with a trailing blank; combination weights 5, 9, 5 from
// two symptoms; blank, padded and all-blank SKU codes; a SKU on two rows and
// a row without SKU; "{{purchased_products}}" twice in one script.
TEST(BuildScriptPackageTest, BuildsEveryPartOfThePackage) {
  auto p = buildScriptPackage(testFiles());
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(R"(package 宠物问诊问药话术包 start=opening
dim symptom 症状 #1
  symptom_001 发热 w0 #0
  symptom_002 呕吐 w0 #1
  symptom_003 咳嗽 w0 #2
  symptom_004 腹泻 w0 #3
dim symptom_sub 症状小类 #2
  symptom_sub_001 呕吐物带血 w0 #0
  symptom_sub_002 干咳 w0 #1
  symptom_sub_003 打喷嚏 w0 #2
  symptom_sub_004 软便 w0 #3
dim disease 疾病分型 #3
  disease_001 感冒 w0 #0
  disease_002 皮炎 w0 #1
  disease_003 肠胃炎 w0 #2
  disease_004 肺炎 w0 #3
stage opening 开场 (确认顾客与宠物信息，并补充宠物档案) primary=symptom #1
  opening_greeting template [开场话术] value= 0/0 #10
    您好{{input.customer_name}}，我是宠物健康顾问。想先了解一下{{input.pet_name}}目前的健康状况，帮您判断合适的护理方向。
stage symptom 症状确认 (确认宠物当前的主要症状) primary=symptom #2
  symptom_guide_001 fallback [引导话术一] value= 0/0 #100
    先聊聊{{input.pet_name}}的情况。
  symptom_guide_002 fallback [引导话术二] value= 0/0 #101
    最近吃得怎么样？
  symptom_guide_003 fallback [引导话术三] value= 0/0 #102
    精神好吗？
  symptom_confirm_001 confirm [确认发热症状] value=symptom_001 5/3 #1000
    {{input.pet_name}}有没有「发热」方面的问题？
    option yes 有 -> symptom_001 set 8 #1
    option no 没有 -> symptom_001 zero 0 #2
  symptom_confirm_002 confirm [确认呕吐症状] value=symptom_002 5/3 #1000
    {{input.pet_name}}有没有「呕吐」方面的问题？
    option yes 有 -> symptom_002 set 8 #1
    option no 没有 -> symptom_002 zero 0 #2
  symptom_ask_001 info [呕吐次数] value=symptom_002 5/3 #1100
    吐了几次？
  symptom_confirm_003 confirm [确认咳嗽症状] value=symptom_003 5/3 #1000
    {{input.pet_name}}有没有「咳嗽」方面的问题？
    option yes 有 -> symptom_003 set 8 #1
    option no 没有 -> symptom_003 zero 0 #2
  symptom_ask_002 info [咳嗽持续时间] value=symptom_003 5/3 #1100
    {{input.pet_name}}咳了多久？
  symptom_ask_003 info [咳嗽频率] value=symptom_003 5/3 #1101
    每天咳几次？
  symptom_confirm_004 confirm [确认腹泻症状] value=symptom_004 5/3 #1000
    {{input.pet_name}}有没有「腹泻」方面的问题？
    option yes 有 -> symptom_004 set 8 #1
    option no 没有 -> symptom_004 zero 0 #2
  symptom_sub_ask_001 info [干咳有痰吗] value=symptom_sub_002 5/3 #5000
    咳嗽时有痰吗？
  symptom_sub_ask_002 info [软便颜色] value=symptom_sub_004 5/3 #5000
    便便什么颜色？
  symptom_sub_ask_003 info [软便气味] value=symptom_sub_004 5/3 #5001
    有异味吗？
stage diagnosis 拟诊确认 (结合症状确认可能的疾病方向) primary=disease #3
  diagnosis_fallback fallback [拟诊兜底话术] value= 0/0 #100
    暂时无法明确具体方向，建议先完整记录主诉，由医生结合检查进一步判断。
  disease_confirm_001 confirm [确认感冒方向] value=disease_001 5/3 #1000
    结合前面的表现，目前更符合「感冒」这个方向吗？
    option yes 符合 -> disease_001 set 10 #1
    option no 不符合 -> disease_001 zero 0 #2
  disease_copy_001 message [感冒病因] value=disease_001 5/3 #1100
    多由受凉引起。
  disease_copy_002 message [感冒护理] value=disease_001 5/3 #1101
    多喝温水。
  disease_copy_003 message [感冒注意事项 ] value=disease_001 5/3 #1102
    标题带空格，算作说明。
  disease_confirm_002 confirm [确认皮炎方向] value=disease_002 5/3 #1000
    结合前面的表现，目前更符合「皮炎」这个方向吗？
    option yes 符合 -> disease_002 set 10 #1
    option no 不符合 -> disease_002 zero 0 #2
  disease_confirm_003 confirm [确认肠胃炎方向] value=disease_003 5/3 #1000
    结合前面的表现，目前更符合「肠胃炎」这个方向吗？
    option yes 符合 -> disease_003 set 10 #1
    option no 不符合 -> disease_003 zero 0 #2
  disease_confirm_004 confirm [确认肺炎方向] value=disease_004 5/3 #1000
    结合前面的表现，目前更符合「肺炎」这个方向吗？
    option yes 符合 -> disease_004 set 10 #1
    option no 不符合 -> disease_004 zero 0 #2
stage recommend 药品推荐与注意事项 (按确认的疾病方向推荐方案、商品和注意事项) primary=disease #4
  recommend_fallback fallback [推荐兜底话术] value= 0/0 #100
    目前没有确认的疾病方向，本次先不推荐商品，请如实记录沟通结果。
  recommend_combination_001 message [感冒加强方案] value=disease_001 5/3 #1000 products=["SKU2":"雾化液";]
    症状较重时使用{{ input.product_names }}。
  recommend_combination_002 message [感冒基础方案] value=disease_001 5/3 #1001 products=["SKU1":"止咳糖浆";]
    已为您准备{{input.product_names}}，{{input.product_names}}请按说明服用。
  recommend_combination_003 message [感冒补充方案] value=disease_001 5/3 #1002 products=[" SKU3 ":" 益生菌 ";]
    搭配益生菌。
  recommend_note_001 message [感冒注意事项] value=disease_001 5/3 #1003
    注意保暖。
  recommend_note_002 message [感冒注意事项] value=disease_001 5/3 #1004
    按时服药。
  recommend_combination_004 message [肺炎住院方案] value=disease_004 5/3 #1000 products=[]
    建议到院治疗。
  recommend_note_003 message [肺炎注意事项] value=disease_004 5/3 #1001
    及时复查。
linkage symptom_sub_001 -> symptom_002 contributes_to 8 #0
linkage symptom_sub_002 -> symptom_003 contributes_to 8 #1
linkage symptom_003 -> disease_001 contributes_to 5 #2
linkage symptom_003 -> disease_004 contributes_to 5 #3
linkage symptom_002 -> disease_003 contributes_to 5 #4
linkage symptom_002 -> disease_001 contributes_to 5 #5
adapter input.input_symptom_tags="发热" -> symptom_001 w8 #0
adapter input.input_symptom_tags="呕吐" -> symptom_002 w8 #1
adapter input.input_symptom_tags="咳嗽" -> symptom_003 w8 #2
adapter input.input_symptom_tags="腹泻" -> symptom_004 w8 #3
adapter input.input_symptom_tags="呕吐物带血" -> symptom_sub_001 w8 #4
adapter input.input_symptom_tags="干咳" -> symptom_sub_002 w8 #5
adapter input.input_symptom_tags="打喷嚏" -> symptom_sub_003 w8 #6
adapter input.input_symptom_tags="软便" -> symptom_sub_004 w8 #7
adapter derived.matched_skus="SKU1" -> symptom_003 w3 #8
adapter derived.matched_skus="SKU1" -> disease_001 w3 #9
adapter derived.matched_skus="SKU9" -> symptom_004 w3 #10
adapter derived.matched_skus="SKU1" -> symptom_003 w3 #11
adapter derived.matched_skus="SKU1" -> disease_001 w3 #12
adapter derived.matched_skus="SKU4" -> symptom_002 w3 #13
adapter derived.matched_skus="SKU4" -> disease_002 w3 #14
)",
            render(*p));
}

// The files are read in a fixed order and the first failing reader's error
// comes back unchanged: with the files from position i of that order on
// missing, the error names file i.
TEST(BuildScriptPackageTest, ReportsFirstFailingReaderInReadingOrder) {
  const std::string missing = TESTDATA_DIR "/builder/missing/";
  // In reading order: the member, the missing file's name and the error
  // without the leading path.
  const struct {
    std::string KnowledgeFiles::*member;
    const char* name;
    const char* before;  // text before the path
    const char* after;   // text after the path
  } kOrder[] = {
      {&KnowledgeFiles::classificationFile, "c.json", "read pet classification ",
       ": no such file or directory"},
      {&KnowledgeFiles::smallCategoryFile, "m.json", "read pet string map ",
       ": no such file or directory"},
      {&KnowledgeFiles::askScriptFile, "a.json", "read pet script map ",
       ": no such file or directory"},
      {&KnowledgeFiles::smallAskScriptFile, "s.json", "read pet script map ",
       ": no such file or directory"},
      {&KnowledgeFiles::confirmScriptFile, "d.json", "read pet script map ",
       ": no such file or directory"},
      {&KnowledgeFiles::preGuideFile, "g.json", "read pet pre-symptom guide ",
       ": no such file or directory"},
      {&KnowledgeFiles::scriptFile, "k.json", "read pet script combinations ",
       ": no such file or directory"},
      {&KnowledgeFiles::knowledgeFile, "w.xlsx", "open pet knowledge ",
       ": no such file or directory"},
  };
  for (size_t i = 0; i < std::size(kOrder); ++i) {
    KnowledgeFiles f = testFiles();
    for (size_t j = i; j < std::size(kOrder); ++j) {
      f.*kOrder[j].member = missing + kOrder[j].name;
    }
    auto p = buildScriptPackage(f);
    ASSERT_FALSE(p) << "file " << i;
    EXPECT_EQ(kOrder[i].before + missing + kOrder[i].name + kOrder[i].after, p.error().Text());
  }
}

// The knowledge files shipped in docs/ build a valid package.
TEST(BuildScriptPackageTest, BuildsTheShippedKnowledge) {
  KnowledgeFiles f;
  for (const KnowledgeOption& option : kKnowledgeOptions) {
    f.*option.member = std::string(DOCS_DIR "/") + std::string(option.defaultPath.substr(8));
  }
  auto p = buildScriptPackage(f);
  ASSERT_TRUE(p) << p.error().Text();
  ASSERT_EQ(4u, p->Stages.size());
  EXPECT_EQ("opening", p->Stages[0].StageKey);
  EXPECT_EQ("recommend", p->Stages[3].StageKey);
  ASSERT_EQ(3u, p->Dimensions.size());
  EXPECT_FALSE(p->Dimensions[0].Values.empty());
  auto valid = scriptkit::ValidatePackageInput(*p);
  EXPECT_TRUE(valid);
}

}  // namespace
}  // namespace knowledge
