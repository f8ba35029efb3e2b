#include "internal/knowledge/suggest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace knowledge {
namespace {

TEST(SuggestTest, EditDistanceCountsCharacters) {
  static const struct {
    const char* a;
    const char* b;
    size_t distance;
  } kCases[] = {
      {"", "", 0},
      {"呕吐", "呕吐", 0},
      {"呕土", "呕吐", 1},
      {"腹泻", "腹写", 1},
      {"咳嗽", "咳", 1},
      {"", "发热", 2},
      {"pet_nam", "pet_name", 1},
      {"ab", "ba", 2},
      {"犬窝咳", "犬咳窝", 2},
      {"腹泻呕吐", "咳嗽发热", 4},
      {"kitten", "sitting", 3},
      {"猫下泌尿道综合征", "猫泌尿综合征", 2},
      {"abcdefgh", "ghabcdef", 4},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.distance, EditDistance(c.a, c.b)) << c.a << " / " << c.b;
    EXPECT_EQ(c.distance, EditDistance(c.b, c.a)) << c.b << " / " << c.a;
    // Bounded: the distance up to the limit, the limit plus one beyond.
    for (size_t limit = 0; limit <= 3; ++limit) {
      EXPECT_EQ(std::min(c.distance, limit + 1), EditDistance(c.a, c.b, limit))
          << c.a << " / " << c.b << " within " << limit;
      EXPECT_EQ(std::min(c.distance, limit + 1), EditDistance(c.b, c.a, limit))
          << c.b << " / " << c.a << " within " << limit;
    }
  }
}

// The names of the sample's symptoms and diseases, in file order.
const std::vector<std::string> kKnown = {
    "咳嗽",           "打喷嚏",          "呕吐",   "腹泻",
    "食欲不振",       "皮肤瘙痒",        "脱毛",   "发热",
    "胰腺炎",         "急性肠胃炎",      "犬窝咳", "犬细小病毒感染",
    "跳蚤过敏性皮炎", "猫下泌尿道综合征"};

TEST(SuggestTest, OneCharacterTyposFindTheIntendedName) {
  static const struct {
    const char* typo;
    const char* meant;
  } kCases[] = {
      // Two characters: either one replaced, one dropped or one added.
      {"呕土", "呕吐"},
      {"区吐", "呕吐"},
      {"腹写", "腹泻"},
      {"复泻", "腹泻"},
      {"咳", "咳嗽"},
      {"咳嗽嗽", "咳嗽"},
      // Three characters, at the start, middle and end.
      {"大喷嚏", "打喷嚏"},
      {"打盆嚏", "打喷嚏"},
      {"打喷涕", "打喷嚏"},
      {"打喷", "打喷嚏"},
      {"胰线炎", "胰腺炎"},
      // Four characters.
      {"食欲不镇", "食欲不振"},
      {"食语不振", "食欲不振"},
      {"皮肤搔痒", "皮肤瘙痒"},
      {"皮肤瘙", "皮肤瘙痒"},
      // Five and six characters.
      {"急性肠胃严", "急性肠胃炎"},
      {"急姓肠胃炎", "急性肠胃炎"},
      {"犬细小病毒感", "犬细小病毒感染"},
      {"跳早过敏性皮炎", "跳蚤过敏性皮炎"},
      {"跳蚤过敏性炎", "跳蚤过敏性皮炎"},
  };
  for (const auto& c : kCases) {
    auto best = Suggest(c.typo, kKnown);
    ASSERT_TRUE(best) << c.typo;
    EXPECT_EQ(c.meant, kKnown[*best]) << c.typo;
  }
}

TEST(SuggestTest, TwoEditsOnlyForLongNamesAndNeverAGuess) {
  static const struct {
    const char* name;
    const char* meant;  // nullptr: no suggestion
  } kCases[] = {
      {"慢性肠炎", nullptr},             // four characters, two edits away: too far
      {"感冒", nullptr},                 // nothing close
      {"犬细小病毒", "犬细小病毒感染"},  // five characters, two dropped
      {"急性肠胃炎症状", "急性肠胃炎"},  // seven characters, two added
      {"过敏性疾病", nullptr},           // five characters, four away
      {"咳嗽", nullptr},                 // a known name is never suggested for itself
      {"", nullptr},
  };
  for (const auto& c : kCases) {
    auto best = Suggest(c.name, kKnown);
    if (c.meant == nullptr) {
      EXPECT_FALSE(best) << c.name << " got " << (best ? kKnown[*best] : "");
    } else {
      ASSERT_TRUE(best) << c.name;
      EXPECT_EQ(c.meant, kKnown[*best]) << c.name;
    }
  }
}

TEST(SuggestTest, RanksSubstitutionsFirstThenFileOrder) {
  // 咳 is one deletion from 咳嗽 and one substitution from 发: the
  // substitution of the same length wins although 咳嗽 comes first.
  EXPECT_EQ(1u, Suggest("咳", {"咳嗽", "发"}).value_or(9));
  // Two substitutions of equal rank: the earlier candidate wins.
  EXPECT_EQ(0u, Suggest("感帽", {"感冒", "感帽子", "敢帽"}).value_or(9));
  EXPECT_EQ(1u, Suggest("感帽", {"感帽子", "敢帽", "感冒"}).value_or(9));
  // One edit beats two whatever the order.
  EXPECT_EQ(1u, Suggest("犬细小病毒", {"犬细小病毒感染", "犬细小病毒感"}).value_or(9));
}

}  // namespace
}  // namespace knowledge
