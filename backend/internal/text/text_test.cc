#include "internal/text/text.h"

#include <gtest/gtest.h>

#include <fstream>

#include "internal/testsupport/scratch_dir.h"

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
  // The short paths (sixteen and eight ASCII bytes, common three-byte
  // characters) and what follows them.
  static const struct {
    std::string_view in;
    bool valid;
  } kCases[] = {
      {"0123456789abcdef0123456789abcdef宠物", true},
      {"0123456789abcdef\xff", false},
      {"01234567\xe5\x92", false},             // cut off
      {"症状\xe0\x80\x80", false},             // overlong
      {"症状\xed\x9f\xbf\xee\x80\x80", true},  // last before the surrogates, private use
      {"\xf4\x8f\xbf\xbf", true},
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xc1\xbf", false},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(c.valid, IsValidUTF8(c.in)) << testing::PrintToString(c.in);
  std::string out;
  AppendRune(out, U'😀');
  EXPECT_EQ("😀", out);
}

TEST(CleanPathTest, Cases) {
  static const struct {
    std::string_view in;
    std::string_view want;
  } kCases[] = {
      {"", "."},
      {".", "."},
      {"./", "."},
      {"configs//config.yml", "configs/config.yml"},
      {"configs/", "configs"},
      {"a/./b/../c", "a/c"},
      {"a/..", "."},
      {"../../a", "../../a"},
      {"a/../../b", "../b"},
      {"/", "/"},
      {"/..", "/"},
      {"/xl/../../a.xml", "/a.xml"},
      {"//etc///desk/", "/etc/desk"},
      {"docs/症状分类.json", "docs/症状分类.json"},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.want, CleanPath(c.in)) << c.in;
}

TEST(ToLowerTest, Cases) {
  EXPECT_EQ("prod", ToLower("PROD"));
  EXPECT_EQ("été", ToLower("ÉTÉ"));
  EXPECT_EQ("ｐｒｏｄ", ToLower("ＰＲＯＤ"));
  EXPECT_EQ("咳嗽 x", ToLower("咳嗽 X"));
  EXPECT_EQ("a\uFFFDb", ToLower("A\xff"
                                "B"));
  EXPECT_EQ("not a zip archive", LowerFirst("Not a zip archive"));
  EXPECT_EQ("Éa", LowerFirst("Éa"));  // only an ASCII capital changes
  EXPECT_EQ("", LowerFirst(""));
}

TEST(ReadFileTest, ContentAndErrors) {
  testsupport::ScratchDir dir("text_test");
  const std::string path = dir.file("f.txt");
  std::string content(200000, 'x');
  content += std::string(1, '\0') + "咳嗽\n";
  std::ofstream(path, std::ios::binary) << content;
  auto got = ReadFile(path);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(content, *got);

  auto missing = ReadFile(dir.file("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ("open " + dir.file("missing") + ": no such file or directory", missing.error().Text());
  auto directory = ReadFile(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ("read " + dir.path() + ": is a directory", directory.error().Text());
}

}  // namespace
}  // namespace text
