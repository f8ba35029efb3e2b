#include "internal/text/text.h"

#include <gtest/gtest.h>

namespace text {
namespace {

TEST(QuoteTest, Cases) {
  static const struct {
    std::string_view in;
    std::string_view want;
  } kCases[] = {
      {"", R"("")"},
      {"configs", R"("configs")"},
      {"../docs/症状-疾病-话术.json", R"("../docs/症状-疾病-话术.json")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"a\nb\tc\r\x07", R"("a\nb\tc\r\a")"},
      {std::string_view("\x00\x1b", 2), R"("\x00\x1b")"},
      {"\x7f", R"("\x7f")"},
      {"\xff", R"("\xff")"},
      {"\xe4\xb8", R"("\xe4\xb8")"},  // truncated sequence: bytes escaped
      {"\u3000x\u00a0", R"("\u3000x\u00a0")"},
      {"\u200b", R"("\u200b")"},
      {"emoji 😀", R"("emoji 😀")"},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.want, Quote(c.in)) << c.in;
}

TEST(TrimSpaceTest, UnicodeWhiteSpace) {
  static const struct {
    std::string_view in;
    std::string_view want;
  } kCases[] = {
      {"", ""},
      {"  a b  ", "a b"},
      {"\u3000症状\u3000", "症状"},
      {"\t\n\v\f\r x \u00a0\u2003", "x"},
      {"\u3000\u3000", ""},
      {"中", "中"},
      {"a\xe3\x80", "a\xe3\x80"},  // a truncated U+3000 is not white space
  };
  for (const auto& c : kCases) EXPECT_EQ(c.want, TrimSpace(c.in)) << c.in;
}

TEST(UTF8Test, DecodeAndValidate) {
  EXPECT_EQ(U'症', DecodeRune("症").value);
  EXPECT_EQ(3, DecodeRune("症").width);
  EXPECT_EQ(kInvalid, DecodeRune("\xc0\x80").value);  // overlong
  EXPECT_TRUE(IsValidUTF8("宠物 ok \xef\xbf\xbd"));
  EXPECT_FALSE(IsValidUTF8("bad \xed\xa0\x80"));  // surrogate
  std::string out;
  AppendRune(out, U'😀');
  EXPECT_EQ("😀", out);
}

}  // namespace
}  // namespace text
