/*
 * Checks the text helpers mostly by tables: a loop runs the rows through one function and prints
 * the input where the result differs. Many rows sit on a boundary, such as a cut-off sequence, the
 * last code point before a forbidden range or a path that climbs above its start. The file tests
 * create real files, a named pipe and a symbolic link in a scratch folder. They compare whole
 * error messages, so rewording an error in the library breaks them.
 */
#include "internal/text/text.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "internal/testsupport/scratch_dir.h"

namespace text {
namespace {

TEST(QuoteTest, Cases) {
  // The row with a NUL gives its length explicitly, since a view made from a plain literal would
  // end at the NUL and be empty. The cut-off "\xe4\xb8" yields two escapes because an invalid
  // sequence decodes one byte at a time.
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

// The same escapes without the quoting: texts from files on a terminal.
TEST(EscapeNonPrintableTest, Cases) {
  // The second row is a terminal's title sequence: ESC and BEL must come out as visible text, \x1b
  // and \a.
  static const struct {
    std::string_view in;
    std::string_view want;
  } kCases[] = {
      {"呕吐 \"a\\b\"", "呕吐 \"a\\b\""},  // quotes and backslashes as they are
      {"\x1b]0;x\x07\x7f", R"(\x1b]0;x\a\x7f)"},
      {"a\nb\xff", R"(a\nb\xff)"},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.want, EscapeNonPrintable(c.in)) << c.in;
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
  // C0 80 would be a two-byte form of U+0000, which UTF-8 allows only as a single byte.
  EXPECT_EQ(kInvalid, DecodeRune("\xc0\x80").value);  // overlong
  // The last three bytes are U+FFFD itself, correctly encoded. Its value equals kInvalid, so a
  // validator must tell it from a decoding failure by its width, 3 instead of 1.
  EXPECT_TRUE(IsValidUTF8("宠物 ok \xef\xbf\xbd"));
  // ED A0 80 would encode U+D800, the first surrogate.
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
  // PrintToString escapes the input, as several rows are not valid UTF-8 and would garble the
  // failure message.
  for (const auto& c : kCases)
    EXPECT_EQ(c.valid, IsValidUTF8(c.in)) << testing::PrintToString(c.in);
  std::string out;
  AppendRune(out, U'😀');
  EXPECT_EQ("😀", out);
}

TEST(CleanPathTest, Cases) {
  // In "a/../../b" the first ".." removes "a" and the second has nothing left to remove, so it
  // stays: "../b". The rooted "/xl/../../a.xml" drops it instead.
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
  // The literal is split because a hex escape takes all hex digits that follow: "\xffB" would read
  // B as part of the number.
  EXPECT_EQ("a\uFFFDb", ToLower("A\xff"
                                "B"));
  EXPECT_EQ("not a zip archive", LowerFirst("Not a zip archive"));
  // É starts with a byte above 0x7F, so a test of the first byte alone leaves it as it is.
  EXPECT_EQ("Éa", LowerFirst("Éa"));  // only an ASCII capital changes
  EXPECT_EQ("", LowerFirst(""));
}

TEST(ReadFileTest, ContentAndErrors) {
  testsupport::ScratchDir dir("text_test");
  const std::string path = dir.file("f.txt");
  std::string content(200000, 'x');
  // The NUL is added as a counted string, since appending the literal "\0" would add nothing. It
  // shows that content is not cut at a NUL.
  content += std::string(1, '\0') + "咳嗽\n";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read.
  std::ofstream(path, std::ios::binary) << content;
  // The limit is exactly the file's size, 200008 bytes, so it must be inclusive.
  auto got = ReadFile(path, content.size());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(content, *got);

  // A missing file fails on opening, so the message starts with "open"; the refusals in the next
  // test start with "read".
  auto missing = ReadFile(dir.file("missing"), 100);
  ASSERT_FALSE(missing);
  EXPECT_EQ("open " + dir.file("missing") + ": no such file or directory", missing.error().Text());
}

// Only regular files are read, and only up to the limit: a file that never
// ends or is far too large is refused before anything is read, and a named
// pipe without a writer does not hold the caller.
TEST(ReadFileTest, RefusesWhatIsNotARegularFileOfBoundedSize) {
  testsupport::ScratchDir dir("text_test");
  const std::string fifo = dir.file("pipe.json");
  // Nobody opens this pipe for writing, so a plain blocking open for reading would hang the test
  // here.
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  const std::string zero = dir.file("zero.json");
  // The link is followed, so the error names the character device behind it.
  ASSERT_EQ(0, ::symlink("/dev/zero", zero.c_str()));
  const std::string sparse = dir.file("sparse.json");
  {
    std::ofstream(sparse, std::ios::binary) << "";
    // Extends the empty file to 2147483648 bytes without writing data. The shift is done in off_t
    // because 2 << 30 does not fit in an int.
    ASSERT_EQ(0, ::truncate(sparse.c_str(), off_t{2} << 30));
  }
  const std::string exact = dir.file("exact.json");
  std::ofstream(exact, std::ios::binary) << std::string(1000, 'x');

  static const uint64_t kLimit = 1000;
  const struct {
    std::string path;
    const char* error;  // after "read <path>: "; nullptr: read
  } kCases[] = {
      {fifo, "not a regular file but a named pipe"},
      {zero, "not a regular file but a character device"},
      {dir.path(), "is a directory"},
      {sparse, "larger than the limit of 1000 bytes (2147483648 bytes)"},
      {exact, nullptr},
  };
  for (const auto& c : kCases) {
    auto r = ReadFile(c.path, kLimit);
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << c.path << ": " << r.error().Text();
      EXPECT_EQ(kLimit, r->size());
      continue;
    }
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ("read " + c.path + ": " + c.error, r.error().Text());
    // The same path opened directly must give the bare message; the "read <path>: " in front comes
    // from ReadFile.
    auto opened = OpenRegularFile(c.path, kLimit);
    ASSERT_FALSE(opened) << c.path;
    EXPECT_EQ(c.error, opened.error().Text());
  }
}

}  // namespace
}  // namespace text
