#include "internal/knowledge/package_builder.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "internal/knowledge/package_builder_internal.h"
#include "internal/knowledge/test_corpus.h"
#include "internal/scriptkit/validator.h"
#include "internal/text/text.h"

namespace knowledge {
namespace {

KnowledgeFiles testFiles() { return TestCorpusFiles(TESTDATA_DIR "/builder"); }

// A script as a line of its fields, its content and its options.
std::string renderScript(const scriptkit::ScriptInput& s) {
  std::string out = "  " + s.ScriptKey + " " + s.ScriptType + " [" + s.Name +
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
    out += "    option " + o.OptionKey + " " + o.Label + " -> " + o.TargetDimensionValueKey + " " +
           o.Effect + " " + std::to_string(o.EffectValue) + " #" + std::to_string(o.SortOrder) +
           "\n";
  }
  return out;
}

std::string renderStageHead(const scriptkit::StageInput& st) {
  return "stage " + st.StageKey + " " + st.Name + " (" + st.Purpose +
         ") primary=" + st.PrimaryDimensionKey + " #" + std::to_string(st.SortOrder) + "\n";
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
    out += renderStageHead(st);
    for (const auto& s : st.Scripts) out += renderScript(s);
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

// Built from the files' bytes read before, the package is the one the
// files give, and no file is read: the paths, which may name nothing by
// then, only name the file in messages (a bad byte included).
TEST(BuildScriptPackageTest, FromBytesReadBefore) {
  const KnowledgeFiles files = testFiles();
  KnowledgeContents contents;
  for (size_t i = 0; i < kKnowledgeOptions.size(); ++i) {
    const std::string& path = files.*kKnowledgeOptions[i].member;
    auto bytes = text::ReadFile(path, kMaxFileBytes);
    ASSERT_TRUE(bytes) << bytes.error().Text();
    contents.Bytes[i] = std::move(*bytes);
    contents.Paths.*kKnowledgeOptions[i].member = "gone/" + std::to_string(i);
  }
  auto fromFiles = buildScriptPackage(files);
  ASSERT_TRUE(fromFiles) << fromFiles.error().Text();
  auto fromBytes = buildScriptPackage(contents);
  ASSERT_TRUE(fromBytes) << fromBytes.error().Text();
  EXPECT_EQ(render(*fromFiles), render(*fromBytes));

  static const struct {
    size_t option;  // position in kKnowledgeOptions
    const char* bytes;
    const char* error;
  } kBroken[] = {
      {6, "{", "parse pet pre-symptom guide gone/6: "},
      {1, "PK", "open pet knowledge gone/1: "},
  };
  for (const auto& c : kBroken) {
    KnowledgeContents broken = contents;
    broken.Bytes[c.option] = c.bytes;
    auto p = buildScriptPackage(broken);
    ASSERT_FALSE(p) << c.error;
    EXPECT_TRUE(p.error().Text().starts_with(c.error)) << p.error().Text();
  }
}

// Counts of texts, in text order: "confirm 12, info 30".
std::string tally(const std::map<std::string, size_t>& counts) {
  std::string out;
  for (const auto& [what, n] : counts)
    out += (out.empty() ? "" : ", ") + what + " " + std::to_string(n);
  return out;
}

// The package built from the knowledge files shipped in docs/, found by the
// options' default paths from the back end's folder as the commands run:
// per dimension its size and ends; per stage its scripts by type, by
// thresholds and their options; the linkages and adapters by kind; and a
// few scripts and adapters in full. A reader or builder that drops, adds,
// reorders or alters anything changes some line.
TEST(ShippedKnowledgeTest, GoldenSummary) {
  KnowledgeFiles f;
  for (const KnowledgeOption& option : kKnowledgeOptions) {
    f.*option.member = std::string(BACKEND_DIR "/") + std::string(option.defaultPath);
  }
  auto p = buildScriptPackage(f);
  ASSERT_TRUE(p) << p.error().Text();

  std::string got = "package " + p->Name + " start=" + p->StartStageKey + "\n";
  for (const auto& d : p->Dimensions) {
    got += "dim " + d.DimKey + " " + d.Name + ": " + std::to_string(d.Values.size()) + " values";
    if (!d.Values.empty()) {
      got += ", " + d.Values.front().ValueKey + " " + d.Values.front().Name + " .. " +
             d.Values.back().ValueKey + " " + d.Values.back().Name;
    }
    got += "\n";
  }
  size_t productLists = 0, products = 0;
  for (const auto& st : p->Stages) {
    std::map<std::string, size_t> types, thresholds;
    size_t options = 0;
    for (const auto& sc : st.Scripts) {
      ++types[sc.ScriptType];
      ++thresholds[std::to_string(sc.ShowThreshold) + "/" + std::to_string(sc.ConfirmThreshold)];
      options += sc.Options.size();
      if (sc.Products) {
        ++productLists;
        products += sc.Products->size();
      }
    }
    got += "stage " + st.StageKey + ": " + std::to_string(st.Scripts.size()) + " scripts (" +
           tally(types) + "); thresholds " + tally(thresholds) + "; " + std::to_string(options) +
           " options\n";
  }
  got +=
      "products: " + std::to_string(products) + " in " + std::to_string(productLists) + " lists\n";
  std::map<std::string, size_t> linkages, adapters;
  for (const auto& l : p->Linkages) {
    ++linkages[l.RelationType + " " + std::to_string(l.Contribution)];
  }
  for (const auto& ad : p->Adapters) {
    ++adapters[ad.SourceField + " w" + std::to_string(ad.Weight)];
  }
  got += "linkages: " + std::to_string(p->Linkages.size()) + " (" + tally(linkages) + ")\n";
  got += "adapters: " + std::to_string(p->Adapters.size()) + " (" + tally(adapters) + ")\n";

  // In full: the first script of each kind of key, the last script of each
  // stage, and the adapters of the bar code that the workbook stores as a
  // number.
  std::set<std::string> kinds;
  for (const auto& st : p->Stages) {
    for (const auto& sc : st.Scripts) {
      std::string kind = sc.ScriptKey.substr(0, sc.ScriptKey.find_last_of('_'));
      if (kinds.insert(kind).second) got += renderScript(sc);
    }
    got += "last of " + st.StageKey + ":\n" + renderScript(st.Scripts.back());
  }
  for (const auto& ad : p->Adapters) {
    if (ad.MatchValue != "6971234560015") continue;
    got += "adapter " + ad.SourceField + "=\"" + ad.MatchValue + "\" -> " +
           ad.TargetDimensionValueKey + " w" + std::to_string(ad.Weight) + " #" +
           std::to_string(ad.SortOrder) + "\n";
  }
  EXPECT_EQ(R"golden(package 宠物问诊问药话术包 start=opening
dim symptom 症状: 12 values, symptom_001 发热 .. symptom_012 食欲不振
dim symptom_sub 症状小类: 30 values, symptom_sub_001 不爱动 .. symptom_sub_030 鼻头干热
dim disease 疾病分型: 16 values, disease_001 体内寄生虫感染 .. disease_016 跳蚤过敏性皮炎
stage opening: 1 scripts (template 1); thresholds 0/0 1; 0 options
stage symptom: 60 scripts (confirm 12, fallback 3, info 45); thresholds 0/0 3, 5/3 57; 24 options
stage diagnosis: 48 scripts (confirm 16, fallback 1, message 31); thresholds 0/0 1, 5/3 47; 32 options
stage recommend: 39 scripts (fallback 1, message 38); thresholds 0/0 1, 5/3 38; 0 options
products: 42 in 23 lists
linkages: 60 (contributes_to 5 30, contributes_to 8 30)
adapters: 142 (derived.matched_skus w3 100, input.input_symptom_tags w8 42)
  opening_greeting template [开场话术] value= 0/0 #10
    您好{{input.customer_name}}，我是宠物健康顾问。想先了解一下{{input.pet_name}}目前的健康状况，帮您判断合适的护理方向。
last of opening:
  opening_greeting template [开场话术] value= 0/0 #10
    您好{{input.customer_name}}，我是宠物健康顾问。想先了解一下{{input.pet_name}}目前的健康状况，帮您判断合适的护理方向。
  symptom_guide_001 fallback [引导话术说明来意] value= 0/0 #100
    您好，为了给{{input.pet_name}}推荐合适的护理方案，我先跟您确认几个身体情况，大概需要两三分钟。
  symptom_confirm_001 confirm [确认发热症状] value=symptom_001 5/3 #1000
    {{input.pet_name}}有没有「发热」方面的问题？
    option yes 有 -> symptom_001 set 8 #1
    option no 没有 -> symptom_001 zero 0 #2
  symptom_ask_001 info [发热体温] value=symptom_001 5/3 #1100
    有没有给{{input.pet_name}}测过肛温？狗狗和猫咪正常体温大约在38到39度之间。
  symptom_sub_ask_001 info [体温升高测温方式] value=symptom_sub_002 5/3 #5000
    体温是用肛温计测的，还是摸耳朵、鼻头感觉烫？
last of symptom:
  symptom_sub_ask_018 info [频繁抓挠夜间情况] value=symptom_sub_028 5/3 #5000
    晚上睡觉时也会被痒醒、一直抓吗？
  diagnosis_fallback fallback [拟诊兜底话术] value= 0/0 #100
    暂时无法明确具体方向，建议先完整记录主诉，由医生结合检查进一步判断。
  disease_confirm_001 confirm [确认体内寄生虫感染方向] value=disease_001 5/3 #1000
    结合前面的表现，目前更符合「体内寄生虫感染」这个方向吗？
    option yes 符合 -> disease_001 set 10 #1
    option no 不符合 -> disease_001 zero 0 #2
  disease_copy_001 message [体内寄生虫感染病因] value=disease_001 5/3 #1100
    蛔虫、绦虫、球虫等体内寄生虫多通过食物、环境或跳蚤传播。
last of diagnosis:
  disease_copy_031 message [跳蚤过敏性皮炎典型表现] value=disease_016 5/3 #1101
    瘙痒和红疹多集中在腰背部和尾根附近，可以在被毛里找到跳蚤或黑色跳蚤粪便。
  recommend_fallback fallback [推荐兜底话术] value= 0/0 #100
    目前没有确认的疾病方向，本次先不推荐商品，请如实记录沟通结果。
  recommend_combination_001 message [体内寄生虫感染驱虫方案] value=disease_001 5/3 #1000 products=["6971234560015":"驱宝 犬猫体内驱虫片 0.5g×4片";"6971234560022":"驱宝 犬猫体内外同驱滴剂（中型犬）1支";]
    {{input.pet_name}}按体重足量驱虫，驱虫片和滴剂不要同一天使用，您购买的{{input.product_names}}用法我再给您发一份说明。
  recommend_note_001 message [体内寄生虫感染注意事项] value=disease_001 5/3 #1001
    按体重足量驱虫，幼宠每月一次，成年宠物每三个月一次；驱虫后注意收集粪便，及时清理环境。
last of recommend:
  recommend_note_015 message [跳蚤过敏性皮炎注意事项] value=disease_016 5/3 #1001
    除了给{{input.pet_name}}做体外驱虫，家里的地毯、沙发和窝垫也要一起清洁除蚤；之后坚持每月定期体外驱虫。
adapter derived.matched_skus="6971234560015" -> symptom_011 w3 #80
adapter derived.matched_skus="6971234560015" -> disease_001 w3 #81
)golden",
            got);
}

}  // namespace
}  // namespace knowledge
