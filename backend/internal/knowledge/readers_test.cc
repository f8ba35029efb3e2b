/*
 * Runs the knowledge readers on fixture files and on JSON, workbooks and zips written into scratch
 * directories, and compares results and error texts. Decoded values are mostly flattened to one
 * string by the render helpers, so a single comparison covers content, order and empty fields.
 * Error tests walk tables of input and wanted message, filling in the path because each message
 * names the file as given. Generated files must be complete on disk before a reader is called, and
 * the table loops overwrite the same file name from case to case. Further tests check that both
 * JSON lexers give the same tree or error, and that cells are trimmed.
 */
#include "internal/knowledge/readers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xlsxwriter.h>
#include <zip.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/knowledge/json_document.h"
#include "internal/knowledge/files.h"
#include "internal/testsupport/scratch_dir.h"
#include "internal/testsupport/write_zip.h"

namespace knowledge {
namespace {

using namespace std::string_view_literals;

// TESTDATA_DIR has to be defined outside this code as a string giving the fixture root. The tests
// compare messages with the path built here, so the same string must go to the reader and into the
// wanted text.
std::string testdata(const std::string& name) {
  return std::string(TESTDATA_DIR) + "/knowledge/" + name;
}

// Replaces "{file}" in a wanted message with the path under test.
std::string withFile(std::string want, const std::string& path) {
  // The search restarts from the front after each replacement, so every marker is filled in; 6 is
  // the length of "{file}". A path that itself contained "{file}" would keep this loop running
  // forever.
  for (size_t at; (at = want.find("{file}")) != std::string::npos;) want.replace(at, 6, path);
  return want;
}

// An entry with neither title nor template still shows up as "[|]", so an entry that was dropped
// and one that is merely empty give different strings.
std::string render(const std::vector<petScriptEntry>& entries) {
  std::string out;
  for (const auto& e : entries) out += "[" + e.Title + "|" + e.Template + "]";
  return out;
}

// Empty parts keep their separators: a combination named 雾化 with weight -1 and no script starts
// "雾化/-1//", and its products follow in parentheses. Nothing is escaped, so test values should not
// rely on slashes or parentheses to tell fields apart.
std::string render(const petCombination& c) {
  std::string out = c.Name + "/" + std::to_string(c.Weight) + "/" + c.Script + "/";
  for (const auto& p : c.Products) out += "(" + p.SKUCode + "," + p.ProductName + ")";
  return out;
}

TEST(ReadClassificationTest, DecodesThePayloadDocument) {
  auto c = readClassification(testdata("classification.json"));
  // ASSERT leaves the test here on failure; the lines below dereference the result, which holds a
  // value only on success.
  ASSERT_TRUE(c) << c.error().Text();
  std::string got;
  for (const auto& g : c->Symptoms) {
    // The label is written before the loop over Subs, so a group with no entries still yields a
    // line such as "symptom 消化道:" and its loss would be noticed.
    got += "symptom " + g.Type + ":";
    for (const auto& s : g.Subs) got += " " + s;
    got += "\n";
  }
  for (const auto& g : c->Diagnosis) {
    got += "diagnosis " + g.Type + ":";
    for (const auto& s : g.Subs) got += " " + s.SubType;
    got += "\n";
  }
  EXPECT_EQ(
      "symptom 呼吸道: 干咳 湿咳\n"
      "symptom 消化道:\n"
      "diagnosis 咳嗽: 犬窝咳 支气管炎\n"
      "diagnosis 呕吐:\n",
      got);
}

TEST(ReadStringMapTest, LaterKeyWinsAndNullIsEmpty) {
  auto m = readStringMap(testdata("string_map.json"));
  ASSERT_TRUE(m) << m.error().Text();
  // Whole maps are compared, so an unexpected extra key fails the test just as a wrong value does.
  // Keys with an empty text must be present, not left out.
  EXPECT_EQ((std::map<std::string, std::string>{
                {"干咳", "咳嗽"}, {"湿咳", "咳嗽"}, {"空", ""}, {"作废", ""}, {"吐黄水", "呕吐"}}),
            *m);
  // White space after the document is allowed.
  EXPECT_TRUE(readStringMap(testdata("trailing_space.json")));
}

TEST(ReadPetScriptMapTest, EntriesInFileOrderWithKeysInAnyCase) {
  auto m = readPetScriptMap(testdata("script_map.json"));
  ASSERT_TRUE(m) << m.error().Text();
  // The size is asserted first, so a key beyond the three looked up below cannot slip in. Those
  // lookups use at(), which throws on an absent key where operator[] would quietly insert an empty
  // list and let the emptiness checks pass.
  ASSERT_EQ(3u, m->size());
  EXPECT_EQ(
      "[病因|多由支气管败血波氏杆菌引起。][注意事项|{{input.pet_name}}"
      "要避免剧烈运动。][|]",
      render(m->at("犬窝咳")));
  EXPECT_TRUE(m->at("空列表").empty());
  EXPECT_TRUE(m->at("无").empty());
}

TEST(ReadPreGuideTest, ReadsTheGuideList) {
  auto g = readPreGuide(testdata("pre_guide.json"));
  ASSERT_TRUE(g) << g.error().Text();
  EXPECT_EQ("[开场|先说说{{input.pet_name}}最近的情况吧。][补充|]", render(*g));
}

TEST(ReadCombinationsTest, RegroupsByDisease) {
  auto c = readCombinations(testdata("combinations.json"));
  ASSERT_TRUE(c) << c.error().Text();
  // The empty text counts as a symptom of its own and must be in the set, although it adds no line
  // of its own to the diseases rendered below.
  EXPECT_EQ((std::set<std::string>{"", "咳嗽", "呕吐"}), c->Symptoms);
  std::string got;
  // std::map walks its keys in byte order, not file order, which is why 支气管炎 comes before 犬窝咳 and
  // 胃炎 in the wanted text. Only the combinations inside one disease follow the file. A disease
  // with no combinations keeps its key and prints as "胃炎:", and the spaces in " SKU-002 " stay
  // because the JSON readers do not trim.
  for (const auto& [disease, list] : c->ByDisease) {
    got += disease + ":";
    for (const auto& comb : list) got += " " + render(comb);
    got += "\n";
  }
  // 犬窝咳 stands under both symptoms: its groups are joined in file order.
  EXPECT_EQ(
      "支气管炎: 雾化/-1//( SKU-002 ,雾化液)\n"
      "犬窝咳: "
      "基础方案/5/您买的{{purchased_products}}可以继续用。/(SKU-001,止咳片) "
      "加强方案/9// 止吐/9//\n"
      "胃炎:\n",
      got);
}

// Texts, integers and white space read as written, whether the document
// takes the short way (plain texts and integers of up to 18 digits) or is
// handed to the full parser (a "\u" escape, longer numbers); the first
// failure of each kind is the full parser's.
TEST(JSONReadersTest, ValuesAsWritten) {
  // 123456789012345678 has 18 digits and takes the short way, while 9223372036854775807, the
  // largest signed 64-bit value, has 19 and goes to the full parser. 18446744073709551616 is 2^64,
  // too large even for an unsigned 64-bit integer, so it is reported as not being an integer at
  // all, unlike 9223372036854775808, for which the Errors test wants "out of range".
  static const struct {
    const char* combination;  // one element of a "combinations" list
    const char* want;         // rendered, or the error after "at <pointer>: "
  } kCases[] = {
      {R"({"name": "a\"b\\c\/d", "script": "\b\f\n\r\t", "weight": 7})", "a\"b\\c/d/7/\b\f\n\r\t/"},
      {R"({"name": "\u4e2d\ud83d\udc36\u0041", "weight": 0})", "中🐶A/0//"},
      {" \t\r\n{ \"name\" : \"犬\xF0\x9F\x90\xB6\" , \"weight\" : -0 , \"products\" : [ ] } ",
       "犬🐶/0//"},
      {R"({"name": "\u0041", "weight": -0})", "A/0//"},
      {R"({"weight": 123456789012345678})", "/123456789012345678//"},
      {R"({"weight": -123456789012345678})", "/-123456789012345678//"},
      {R"({"weight": 9223372036854775807})", "/9223372036854775807//"},
      {R"({"weight": -9223372036854775808})", "/-9223372036854775808//"},
      {R"({"weight": 1, "weight": 2, "WEIGHT": 3})", "/3//"},
      {R"({"name": null, "weight": null, "products": [{"sku_code": "S", "product_name": "\u00e9"}]})",
       "/0//(S,é)"},
      {R"({"weight": 18446744073709551616})",
       "at /s/d/combinations/0/weight: expected an integer, found the number "
       "18446744073709551616"},
      {R"({"weight": 1.0})",
       "at /s/d/combinations/0/weight: expected an integer, found the number 1.0"},
      {R"({"weight": 1e2})",
       "at /s/d/combinations/0/weight: expected an integer, found the number 1e2"},
      {R"({"weight": true})", "at /s/d/combinations/0/weight: expected an integer, found true"},
  };
  testsupport::ScratchDir dir("knowledge_test");
  const std::string path = dir.file("combinations.json");
  for (const auto& c : kCases) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the reader opens it. The element is wrapped as the sole combination of disease "d"
    // under symptom "s", which gives error pointers their fixed start "/s/d/combinations/0".
    std::ofstream(path, std::ios::binary)
        << R"({"s": {"d": {"combinations": [)" << c.combination << "]}}}";
    auto got = readCombinations(path);
    std::string rendered;
    if (!got) {
      rendered = got.error().Text();
      const std::string prefix = "parse pet script combinations " + path + ": ";
      // The prefix is cut only when it is there, so an error of another kind stays whole and shows
      // itself in the failed comparison.
      if (rendered.starts_with(prefix)) rendered.erase(0, prefix.size());
    } else {
      // If "d" were absent, operator[] would add an empty list and the result would be an empty
      // string, which matches no wanted text in the table.
      for (const auto& comb : got->ByDisease["d"]) rendered += render(comb);
    }
    EXPECT_EQ(c.want, rendered) << c.combination;
  }
}

TEST(JSONReadersTest, Errors) {
  // Each reader as "path -> error text, or empty on success".
  using reader = std::string (*)(const std::string&);
  // The readers return different result types, so each is wrapped to give plain text, and the
  // unary plus turns the captureless lambda into a function pointer that fits one table column.
  // Success gives an empty string, which differs from every wanted message below, so a file
  // accepted by mistake fails its case.
  static const reader kClassification = +[](const std::string& p) {
    auto r = readClassification(p);
    return r ? std::string() : r.error().Text();
  };
  static const reader kStringMap = +[](const std::string& p) {
    auto r = readStringMap(p);
    return r ? std::string() : r.error().Text();
  };
  static const reader kScriptMap = +[](const std::string& p) {
    auto r = readPetScriptMap(p);
    return r ? std::string() : r.error().Text();
  };
  static const reader kPreGuide = +[](const std::string& p) {
    auto r = readPreGuide(p);
    return r ? std::string() : r.error().Text();
  };
  static const reader kCombinations = +[](const std::string& p) {
    auto r = readCombinations(p);
    return r ? std::string() : r.error().Text();
  };
  // One fixture may serve several readers: trailing.json yields the same syntax complaint behind
  // two different prefixes, and string_map.json is valid JSON of the wrong shape for the script
  // map. The name "." resolves to the fixture directory itself. An absent and a null payload both
  // reach the inner parse as empty text, so their message lacks the word "wrapper", unlike a
  // payload of the wrong type.
  static const struct {
    reader read;
    const char* file;
    const char* want;
  } kCases[] = {
      {kStringMap, "missing.json", "read pet string map {file}: no such file or directory"},
      {kClassification, "missing.json",
       "read pet classification {file}: no such file or directory"},
      {kScriptMap, "missing.json", "read pet script map {file}: no such file or directory"},
      {kPreGuide, "missing.json", "read pet pre-symptom guide {file}: no such file or directory"},
      {kCombinations, ".", "read pet script combinations {file}: is a directory"},
      {kStringMap, "bom.json",
       "parse pet string map {file}: invalid JSON: the document begins with a "
       "byte-order mark"},
      {kStringMap, "trailing.json",
       "parse pet string map {file}: invalid JSON at line 2, column 2: invalid "
       "literal; "
       "expected end of input"},
      {kPreGuide, "list_not_object.json",
       "parse pet pre-symptom guide {file}: at the top level: expected an "
       "object, found a list"},
      {kScriptMap, "title_object.json",
       "parse pet script map {file}: at /犬窝咳/0/title: expected text, found "
       "an object"},
      {kScriptMap, "string_map.json",
       "parse pet script map {file}: at /干咳: expected a list, found text"},
      {kCombinations, "weight_fraction.json",
       "parse pet script combinations {file}: at "
       "/咳嗽/犬窝咳/combinations/0/weight: expected an "
       "integer, found the number 2.5"},
      {kCombinations, "weight_quoted.json",
       "parse pet script combinations {file}: at "
       "/咳嗽/犬窝咳/combinations/0/weight: expected an "
       "integer, found text"},
      {kCombinations, "weight_huge.json",
       "parse pet script combinations {file}: at "
       "/咳嗽/犬窝咳/combinations/0/weight: the number "
       "9223372036854775808 is out of range"},
      {kClassification, "payload_object.json",
       "parse pet classification wrapper {file}: at /consultPayload: expected "
       "text, found an "
       "object"},
      {kClassification, "payload_missing.json",
       "parse pet classification {file}: invalid JSON: the document is empty"},
      {kClassification, "payload_null.json",
       "parse pet classification {file}: invalid JSON: the document is empty"},
      {kClassification, "payload_bad.json",
       "parse pet classification {file}: at /symptoms: expected a list, found "
       "an object"},
      {kClassification, "trailing.json",
       "parse pet classification wrapper {file}: invalid JSON at line 2, "
       "column 2: invalid "
       "literal; expected end of input"},
  };
  for (const auto& c : kCases) {
    std::string path = testdata(c.file);
    EXPECT_EQ(withFile(c.want, path), c.read(path)) << c.file;
  }
}

// Syntax errors name the line and the column (in bytes, 1-based) where the
// parser gave up, with the parser's complaint but without the text it read.
TEST(JSONReadersTest, SyntaxErrorPositions) {
  testsupport::ScratchDir dir("knowledge_test");
  static const struct {
    // This is a string_view because some documents contain NUL bytes. Those literals need the sv
    // suffix: without it the length would be taken up to the first NUL and the rest of the
    // document would be lost.
    std::string_view content;
    // Columns count bytes, not characters: in {"咳嗽": "\xff"} the two Chinese characters take six
    // bytes, which puts the bad byte at column 13. A raw line feed inside a string is reported at
    // column 0 of the following line, because the line count has already moved on when the parser
    // stops there.
    const char* want;  // after "parse pet script map <file>: "
  } kCases[] = {
      // The strict parser would take a NUL for the end of the input.
      {"{}\n\0{\"garbage\": [1,2"sv,
       "invalid JSON at line 2, column 1: unexpected NUL byte outside a string"},
      {"\0{}"sv, "invalid JSON at line 1, column 1: unexpected NUL byte outside a string"},
      {"{\"a\": [1,\0]}"sv,
       "invalid JSON at line 1, column 10: unexpected NUL byte outside a string"},
      {"{\"a\\\"\": \"x\0\"}"sv,
       "invalid JSON at line 1, column 11: invalid string: control character U+0000 (NUL) must "
       "be escaped to \\u0000"},
      {"{\n  \"咳嗽\": [\n    {\"title\": tru}\n  ]\n}",
       "invalid JSON at line 3, column 18: invalid literal"},
      {"[1,\n",
       "invalid JSON at line 2, column 1: unexpected end of input; expected '[', '{', or a "
       "literal"},
      {"[1,",
       "invalid JSON at line 1, column 4: unexpected end of input; expected '[', '{', or a "
       "literal"},
      {"{\"a\": \"x\ny\"}",
       "invalid JSON at line 2, column 0: invalid string: control character U+000A (LF) must be "
       "escaped to \\u000A or \\n"},
      {"{\"a\" 1}", "invalid JSON at line 1, column 6: unexpected number literal; expected ':'"},
      {"{\"咳嗽\": \"\xff\"}",
       "invalid JSON at line 1, column 13: invalid string: ill-formed UTF-8 byte"},
      {"{\"a\": [1 2]}",
       "invalid JSON at line 1, column 10: unexpected number literal; expected ']'"},
      {"{\"a\": \"'; expected x'\" x}",
       "invalid JSON at line 1, column 24: invalid literal; expected '}'"},
      {"\r\n\r\n  }",
       "invalid JSON at line 3, column 3: unexpected '}'; expected '[', '{', or a literal"},
      {"{\"a\": 1e999999}",
       "invalid JSON at line 1, column 14: number overflow parsing '1e999999'"},
  };
  for (const auto& c : kCases) {
    const std::string path = dir.file("doc.json");
    // Inserting a string_view writes its full length, embedded NULs included, and binary mode
    // keeps "\r\n" exactly as given, so the positions in the messages match the bytes in the
    // table.
    std::ofstream(path, std::ios::binary) << c.content;
    auto got = readPetScriptMap(path);
    ASSERT_FALSE(got) << testing::PrintToString(c.content);
    EXPECT_EQ("parse pet script map " + path + ": " + c.want, got.error().Text());
  }
}

// The fast lexer reads what it accepts into the tree the strict parser
// builds, and leaves the rest to it: both give the same tree or error.
TEST(JSONDocumentTest, FastLexerReadsAsTheStrictParser) {
  // The tree keeps both members of a repeated key, so letting the later one win is left to the
  // readers above it. The letter before a number is its kind: -0 becomes the signed integer i0,
  // and a 21-digit number, too long for 64 bits, becomes a float that keeps its digits as written.
  // "[01]" fails at column 3 because 0 already ends a number.
  static const struct {
    std::string_view doc;
    const char* want;
  } kCases[] = {
      {R"({"a": [1, -2, 1.5, true, false, null, "x\n\u00e9"], "a": {}})",
       "{\"a\":[u1,i-2,f1.5,true,false,null,\"x\\x0aé\",],\"a\":{},}"},
      {R"(["症状", "\"", "\\", "\/"])", "[\"症状\",\"\\\"\",\"\\\\\",\"/\",]"},
      {"-0", "i0"},
      {"123456789012345678901", "f123456789012345678901"},
      {"{}\0"sv, "error: invalid JSON at line 1, column 3: unexpected NUL byte outside a string"},
      {"[01]", "error: invalid JSON at line 1, column 3: unexpected number literal; expected ']'"},
  };
  for (const auto& c : kCases) {
    // Both lexers are held to the same literal text, not just to each other, so a mistake they
    // shared would still be caught.
    EXPECT_EQ(c.want, renderJSON(c.doc, jsonLexers::kFast)) << testing::PrintToString(c.doc);
    EXPECT_EQ(c.want, renderJSON(c.doc, jsonLexers::kStrictOnly)) << testing::PrintToString(c.doc);
  }
}

TEST(ExcelValueTest, TrimsAndToleratesShortRows) {
  // The three cells cover an ideographic space next to text, an empty cell and a cell of nothing
  // but white space. Index 3 below is one past the end and must give an empty text, not an access
  // out of range.
  const std::vector<std::string> cells = {" 咳嗽\u3000", "", "\t\n"};
  EXPECT_EQ("咳嗽", excelValue(cells, 0));
  EXPECT_EQ("", excelValue(cells, 2));
  EXPECT_EQ("", excelValue(cells, 3));
}

// A cell of a generated workbook: text, or a number when written with num().
struct cell {
  // The implicit conversion lets tables mix bare literals and num() in one brace list. The text is
  // copied, so a pointer into a temporary string is enough as an argument.
  cell(const char* t) : text(t) {}  // NOLINT: tables read better without braces
  std::string text;
  bool number = false;
};
cell num(const char* t) {
  cell c(t);
  c.number = true;
  return c;
}
using sheet = std::vector<std::vector<cell>>;

// Writes the sheets with libxlsxwriter; an empty text writes no cell.
void writeWorkbook(const std::string& path, const std::vector<sheet>& sheets) {
  lxw_workbook* wb = workbook_new(path.c_str());
  // ASSERT macros return only from the function they stand in, which therefore has to return void.
  // A failure here marks the test as failed, but the caller carries on to its reader.
  ASSERT_NE(nullptr, wb);
  for (const sheet& s : sheets) {
    // Sheets are added in vector order, so sheets[0] is the one the reader looks at. A null name
    // lets the library choose a default.
    lxw_worksheet* ws = workbook_add_worksheet(wb, nullptr);
    for (size_t r = 0; r < s.size(); ++r) {
      // An empty inner vector writes nothing but still uses up its row index, so it leaves a gap
      // and later rows keep their sheet numbers: a table entry at index 3 is row 4 in error
      // messages.
      for (size_t c = 0; c < s[r].size(); ++c) {
        const cell& v = s[r][c];
        auto row = static_cast<lxw_row_t>(r);
        auto col = static_cast<lxw_col_t>(c);
        if (v.number) {
          // A number is stored as a double. The 13-digit code 6901234567892 lies below 2^53, so it
          // is held exactly and can be expected back digit for digit.
          worksheet_write_number(ws, row, col, std::strtod(v.text.c_str(), nullptr), nullptr);
        } else if (!v.text.empty()) {
          worksheet_write_string(ws, row, col, v.text.c_str(), nullptr);
        }
      }
    }
  }
  // Closing is what writes the file and frees the workbook; until then there is nothing complete
  // for a reader to open.
  ASSERT_EQ(LXW_NO_ERROR, workbook_close(wb));
}

std::string render(const std::vector<petKnowledgeRow>& rows) {
  std::string out;
  for (const auto& r : rows) {
    out += r.Symptom + "|" + r.Disease + "|" + r.SKUCode + "|" + r.ProductName + "\n";
  }
  return out;
}

TEST(ReadPetKnowledgeTest, ReadsRowsByHeaderTitles) {
  testsupport::ScratchDir dir("knowledge_test");
  std::string path = dir.file("knowledge.xlsx");
  // The title 疾病 stands in columns 3 and 7 and the right one wins, so "不读" must not appear in the
  // result. The row with only a product is skipped although it has text, since symptom and disease
  // are both empty. The plan "A" is read past: its column is required, but the row type has no
  // field for it.
  writeWorkbook(path,
                {{
                    {"备注", " 商品标题 ", "疾病", "SKU_CODE", "方案", "症状\u3000", "疾病"},
                    {"", "止咳片", "不读", num("6901234567892"), "A", " 咳嗽\u3000", "犬窝咳"},
                    {},
                    {"只有商品", "雾化液", "", "SKU-9"},  // no symptom, no disease
                    {"", "", "", "", "", "呕吐", "胃炎"},
                    {"", "", "", "", "", "腹泻", " 肠炎 "},
                }});
  auto rows = readPetKnowledge(path);
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_EQ(
      "咳嗽|犬窝咳|6901234567892|止咳片\n"
      "呕吐|胃炎||\n"
      "腹泻|肠炎||\n",
      render(*rows));
}

// Cells lose the white space around them, whatever character it is; the
// characters next to white space that trimming must keep stay.
TEST(ReadPetKnowledgeTest, CellsTrimmedOfEveryWhiteSpace) {
  // Trimming byte by byte would cut into neighbouring characters. U+3000 is E3 80 80 and the kept
  // U+3001 is E3 80 81; U+00A0 is C2 A0 and the kept ¢ is C2 A2.
  static const char* const kSpaces[] = {
      " ",      "\t",     "\v",     "\u0085", "\u00A0", "\u1680", "\u2000",
      "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
  };
  // Edge characters that share a lead or last byte with white space.
  static const char* const kKept[] = {"咳", "¢", "ᚁ", "‐", "〡", "a", "\u2060", "\u3001"};
  sheet rows = {{"症状", "疾病", "方案", "SKU_CODE", "商品标题"}};
  std::string want;
  // The 13 spaces and 8 kept characters give 104 rows, whose order in the sheet must match the
  // order in which the wanted text is built.
  for (const char* space : kSpaces) {
    for (const char* kept : kKept) {
      // The kept character stands at both ends, so trimming is tested against it from the left and
      // from the right.
      const std::string name = std::string(kept) + "x" + kept;
      // The space goes on both sides of the symptom, after the disease and before the product, so
      // each end is also tested alone.
      rows.push_back(
          {(space + name + space).c_str(), (name + space).c_str(), "", "", (space + name).c_str()});
      want += name + "|" + name + "||" + name + "\n";
    }
  }
  testsupport::ScratchDir dir("knowledge_test");
  std::string path = dir.file("spaces.xlsx");
  writeWorkbook(path, {rows});
  auto got = readPetKnowledge(path);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(want, render(*got));
}

TEST(ReadPetKnowledgeTest, RowEndingBeforeTheSKUColumn) {
  testsupport::ScratchDir dir("knowledge_test");
  std::string path = dir.file("short.xlsx");
  // The second row stops after two cells while SKU_CODE and 商品标题 are at positions 3 and 4. Missing
  // trailing cells have to read as empty instead of failing the row.
  writeWorkbook(path, {{{"症状", "疾病", "方案", "SKU_CODE", "商品标题"}, {"咳嗽", "肺炎"}}});
  auto rows = readPetKnowledge(path);
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_EQ("咳嗽|肺炎||\n", render(*rows));
}

TEST(ReadPetKnowledgeTest, Errors) {
  // A blank first row followed by another row is taken as a header without titles, so 症状, the
  // first one required, is reported missing; a sheet with no rows at all ends in "contains no
  // data". In the row 4 case the header, one good row and a blank row come first, and the U+3000
  // disease cell trims to empty. The good row before it does not save the result.
  static const struct {
    const char* name;
    std::vector<sheet> sheets;
    const char* want;
  } kCases[] = {
      {"no 方案",
       {{{"症状", "疾病", "SKU_CODE", "商品标题"}, {"咳嗽", "肺炎"}}},
       "pet knowledge is missing column \"方案\""},
      {"blank first row",
       {{{}, {"症状", "疾病", "方案", "SKU_CODE", "商品标题"}}},
       "pet knowledge is missing column \"症状\""},
      {"header only",
       {{{"症状", "疾病", "方案", "SKU_CODE", "商品标题"}}},
       "pet knowledge contains no data"},
      {"no row at all", {{}}, "pet knowledge contains no data"},
      {"only skipped rows",
       {{{"症状", "疾病", "方案", "SKU_CODE", "商品标题"}, {"", "", "x", "SKU-1"}}},
       "pet knowledge contains no data"},
      {"symptom without disease",
       {{{"症状", "疾病", "方案", "SKU_CODE", "商品标题"},
         {"咳嗽", "肺炎"},
         {},
         {"咳嗽", "\u3000"}}},
       "pet knowledge row 4 must contain 症状 and 疾病"},
      {"disease without symptom",
       {{{"症状", "疾病", "方案", "SKU_CODE", "商品标题"}, {"", "肺炎"}}},
       "pet knowledge row 2 must contain 症状 and 疾病"},
      {"header only on the second sheet",
       {{{"说明"}, {"咳嗽", "肺炎"}},
        {{"症状", "疾病", "方案", "SKU_CODE", "商品标题"}, {"咳嗽", "肺炎"}}},
       "pet knowledge is missing column \"症状\""},
  };
  testsupport::ScratchDir dir("knowledge_test");
  for (const auto& c : kCases) {
    std::string path = dir.file("bad.xlsx");
    writeWorkbook(path, c.sheets);
    auto rows = readPetKnowledge(path);
    ASSERT_FALSE(rows) << c.name;
    EXPECT_EQ(c.want, rows.error().Text()) << c.name;
  }
}

// A knowledge file that is not a regular file, or is far larger than any
// corpus, is refused with its name before anything is read: a named pipe
// would hold the seeding transaction open, /dev/zero would never end.
TEST(KnowledgeFilesTest, OnlyRegularFilesOfBoundedSize) {
  testsupport::ScratchDir dir("knowledge_test");
  const std::string fifo = dir.file("pipe");
  // The pipe has no writer, so a reader that simply opened it for blocking reads would hang this
  // test instead of failing it.
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  const std::string zero = dir.file("zero");
  // The check has to apply to the target of the link: the wanted cause speaks of a character
  // device, not of a link.
  ASSERT_EQ(0, ::symlink("/dev/zero", zero.c_str()));
  const std::string sparse = dir.file("sparse");
  // truncate() works only on an existing file, so an empty one is created first. Growing it to one
  // byte past the limit tests the exact boundary without writing that much data.
  std::ofstream(sparse, std::ios::binary) << "";
  ASSERT_EQ(0, ::truncate(sparse.c_str(), static_cast<off_t>(kMaxFileBytes + 1)));
  const std::string tooLarge = "larger than the limit of " + std::to_string(kMaxFileBytes) +
                               " bytes (" + std::to_string(kMaxFileBytes + 1) + " bytes)";
  const struct {
    std::string path;
    std::string cause;
  } kCases[] = {
      {fifo, "not a regular file but a named pipe"},
      {zero, "not a regular file but a character device"},
      {dir.path(), "is a directory"},
      {sparse, tooLarge},
  };
  // JSON and workbook readers must give the same cause for the same path; only the words before it
  // differ.
  for (const auto& c : kCases) {
    auto json = readStringMap(c.path);
    ASSERT_FALSE(json) << c.path;
    EXPECT_EQ("read pet string map " + c.path + ": " + c.cause, json.error().Text());
    auto book = readPetKnowledge(c.path);
    ASSERT_FALSE(book) << c.path;
    EXPECT_EQ("open pet knowledge " + c.path + ": " + c.cause, book.error().Text());
  }
}

TEST(ReadPetKnowledgeTest, BrokenWorkbooks) {
  const std::string rels =
      R"(<Relationships><Relationship Id="r1" Type="x/worksheet" Target="worksheets/sheet1.xml"/>)"
      R"(<Relationship Id="r2" Type="x/sharedStrings" Target="sharedStrings.xml"/></Relationships>)";
  const std::string workbook =
      R"(<workbook xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
      R"(<sheets><sheet name="知识" r:id="r1"/></sheets></workbook>)";
  // The rows go into the sheet part verbatim, which lets a case supply malformed XML. The shared
  // string table holds one entry, so index 0 is the only valid one and the 7 used below points
  // past it.
  auto sheetWith = [&](const std::string& rows) {
    return std::vector<std::pair<std::string, std::string>>{
        {"xl/workbook.xml", workbook},
        {"xl/_rels/workbook.xml.rels", rels},
        {"xl/sharedStrings.xml", "<sst><si><t>症状</t></si></sst>"},
        {"xl/worksheets/sheet1.xml", "<worksheet><sheetData>" + rows + "</sheetData></worksheet>"}};
  };
  // Each cell refers to shared string 0, so a short row can stand for a great deal of text. The
  // cells carry no position attribute and are placed by their order in the row.
  auto repeated = [](size_t cells) {
    std::string row = "<row>";
    for (size_t i = 0; i < cells; ++i) row += R"(<c t="s"><v>0</v></c>)";
    return row + "</row>";
  };
  // The header uses inline strings, so it stays valid whichever shared string table a case brings
  // along.
  static const std::string kHeaderRow =
      R"(<row><c t="inlineStr"><is><t>症状</t></is></c><c t="inlineStr"><is><t>疾病</t></is></c>)"
      R"(<c t="inlineStr"><is><t>方案</t></is></c><c t="inlineStr"><is><t>SKU_CODE</t></is></c>)"
      R"(<c t="inlineStr"><is><t>商品标题</t></is></c></row>)";
  // The first word of a message tells the stage that failed. The 32 MiB shared string exceeds the
  // limit for one string and is refused on opening. A string of exactly 1048576 bytes is within
  // that limit, but 300 cells naming it come to 314572800 bytes, over the 268435456 allowed for a
  // sheet, so reading breaks off during iteration.
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // empty: not a zip
    const char* want;
  } kCases[] = {
      {"not a zip", {}, "open pet knowledge {file}: not a zip archive"},
      {"no worksheet",
       {{"xl/workbook.xml", "<workbook><sheets/></workbook>"}},
       "pet knowledge {file} has no worksheet"},
      {"sheet part missing",
       {{"xl/workbook.xml", workbook}, {"xl/_rels/workbook.xml.rels", rels}},
       "read pet knowledge worksheet: xl/worksheets/sheet1.xml: part is "
       "missing"},
      {"bad shared string", sheetWith(kHeaderRow + R"(<row><c t="s"><v>7</v></c></row>)"),
       "read pet knowledge row 2: cell A2: shared string \"7\" does not exist"},
      {"broken sheet XML", sheetWith(kHeaderRow + "<row><c></row>"),
       "iterate pet knowledge: xl/worksheets/sheet1.xml: line 1: mismatched "
       "tag"},
      // A few tens of kilobytes compressed: one long shared string that
      // every cell of a row names.
      {"shared string longer than a cell",
       testsupport::SheetWorkbook(repeated(400), {std::string(size_t{32} << 20, 'a')}),
       "open pet knowledge {file}: xl/sharedStrings.xml: shared string 0 is longer than 1048576 "
       "bytes"},
      {"sheet naming more text than a sheet holds",
       testsupport::SheetWorkbook(kHeaderRow + repeated(300), {std::string(size_t{1} << 20, 'a')}),
       "iterate pet knowledge: xl/worksheets/sheet1.xml: the cells hold more than 268435456 bytes "
       "of text"},
  };
  testsupport::ScratchDir dir("knowledge_test");
  for (const auto& c : kCases) {
    std::string path = dir.file("broken.xlsx");
    if (c.files.empty()) {
      // The text begins with the letters PK, as zip signatures do, so those two bytes alone must
      // not be enough to pass as an archive.
      std::ofstream(path) << "PK but not really";
    } else {
      testsupport::WriteZip(path, c.files);
    }
    auto rows = readPetKnowledge(path);
    ASSERT_FALSE(rows) << c.name;
    EXPECT_EQ(withFile(c.want, path), rows.error().Text()) << c.name;
  }
  // Unreadable paths are reported in the system's words, like the JSON files.
  auto missing = readPetKnowledge(dir.file("missing.xlsx"));
  ASSERT_FALSE(missing);
  EXPECT_EQ("open pet knowledge " + dir.file("missing.xlsx") + ": no such file or directory",
            missing.error().Text());
  // An empty name is used to address the scratch directory itself, so the message has to carry
  // that path exactly as dir.file("") builds it.
  auto directory = readPetKnowledge(dir.file(""));
  ASSERT_FALSE(directory);
  EXPECT_EQ("open pet knowledge " + dir.file("") + ": is a directory", directory.error().Text());
}

}  // namespace
}  // namespace knowledge
