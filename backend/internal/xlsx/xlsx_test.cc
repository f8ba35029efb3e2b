#include "internal/xlsx/xlsx.h"

#include <gtest/gtest.h>
#include <xlsxwriter.h>
#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "internal/testsupport/scratch_dir.h"
#include "internal/testsupport/write_zip.h"
#include "internal/text/text.h"
#include "internal/xlsx/xml_check.h"

namespace xlsx {
namespace {

using parts = testsupport::ZipParts;

// Every row as "<number>:<cell>|<cell>...", one line each; a failed row
// shows its error and a broken sheet ends with "error: ...".
std::string render(const std::string& path, size_t sheet = 0, Parsers parsers = Parsers::kFast) {
  auto book = Workbook::Open(path, parsers);
  if (!book) return "open: " + book.error().Text();
  auto rows = book->OpenRows(sheet);
  if (!rows) return "rows: " + rows.error().Text();
  std::string out;
  while (rows->Next()) {
    out += std::to_string(rows->Number()) + ":";
    auto cells = rows->Cells();
    if (!cells) {
      out += " " + cells.error().Text() + "\n";
      continue;
    }
    for (size_t i = 0; i < cells->size(); ++i) out += (i ? "|" : "") + (*cells)[i];
    out += "\n";
  }
  if (rows->Err()) out += "error: " + rows->Err()->Text() + "\n";
  return out;
}

const char kContentTypes[] =
    R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>)";

// A workbook of hand-written parts: the workbook lists its sheets in the
// order given, each sheet's part named as given.
parts handWritten(const std::vector<std::pair<std::string, std::string>>& sheets,
                  const std::string& sharedStrings = "", const std::string& styles = "") {
  std::string workbook =
      R"(<?xml version="1.0"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
      R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>)";
  std::string rels =
      R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
  parts out;
  for (size_t i = 0; i < sheets.size(); ++i) {
    std::string id = "rId" + std::to_string(i + 1);
    workbook += "<sheet name=\"S" + std::to_string(i + 1) + "\" sheetId=\"" +
                std::to_string(i + 1) + "\" r:id=\"" + id + "\"/>";
    rels += "<Relationship Id=\"" + id +
            "\" "
            "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
            "relationships/"
            "worksheet\" Target=\"" +
            sheets[i].first + "\"/>";
  }
  workbook += "</sheets></workbook>";
  if (!sharedStrings.empty()) {
    rels +=
        R"(<Relationship Id="rS" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/>)";
    out.emplace_back("xl/sharedStrings.xml", sharedStrings);
  }
  if (!styles.empty()) {
    rels +=
        R"(<Relationship Id="rT" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="/xl/styles.xml"/>)";
    out.emplace_back("xl/styles.xml", styles);
  }
  rels += "</Relationships>";
  out.emplace_back("[Content_Types].xml", kContentTypes);
  out.emplace_back(
      "_rels/.rels",
      R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>)");
  out.emplace_back("xl/workbook.xml", workbook);
  out.emplace_back("xl/_rels/workbook.xml.rels", rels);
  for (const auto& [target, xml] : sheets) {
    std::string part = target[0] == '/' ? target.substr(1) : "xl/" + target;
    if (size_t up = part.find("worksheets/../"); up != std::string::npos) part.erase(up, 14);
    out.emplace_back(part, xml);
  }
  return out;
}

std::string sheetXML(const std::string& rows, const std::string& prefix = "") {
  std::string p = prefix.empty() ? "" : prefix + ":";
  std::string ns = prefix.empty() ? "xmlns" : "xmlns:" + prefix;
  return "<?xml version=\"1.0\"?><" + p + "worksheet " + ns +
         "=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><" + p + "sheetData>" +
         rows + "</" + p + "sheetData></" + p + "worksheet>";
}

// The sample every producer writes: a header, a row of strings and
// numbers, a blank row, a row whose first cells are missing, and a row
// with a formula's text result and a boolean.
const char kSampleRendered[] =
    "1:症状|疾病|SKU_CODE\n"
    "2:咳嗽|1234567890123|1.5\n"
    "3:\n"
    "4:||C 列\n"
    "5:ab|TRUE\n";

void writeWithLibrary(const std::string& path, bool constantMemory) {
  lxw_workbook_options options{};
  options.constant_memory = constantMemory ? LXW_TRUE : LXW_FALSE;  // inline strings
  lxw_workbook* wb = workbook_new_opt(path.c_str(), &options);
  ASSERT_NE(nullptr, wb);
  lxw_worksheet* ws = workbook_add_worksheet(wb, "知识");
  worksheet_write_string(ws, 0, 0, "症状", nullptr);
  worksheet_write_string(ws, 0, 1, "疾病", nullptr);
  worksheet_write_string(ws, 0, 2, "SKU_CODE", nullptr);
  worksheet_write_string(ws, 1, 0, "咳嗽", nullptr);
  worksheet_write_number(ws, 1, 1, 1234567890123.0, nullptr);
  worksheet_write_number(ws, 1, 2, 1.5, nullptr);
  worksheet_write_string(ws, 3, 2, "C 列", nullptr);
  worksheet_write_formula_str(ws, 4, 0, "=\"a\"&\"b\"", nullptr, "ab");
  worksheet_write_boolean(ws, 4, 1, 1, nullptr);
  // A second sheet that must never be read.
  lxw_worksheet* other = workbook_add_worksheet(wb, "其他");
  worksheet_write_string(other, 0, 0, "not this one", nullptr);
  ASSERT_EQ(LXW_NO_ERROR, workbook_close(wb));
}

TEST(WorkbookTest, ProducersReadTheSame) {
  testsupport::ScratchDir dir("xlsx_test");
  std::string shared = dir.file("shared.xlsx");
  std::string inlined = dir.file("inline.xlsx");
  std::string hand = dir.file("hand.xlsx");
  writeWithLibrary(shared, false);
  writeWithLibrary(inlined, true);
  // Hand-written: prefixed elements, no reference attributes, rich text
  // runs with a phonetic run, an absolute sheet target, a str result.
  testsupport::WriteZip(
      hand, handWritten({{"/xl/worksheets/data.xml",
                          sheetXML("<x:row><x:c t=\"s\"><x:v>0</x:v></x:c><x:c "
                                   "t=\"s\"><x:v>1</x:v></x:c>"
                                   "<x:c "
                                   "t=\"inlineStr\"><x:is><x:t>SKU_CODE</x:t></x:is></x:c></x:row>"
                                   "<x:row><x:c "
                                   "t=\"inlineStr\"><x:is><x:r><x:t>咳</x:t></x:r><x:r><x:t>嗽</"
                                   "x:t>"
                                   "</x:r><x:rPh><x:t>ke</x:t></x:rPh></x:is></"
                                   "x:c><x:c><x:v>1.234567890123E+12</x:v>"
                                   "</x:c><x:c><x:v>1.5</x:v></x:c></x:row>"
                                   "<x:row r=\"4\"><x:c r=\"C4\" "
                                   "t=\"s\"><x:v>2</x:v></x:c></x:row>"
                                   "<x:row><x:c "
                                   "t=\"str\"><x:f>\"a\"&amp;\"b\"</x:f><x:v>ab</x:v></x:c>"
                                   "<x:c t=\"b\"><x:v>1</x:v></x:c></x:row>",
                                   "x")}},
                        R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
                        R"(<si><t>症状</t></si><si><r><t>疾</t></r><r><rPr/><t>病</t></r></si>)"
                        R"(<si><t xml:space="preserve">C 列</t></si></sst>)"));
  for (const std::string& path : {shared, inlined, hand}) {
    EXPECT_EQ(kSampleRendered, render(path)) << path;
  }
}

TEST(WorkbookTest, FirstSheetIsTheWorkbooksFirst) {
  testsupport::ScratchDir dir("xlsx_test");
  std::string path = dir.file("order.xlsx");
  // The first sheet of the workbook lives in sheet2.xml, the second in
  // sheet1.xml; targets relative to xl/ and with a "..".
  testsupport::WriteZip(
      path, handWritten({{"worksheets/sheet2.xml",
                          sheetXML("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>first</t>"
                                   "</is></c></row>")},
                         {"worksheets/../worksheets/sheet1.xml",
                          sheetXML("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>second</t>"
                                   "</is></c></row>")}}));
  auto book = Workbook::Open(path);
  ASSERT_TRUE(book) << book.error().Text();
  EXPECT_EQ((std::vector<std::string>{"S1", "S2"}), book->SheetNames());
  EXPECT_EQ("1:first\n", render(path, 0));
  EXPECT_EQ("1:second\n", render(path, 1));
}

TEST(WorkbookTest, NumbersAsDisplayed) {
  // Style i uses the format of kFormats[i]; 164 and up are custom codes.
  const std::string styles =
      R"(<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
      R"(<numFmts count="2"><numFmt numFmtId="164" formatCode="0.000"/>)"
      R"(<numFmt numFmtId="165" formatCode="yyyy-mm-dd"/></numFmts>)"
      R"(<cellStyleXfs count="1"><xf numFmtId="49"/></cellStyleXfs><cellXfs>)"
      R"(<xf numFmtId="0"/><xf numFmtId="49"/><xf numFmtId="2"/><xf numFmtId="3"/>)"
      R"(<xf numFmtId="10"/><xf numFmtId="164"/><xf numFmtId="165"/></cellXfs></styleSheet>)";
  static const struct {
    int style;
    const char* stored;
    const char* shown;
  } kCases[] = {
      {0, "1234567890123", "1234567890123"},
      {0, "6901234567892000000", "6901234567892000000"},
      {0, "1.5", "1.5"},
      {0, "-42", "-42"},
      {0, "3.0", "3"},
      {0, "1E+3", "1000"},
      {0, "0.30000000000000004", "0.3"},
      {0, "1.5E-7", "1.5E-07"},
      {1, "007", "007"},
      {1, "1.50", "1.50"},
      {2, "1.5", "1.50"},
      {3, "1234567.4", "1,234,567"},
      {4, "0.125", "12.50%"},
      {5, "2", "2.000"},
      {6, "45000", "45000"},  // dates read as General
      {9, "12", "12"},        // a style the sheet does not define
  };
  std::string rows;
  std::string want;
  for (size_t i = 0; i < std::size(kCases); ++i) {
    std::string n = std::to_string(i + 1);
    rows += "<row r=\"" + n + "\"><c r=\"A" + n + "\" s=\"" + std::to_string(kCases[i].style) +
            "\"><v>" + kCases[i].stored + "</v></c></row>";
    want += n + ":" + kCases[i].shown + "\n";
  }
  testsupport::ScratchDir dir("xlsx_test");
  std::string path = dir.file("numbers.xlsx");
  testsupport::WriteZip(path, handWritten({{"worksheets/sheet1.xml", sheetXML(rows)}}, "", styles));
  EXPECT_EQ(want, render(path));
}

// Rows as wide as a sheet allows are decoded a few at a time (the parser
// pauses between them) and still all come out, in order.
TEST(WorkbookTest, WideRows) {
  std::string rows;
  for (int r = 1; r <= 5; ++r) {
    rows += "<row><c r=\"A" + std::to_string(r) + "\" t=\"inlineStr\"><is><t>" + std::to_string(r) +
            "</t></is></c><c r=\"XFD" + std::to_string(r) + "\"><v>" + std::to_string(r) +
            "</v></c></row>";
  }
  testsupport::ScratchDir dir("xlsx_test");
  std::string path = dir.file("wide.xlsx");
  testsupport::WriteZip(path, handWritten({{"worksheets/sheet1.xml", sheetXML(rows)}}));
  auto book = Workbook::Open(path);
  ASSERT_TRUE(book) << book.error().Text();
  auto it = book->OpenRows(0);
  ASSERT_TRUE(it) << it.error().Text();
  std::string got;
  while (it->Next()) {
    auto cells = it->Cells();
    ASSERT_TRUE(cells) << cells.error().Text();
    got += std::to_string(cells->size()) + ":" + cells->front() + "/" + cells->back() + " ";
  }
  EXPECT_EQ(nullptr, it->Err());
  EXPECT_EQ("16384:1/1 16384:2/2 16384:3/3 16384:4/4 16384:5/5 ", got);
}

TEST(WorkbookTest, DeclaredRowsComeFromTheDimension) {
  static const struct {
    const char* dimension;  // the element before sheetData, or none
    size_t declared;
  } kCases[] = {
      {"", 0},
      {"<dimension ref=\"A1:F100001\"/>", 100001},
      {"<dimension ref=\"B7\"/>", 7},
      {"<dimension ref=\"A1:XFD1048576\"/>", 1048576},
      {"<dimension ref=\"A1:A1048577\"/>", 0},
      {"<dimension ref=\"A1:F\"/>", 0},
      {"<dimension ref=\"A1:12\"/>", 0},
      {"<dimension/>", 0},
  };
  testsupport::ScratchDir dir("xlsx_test");
  for (const auto& c : kCases) {
    std::string xml = sheetXML("<row r=\"1\"><c><v>1</v></c></row><row r=\"3\"/>");
    xml.insert(xml.find("<sheetData>"), c.dimension);
    std::string path = dir.file("dimension.xlsx");
    testsupport::WriteZip(path, handWritten({{"worksheets/sheet1.xml", xml}}));
    auto book = Workbook::Open(path);
    ASSERT_TRUE(book) << book.error().Text();
    auto it = book->OpenRows(0);
    ASSERT_TRUE(it) << it.error().Text();
    size_t rows = 0;
    while (it->Next()) {
      EXPECT_EQ(c.declared, it->DeclaredRows()) << c.dimension;
      ++rows;
    }
    // A hint only: the rows are what the sheet holds.
    EXPECT_EQ(3u, rows) << c.dimension;
  }
}

TEST(WorkbookTest, EscapesInTexts) {
  testsupport::ScratchDir dir("xlsx_test");
  std::string path = dir.file("escapes.xlsx");
  testsupport::WriteZip(
      path, handWritten({{"worksheets/sheet1.xml",
                          sheetXML("<row><c t=\"s\"><v>0</v></c><c t=\"str\"><v>_x005F_x0041_</v>"
                                   "</c></row>")}},
                        "<sst><si><t>a_x000D_b_x0041_</t></si></sst>"));
  EXPECT_EQ("1:a\rbA|_x0041_\n", render(path));
}

TEST(WorkbookTest, Errors) {
  static const struct {
    const char* name;
    parts files;  // empty: the file holds "not a workbook"
    const char* want;
  } kCases[] = {
      {"not a zip", {}, "open: not a zip archive"},
      {"no workbook part",
       {{"[Content_Types].xml", kContentTypes}},
       "open: xl/workbook.xml: part is missing"},
      {"broken workbook XML",
       {{"xl/workbook.xml", "<workbook><sheets></workbook>"}},
       "open: xl/workbook.xml: line 1: mismatched tag"},
      {"entity declarations",
       {{"xl/workbook.xml", "<!DOCTYPE w [<!ENTITY a \"aaaa\">]><workbook/>"}},
       "open: xl/workbook.xml: document type declarations are not allowed"},
      {"sheet without a part",
       {{"xl/workbook.xml", "<workbook><sheets><sheet name=\"A\"/></sheets></workbook>"}},
       "rows: sheet \"A\" has no part"},
  };
  testsupport::ScratchDir dir("xlsx_test");
  for (const auto& c : kCases) {
    std::string path = dir.file("bad.xlsx");
    if (c.files.empty()) {
      std::ofstream(path) << "not a workbook";
    } else {
      testsupport::WriteZip(path, c.files);
    }
    EXPECT_EQ(c.want, render(path)) << c.name;
  }
}

// Overwrites the 4-byte field at offset field of the central directory
// entry of part (and at localField of its local header) with value, as a
// damaged archive would hold it.
void patchEntry(const std::string& path, const std::string& part, size_t field, size_t localField,
                uint32_t value) {
  auto read = text::ReadFile(path, Workbook::kMaxFileBytes);
  ASSERT_TRUE(read) << read.error().Text();
  std::string zip = std::move(*read);
  auto u16 = [&](size_t at) {
    return static_cast<size_t>(static_cast<unsigned char>(zip[at])) |
           static_cast<size_t>(static_cast<unsigned char>(zip[at + 1])) << 8;
  };
  auto put32 = [&](size_t at) {
    for (size_t i = 0; i < 4; ++i) zip[at + i] = static_cast<char>(value >> (8 * i));
  };
  bool found = false;
  for (size_t at = zip.find("PK\x01\x02"); at != std::string::npos;
       at = zip.find("PK\x01\x02", at + 4)) {
    if (zip.compare(at + 46, u16(at + 28), part) != 0) continue;
    const size_t local = u16(at + 42) | u16(at + 44) << 16;
    put32(at + field);
    put32(local + localField);
    found = true;
  }
  ASSERT_TRUE(found) << part;
  std::ofstream(path, std::ios::binary) << zip;
}

// Damage the compressed data may hide is found once a part has been read
// to its end, also when the reader needed only its beginning.
TEST(WorkbookTest, DamagedArchives) {
  constexpr size_t kCRC = 16, kLocalCRC = 14, kSize = 24, kLocalSize = 22;
  const std::string rows = "<row r=\"1\"><c t=\"s\"><v>0</v></c></row>";
  // Past the cells, which the reader does not need, more than it reads at once.
  const std::string tail =
      "<headerFooter><oddHeader>" + std::string(300 << 10, 'h') + "</oddHeader></headerFooter>";
  std::string sheet = sheetXML(rows);
  sheet.insert(sheet.rfind("</worksheet>"), tail);
  static const struct {
    const char* name;
    const char* part;
    size_t field, localField;
    bool stored;
    const char* want;
  } kCases[] = {
      {"sheet checksum", "xl/worksheets/sheet1.xml", kCRC, kLocalCRC, false,
       "1:a\nerror: xl/worksheets/sheet1.xml: checksum mismatch: the archive is damaged\n"},
      {"stored sheet checksum", "xl/worksheets/sheet1.xml", kCRC, kLocalCRC, true,
       "1:a\nerror: xl/worksheets/sheet1.xml: checksum mismatch: the archive is damaged\n"},
      {"sheet size", "xl/worksheets/sheet1.xml", kSize, kLocalSize, false,
       "1:a\nerror: xl/worksheets/sheet1.xml: size mismatch: the archive is damaged\n"},
      {"shared strings checksum", "xl/sharedStrings.xml", kCRC, kLocalCRC, false,
       "open: xl/sharedStrings.xml: checksum mismatch: the archive is damaged"},
  };
  testsupport::ScratchDir dir("xlsx_test");
  for (const auto& c : kCases) {
    std::string path = dir.file("damaged.xlsx");
    testsupport::WriteZip(
        path, handWritten({{"worksheets/sheet1.xml", sheet}}, "<sst><si><t>a</t></si></sst>"),
        c.stored);
    ASSERT_EQ("1:a\n", render(path)) << c.name;
    patchEntry(path, c.part, c.field, c.localField, 12345);
    EXPECT_EQ(c.want, render(path)) << c.name;
  }
  // Compressed data that ends before its stream does.
  std::string path = dir.file("truncated.xlsx");
  testsupport::WriteZip(path, handWritten({{"worksheets/sheet1.xml", sheet}}));
  patchEntry(path, "xl/worksheets/sheet1.xml", 20, 18, 60);  // compressed size
  EXPECT_EQ("error: xl/worksheets/sheet1.xml: compressed data ends early: the archive is damaged\n",
            render(path));
}

TEST(WorkbookTest, SheetErrors) {
  static const struct {
    const char* name;
    const char* rows;
    const char* want;
  } kCases[] = {
      {"rows before the break are read",
       "<row><c t=\"inlineStr\"><is><t>a</t></is></c></row><row><c></row>",
       "1:a\nerror: xl/worksheets/sheet1.xml: line 1: mismatched tag\n"},
      {"shared string out of range", "<row><c t=\"s\"><v>5</v></c></row><row/>",
       "1: cell A1: shared string \"5\" does not exist\n2:\n"},
      {"bad cell reference", "<row><c r=\"1A\"><v>1</v></c></row>",
       "1: cell reference \"1A\" is invalid\n"},
      {"column beyond the last", "<row><c r=\"XFE1\"><v>1</v></c></row>",
       "1: cell reference \"XFE1\" is invalid\n"},
      {"not a number", "<row><c><v>abc</v></c></row>", "1: cell A1: invalid number \"abc\"\n"},
      {"rows out of order", "<row r=\"3\"/><row r=\"2\"/>",
       "1:\n2:\n3:\nerror: xl/worksheets/sheet1.xml: row 2 follows row 3\n"},
      {"row beyond the last", "<row r=\"1048577\"/>",
       "error: xl/worksheets/sheet1.xml: row number \"1048577\" is invalid\n"},
  };
  testsupport::ScratchDir dir("xlsx_test");
  for (const auto& c : kCases) {
    std::string path = dir.file("sheet.xlsx");
    testsupport::WriteZip(path,
                          handWritten({{"worksheets/sheet1.xml", sheetXML(c.rows)}}, "<sst/>"));
    EXPECT_EQ(c.want, render(path)) << c.name;
  }
}

// Sheets are read in pieces of whole rows; whatever a piece holds that the
// row scanner does not read (a comment holding a row end tag, a row larger
// than a piece, characters or references XML forbids) is read by expat
// from there on. Either way the rows, and the errors with their line
// numbers, must be those of the whole sheet, and the same for a prefixed
// sheet, which expat reads from its start.
TEST(WorkbookTest, LargeSheetsReadAsAWhole) {
  constexpr int kRows = 30000;  // several pieces
  // Row k stands on line k + 1. A case's text goes at the start of row
  // kAt's line, in place of the row or before it.
  constexpr int kAt = 20000;
  // The cases are written with the prefix "x:", replaced by the one given.
  auto sheet = [&](std::string insert, bool replace, const std::string& prefix) {
    const std::string p = prefix.empty() ? "" : prefix + ":";
    for (size_t at = 0; (at = insert.find("x:", at)) != std::string::npos; at += p.size()) {
      insert.replace(at, 2, p);
    }
    std::string rows;
    for (int k = 1; k <= kRows; ++k) {
      if (k == kAt) rows += insert;
      if (k == kAt && replace) {
        rows += "\n";
        continue;
      }
      std::string n = std::to_string(k);
      rows += "<" + p + "row r=\"" + n + "\"><" + p + "c r=\"A" + n + "\" t=\"inlineStr\"><" + p +
              "is><" + p + "t>t" + n + "</" + p + "t></" + p + "is></" + p + "c><" + p + "c r=\"B" +
              n + "\"><" + p + "v>" + n + "</" + p + "v></" + p + "c></" + p + "row >\n";
    }
    return sheetXML("\n" + rows.substr(0, rows.size() - 1), prefix);
  };
  const std::string big(900000, 'b');
  static const struct {
    const char* name;
    std::string insert;
    bool replace;
    const char* want;
  } kCases[] = {
      {"plain", "", false, "30000 rows, 30000:t30000|30000"},
      {"comment with a row end tag", "<!-- </x:row> </x:sheetData> & -->", false,
       "30000 rows, 30000:t30000|30000"},
      {"row larger than a piece",
       "<x:row r=\"20000\"><x:c t=\"str\"><x:v>" + big + "</x:v></x:c>" + "<x:c t=\"str\"><x:v>" +
           big + "</x:v></x:c><x:c t=\"str\"><x:v>" + big +
           "</x:v></x:c><x:c><x:v>3</x:v></x:c></x:row>",
       true, "30000 rows, 30000:t30000|30000; row 20000 has 4 cells"},
      {"mismatched tag", "<x:row>\n<x:c></x:row>", true,
       "19999 rows, 19999:t19999|19999; error: xl/worksheets/sheet1.xml: "
       "line 20002: mismatched tag"},
      {"control character", "<x:row><x:c><x:v>\x01</x:v></x:c></x:row>", true,
       "19999 rows, 19999:t19999|19999; error: xl/worksheets/sheet1.xml: "
       "line 20001: not well-formed (invalid token)"},
      {"undefined entity", "\r\n<x:row><x:c><x:v>&nbsp;</x:v></x:c></x:row>", true,
       "19999 rows, 19999:t19999|19999; error: xl/worksheets/sheet1.xml: "
       "line 20002: undefined entity"},
      {"invalid character number", "<x:row><x:c><x:v>&#1;</x:v></x:c></x:row>", true,
       "19999 rows, 19999:t19999|19999; error: xl/worksheets/sheet1.xml: "
       "line 20001: reference to invalid character number"},
      {"invalid UTF-8", "<x:row><x:c><x:v>\xff</x:v></x:c></x:row>", true,
       "19999 rows, 19999:t19999|19999; error: xl/worksheets/sheet1.xml: "
       "line 20001: not well-formed (invalid token)"},
      {"junk after the rows", "</x:sheetData><x:sheetData>", true,
       "19999 rows, 19999:t19999|19999"},
      {"document type among the rows", "<!DOCTYPE x>", false,
       "19999 rows, 19999:t19999|19999; error: xl/worksheets/sheet1.xml: "
       "line 20001: not well-formed (invalid token)"},
      {"declaration among the rows", "<?xml version=\"1.0\"?>", false,
       "19999 rows, 19999:t19999|19999; error: xl/worksheets/sheet1.xml: "
       "line 20001: XML or text declaration not at start of entity"},
  };
  testsupport::ScratchDir dir("xlsx_test");
  for (const auto& c : kCases) {
    for (const std::string prefix : {"", "x"}) {
      std::string path = dir.file("large.xlsx");
      testsupport::WriteZip(
          path, handWritten({{"worksheets/sheet1.xml", sheet(c.insert, c.replace, prefix)}}));
      auto book = Workbook::Open(path);
      ASSERT_TRUE(book) << book.error().Text();
      auto rows = book->OpenRows(0);
      ASSERT_TRUE(rows) << rows.error().Text();
      size_t count = 0;
      std::string last;
      std::string note;
      while (rows->Next()) {
        ++count;
        auto cells = rows->Cells();
        ASSERT_TRUE(cells) << c.name << ": " << cells.error().Text();
        ASSERT_EQ(count, rows->Number()) << c.name;
        last = std::to_string(count) + ":";
        for (size_t i = 0; i < cells->size(); ++i) last += (i ? "|" : "") + (*cells)[i];
        if (cells->size() == 4 && (*cells)[0] == big && (*cells)[2] == big)
          note = "; row " + std::to_string(count) + " has 4 cells";
      }
      std::string got = std::to_string(count) + " rows, " + last + note;
      if (rows->Err()) got += "; error: " + rows->Err()->Text();
      EXPECT_EQ(c.want, got) << c.name << ", prefix " << prefix;
    }
  }
}

// Texts read the same whichever parser reads them: CDATA, white space,
// line ends, and a part in another encoding than UTF-8.
TEST(WorkbookTest, TextsAsExpatReadsThem) {
  const std::string sst =
      "<sst><si><t xml:space=\"preserve\"> </t></si><si><t>a\r\nb</t></si>"
      "<si><t><![CDATA[<c>]]>&amp;</t></si></sst>";
  const std::string rows =
      "<row><c t=\"s\"><v>0</v></c><c t=\"s\"><v>1</v></c>"
      "<c t=\"s\"><v>2</v></c><c t=\"str\"><v><![CDATA[x<y]]></v></c></row>";
  const std::string want = "1: |a\nb|<c>&|x<y\n";
  testsupport::ScratchDir dir("xlsx_test");
  std::string path = dir.file("texts.xlsx");
  testsupport::WriteZip(path, handWritten({{"worksheets/sheet1.xml", sheetXML(rows)}}, sst));
  EXPECT_EQ(want, render(path));

  std::string latin1 =
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><worksheet><sheetData>"
      "<row><c t=\"inlineStr\"><is><t>caf\xe9</t></is></c></row>"
      "</sheetData></worksheet>";
  testsupport::WriteZip(path, handWritten({{"worksheets/sheet1.xml", latin1}}));
  EXPECT_EQ("1:café\n", render(path));
}

// Rows of every shape read the same whether the rows are read straight
// from the text or by expat (a part declared in another encoding than
// UTF-8 is expat's throughout).
TEST(WorkbookTest, RowShapesReadAsExpatReadsThem) {
  static const struct {
    const char* name;
    std::string row;
    const char* want;
    int last;  // the number of the case's last row
  } kCases[] = {
      {"inline string", R"(<row r="1"><c r="A1" t="inlineStr"><is><t>ab</t></is></c></row>)",
       "1:ab\n", 1},
      {"runs of plain text", R"(<row><c t="inlineStr"><is><t>a</t><t/><t>b</t></is></c></row>)",
       "1:ab\n", 1},
      {"value before the runs",
       R"(<row><c t="inlineStr"><v>1</v><is><t>2</t></is><f>x</f></c></row>)", "1:12\n", 1},
      {"inline runs of another type", R"(<row><c t="str"><v>x</v><is><t>y</t></is></c></row>)",
       "1:x\n", 1},
      {"rich text runs",
       R"(<row><c t="inlineStr"><is><r><rPr><b/></rPr><t>a</t></r><r><t>b</t></r></is></c></row>)",
       "1:ab\n", 1},
      {"phonetic run",
       R"(<row><c t="inlineStr"><is><t>a</t><rPh sb="0" eb="1"><t>b</t></rPh></is></c></row>)",
       "1:a\n", 1},
      {"references",
       R"(<row><c t="inlineStr"><is><t>a&amp;b&#65;&#x42;&lt;&gt;&quot;&apos;</t></is></c></row>)",
       "1:a&bAB<>\"'\n", 1},
      {"white space kept and between elements",
       "<row r=\"1\" >\n <c r=\"A1\"\tt=\"inlineStr\" >\n  <is> <t xml:space=\"preserve\"> a "
       "</t> </is>\n </c >\n <c r=\"B1\"><v> 2 </v></c></row >",
       "1: a |2\n", 1},
      {"line ends", "<row><c t=\"inlineStr\"><is><t>a\r\nb\rc</t></is></c></row>", "1:a\nb\nc\n",
       1},
      {"CDATA", R"(<row><c t="str"><v><![CDATA[<x>]]></v></c></row>)", "1:<x>\n", 1},
      {"comment among cells", R"(<row><c><v>1</v></c><!-- c --><c><v>2</v></c></row>)", "1:1|2\n",
       1},
      {"empty row and cells", R"(<row r="1"/><row r="2"><c r="B2"/><c><v/></c></row>)",
       "1:\n2:||\n", 2},
      {"single quotes and a quote in a value",
       R"(<row r='1' spans='1:"2"'><c r='A1'><v>3</v></c></row>)", "1:3\n", 1},
      {"white space in a type", "<row><c t=\"inlineStr\t\"><is><t>a</t></is><v>7</v></c></row>",
       "1:7\n", 1},
      {"other attributes",
       R"(<row r="1" x14ac:dyDescent="0.25" ht="15"><c r="A1" s="0" cm="1"><v>4</v></c></row>)",
       "1:4\n", 1},
      {"text among cells", R"(<row>x<c><v>1</v></c></row>)", "1:1\n", 1},
      {"row number out of order", R"(<row r="3"><c><v>1</v></c></row><row r="2"/>)",
       "1:\n2:\n3:1\nerror: xl/worksheets/sheet1.xml: row 2 follows row 3\n", 1},
      {"invalid cell reference", R"(<row><c r="1A"><v>1</v></c></row>)",
       "1: cell reference \"1A\" is invalid\n", 1},
  };
  testsupport::ScratchDir dir("xlsx_test");
  const std::string path = dir.file("shapes.xlsx");
  // A plain row after the case's rows: reading goes on in step.
  const std::string next = R"(<row><c t="inlineStr"><is><t>next</t></is></c></row>)";
  for (const auto& c : kCases) {
    std::string want = c.want;
    if (want.find("error:") == std::string::npos) want += std::to_string(c.last + 1) + ":next\n";
    std::string xml = sheetXML(c.row + next);
    testsupport::WriteZip(path, handWritten({{"worksheets/sheet1.xml", xml}}));
    EXPECT_EQ(want, render(path)) << c.name;
    xml.replace(0, std::strlen("<?xml version=\"1.0\"?>"),
                "<?xml version=\"1.0\" encoding=\"US-ASCII\"?>");
    testsupport::WriteZip(path, handWritten({{"worksheets/sheet1.xml", xml}}));
    EXPECT_EQ(want, render(path)) << c.name << " (expat)";
  }
}

// Rows as "<number>: <cells> cells, <bytes> bytes" lines, a broken sheet
// ending with "error: ...": for sheets whose texts are too long to show.
std::string measure(const std::string& path, Parsers parsers) {
  auto book = Workbook::Open(path, parsers);
  if (!book) return "open: " + book.error().Text();
  auto rows = book->OpenRows(0);
  if (!rows) return "rows: " + rows.error().Text();
  std::string out;
  while (rows->Next()) {
    auto cells = rows->Cells();
    if (!cells) return out + std::to_string(rows->Number()) + ": " + cells.error().Text() + "\n";
    size_t bytes = 0;
    for (const std::string& c : *cells) bytes += c.size();
    out += std::to_string(rows->Number()) + ": " + std::to_string(cells->size()) + " cells, " +
           std::to_string(bytes) + " bytes\n";
  }
  if (rows->Err()) out += "error: " + rows->Err()->Text() + "\n";
  return out;
}

// A workbook of a few kilobytes cannot make the reader hold gigabytes: one
// shared string of 32 MiB named by a row of 400 cells once took 13 GB. The
// bounds hold on every path: rows read straight from the text, and by
// expat (prefixed names, which the row scanner leaves to it, and expat
// alone).
TEST(WorkbookTest, BoundedByBytes) {
  const std::string mib(size_t{1} << 20, 'a');
  auto row = [](const std::string& p, int number, size_t cells) {
    std::string r = "<" + p + "row r=\"" + std::to_string(number) + "\">";
    for (size_t i = 0; i < cells; ++i)
      r += "<" + p + "c t=\"s\"><" + p + "v>0</" + p + "v></" + p + "c>";
    return r + "</" + p + "row>";
  };
  static const struct {
    const char* name;
    std::vector<std::pair<int, size_t>> rows;  // row number, cells naming string 0
    size_t strings;
    size_t stringSize;
    const char* want;
  } kCases[] = {
      {"a shared string longer than a cell's text",
       {{1, 400}},
       1,
       size_t{32} << 20,
       "open: xl/sharedStrings.xml: shared string 0 is longer than 1048576 bytes"},
      {"shared strings beyond their total",
       {{1, 1}},
       65,
       size_t{1} << 20,
       "open: xl/sharedStrings.xml: shared strings hold more than 67108864 bytes"},
      {"a sheet's texts beyond their total",
       {{1, 2}, {3, 300}},
       1,
       size_t{1} << 20,
       "1: 2 cells, 2097152 bytes\n"
       "error: xl/worksheets/sheet1.xml: the cells hold more than 268435456 bytes of text\n"},
  };
  testsupport::ScratchDir dir("xlsx_test");
  const std::string path = dir.file("bounded.xlsx");
  for (const auto& c : kCases) {
    const std::vector<std::string> strings(c.strings, std::string(c.stringSize, 'a'));
    // Shared strings fail the workbook before any row is read.
    const bool rowsRead = c.want[0] != 'o';
    for (const std::string prefix : {"", "x:"}) {
      if (!rowsRead && !prefix.empty()) continue;
      std::string rows;
      for (const auto& [number, cells] : c.rows) rows += row(prefix, number, cells);
      testsupport::WriteZip(path, testsupport::SheetWorkbook(rows, strings));
      ASSERT_FALSE(testing::Test::HasFatalFailure());
      if (c.strings == 1) {
        EXPECT_LT(std::filesystem::file_size(path), 40u << 10) << c.name;
      }
      EXPECT_EQ(c.want, measure(path, Parsers::kFast)) << c.name << ", prefix " << prefix;
      EXPECT_EQ(c.want, measure(path, Parsers::kExpatOnly)) << c.name << ", prefix " << prefix;
    }
  }
}

// A part that is not well-formed is an error whichever parser reads it,
// with expat's message: the fast paths leave to expat what they would read
// otherwise. Each fault in the rows of a sheet (after a good row) and in the
// shared strings.
TEST(WorkbookTest, NotWellFormedWhicheverParserReads) {
  static const struct {
    const char* name;
    std::string cell;  // in an inline string's run of row 2, or a shared string's item
    std::string rowError;
    std::string sstError;
  } kCases[] = {
      {"\"]]>\" in a text", "<t>a]]>b</t>", "line 1: not well-formed (invalid token)",
       "line 1: not well-formed (invalid token)"},
      {"\"--\" in a comment", "<t>a</t><!-- a -- b -->", "line 1: not well-formed (invalid token)",
       "line 1: not well-formed (invalid token)"},
      {"a name starting with a character that may only continue one", "<t>a</t><\xC2\xB7x/>",
       "line 1: not well-formed (invalid token)", "line 1: not well-formed (invalid token)"},
      {"an attribute twice", "<t a=\"1\" a=\"2\">a</t>", "line 1: duplicate attribute",
       "line 1: duplicate attribute"},
      {"\"<\" in an attribute value", "<t a=\"<\">a</t>", "line 1: not well-formed (invalid token)",
       "line 1: not well-formed (invalid token)"},
  };
  testsupport::ScratchDir dir("xlsx_test");
  const std::string path = dir.file("faults.xlsx");
  for (const auto& c : kCases) {
    const std::string good = R"(<row r="1"><c t="inlineStr"><is><t>ok</t></is></c></row>)";
    const std::string bad = "<row r=\"2\"><c t=\"inlineStr\"><is>" + c.cell + "</is></c></row>";
    testsupport::WriteZip(path, testsupport::SheetWorkbook(good + bad, {"s"}));
    const std::string wantRows = "1:ok\nerror: xl/worksheets/sheet1.xml: " + c.rowError + "\n";
    EXPECT_EQ(wantRows, render(path, 0, Parsers::kFast)) << c.name;
    EXPECT_EQ(wantRows, render(path, 0, Parsers::kExpatOnly)) << c.name;

    testsupport::WriteZip(path, testsupport::SheetWorkbook(good, {"s</t></si><si>" + c.cell}));
    const std::string wantStrings = "open: xl/sharedStrings.xml: " + c.sstError;
    EXPECT_EQ(wantStrings, render(path, 0, Parsers::kFast)) << c.name;
    EXPECT_EQ(wantStrings, render(path, 0, Parsers::kExpatOnly)) << c.name;
  }
}

// The faults where spreadsheet users' tools put them: a comment as the
// first thing of the rows, an element straight inside a cell, and "]]>" in
// the first row's text. Refused by both paths, with expat's message (the
// fuzz target keeps them as seeds).
TEST(WorkbookTest, NotWellFormedAtTheEdgesOfThePieces) {
  static const struct {
    const char* name;
    std::string rows;  // the content of sheetData
    std::string want;
  } kCases[] = {
      {"\"--\" in a comment right after <sheetData>",
       "<!-- a -- b --><row r=\"1\"><c t=\"inlineStr\"><is><t>ok</t></is></c></row>",
       "error: xl/worksheets/sheet1.xml: line 1: not well-formed (invalid token)\n"},
      {"an element in a cell whose name starts with U+00B7",
       "<row r=\"1\"><c t=\"inlineStr\"><is><t>ok</t></is></c></row>"
       "<row r=\"9\"><c r=\"A9\"><\xC2\xB7x/></c></row>",
       "1:ok\nerror: xl/worksheets/sheet1.xml: line 1: not well-formed (invalid token)\n"},
      {"\"]]>\" in the first row's inline string",
       "<row r=\"1\"><c t=\"inlineStr\"><is><t>a]]>b</t></is></c></row>",
       "error: xl/worksheets/sheet1.xml: line 1: not well-formed (invalid token)\n"},
  };
  testsupport::ScratchDir dir("xlsx_test");
  const std::string path = dir.file("edges.xlsx");
  for (const auto& c : kCases) {
    testsupport::WriteZip(path, testsupport::SheetWorkbook(c.rows, {"s"}));
    EXPECT_EQ(c.want, render(path, 0, Parsers::kFast)) << c.name;
    EXPECT_EQ(c.want, render(path, 0, Parsers::kExpatOnly)) << c.name;
  }
}

// The check a piece passes before the row scanner may read it accepts
// exactly the texts expat accepts: well-formed UTF-8 of characters XML
// allows, and references expat can resolve. Anything else goes to expat.
TEST(PlainXMLTest, AcceptsWhatExpatAccepts) {
  static const struct {
    std::string_view in;
    bool want;
  } kCases[] = {
      {"", true},
      {"<row r=\"1\"><c><v>12</v></c></row>\t\r\n", true},
      {"症状 咳嗽 \xF0\x9F\x90\xB6", true},  // CJK and an emoji
      {"\xEF\xBF\xBD", true},                // U+FFFD itself
      {"\xEF\xBF\xBE", false},               // U+FFFE is no XML character
      {"\xED\xA0\x80", false},               // a surrogate
      {"\xC0\x80", false},                   // overlong NUL
      {"\xE0\x80\xAF", false},               // overlong '/'
      {"\xF4\x90\x80\x80", false},           // beyond U+10FFFF
      {"ab\xE5\x92", false},                 // cut off at the end
      {"abcdefgh\xE5\x92xyz", false},        // cut off inside
      {"abcdefg\x01", false},                // a control character after a word
      {"\x7F", true},                        // DEL is allowed
      {"&amp;&lt;&gt;&quot;&apos;", true},
      {"&#9;&#x10FFFF;&#65;", true},
      {"&#0;", false},
      {"&#xFFFE;", false},
      {"&#xD800;", false},
      {"&#x110000;", false},
      {"&nbsp;", false},
      {"&#;", false},
      {"& ", false},
      // Three-byte characters without exceptions, and where they end.
      {"\xE1\x80\x80\xEC\xBF\xBF\xEE\x80\x80\xED\x9F\xBF", true},
      {"\xE4\xB8", false},
      {"\xE4\x41\x80", false},
      // Sixteen bytes at a time, and what follows them.
      {"0123456789abcdef0123456789abcdef\x01", false},
      {"0123456789abcdef&amp;\xE5\x92\xB3", true},
      {"0123456789abcde&#0;", false},
      {"0123456789abcdef\xFF", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.want, isPlainXML(c.in)) << testing::PrintToString(c.in);

  // Line breaks as a parser counts them, past the sixteen-byte steps too.
  static const struct {
    std::string_view in;
    size_t lines;
  } kLines[] = {
      {"", 0},   {"a\nb", 1},     {"a\r\nb\rc\n", 3},
      {"\r", 1}, {"\r\r\n\n", 3}, {"0123456789abcdef0123456789abcdef\n0123456789abcdef\r", 2},
  };
  for (const auto& c : kLines) {
    size_t lines = 0;
    EXPECT_TRUE(isPlainXML(c.in, &lines)) << testing::PrintToString(c.in);
    EXPECT_EQ(c.lines, lines) << testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace xlsx
