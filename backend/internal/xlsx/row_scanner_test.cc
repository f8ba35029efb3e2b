#include "internal/xlsx/row_scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace xlsx {
namespace {

// The events of a piece as "row(r) c(t,s,r) v[text] t[run] /c /row", "-"
// for an absent attribute; "refused" when the scanner gives the piece up.
std::string scan(std::string_view xml) {
  std::string piece(xml);  // followed by its NUL
  std::vector<rowEvent> events;
  if (!scanRows(piece.data(), piece.size(), events)) return "refused";
  auto attribute = [&](uint32_t at) {
    return at == 0 ? std::string("-") : std::string(piece.data() + at - 1);
  };
  std::string out;
  for (const rowEvent& e : events) {
    switch (e.kind) {
      case rowEvent::Kind::kRow:
        out += "row(" + attribute(e.a) + ") ";
        break;
      case rowEvent::Kind::kRowEnd:
        out += "/row ";
        break;
      case rowEvent::Kind::kCell:
        out += "c(" + attribute(e.a) + "," + attribute(e.b) + "," + attribute(e.c) + ") ";
        break;
      case rowEvent::Kind::kCellEnd:
        out += "/c ";
        break;
      case rowEvent::Kind::kValue:
      case rowEvent::Kind::kInlineRun:
        if (e.a > piece.size() || e.b > piece.size() - e.a) return "a text outside the piece";
        out += (e.kind == rowEvent::Kind::kValue ? "v[" : "t[") + piece.substr(e.a, e.b) + "] ";
        break;
    }
  }
  return out;
}

TEST(RowScannerTest, ReadsPlainRowsAndRefusesTheRest) {
  static const struct {
    std::string_view piece;
    const char* want;
  } kCases[] = {
      {R"(<row r="1"><c r="A1" t="s"><v>0</v></c></row>)", "row(1) c(s,-,A1) v[0] /c /row "},
      {"<row r='2' spans=\"1:2\">\n <c s=\"3\" ><f>SUM(A1)</f><v> 2 </v></c >\n</row >",
       "row(2) c(-,3,-) v[ 2 ] /c /row "},
      // Empty leaves: an empty text, in the piece.
      {"<row><c><v/></c><c><v></v></c></row><row/>",
       "row(-) c(-,-,-) v[] /c c(-,-,-) v[] /c /row row(-) /row "},
      {R"(<row><c t="inlineStr"><is><t/><t>a&amp;b&#x4E2D;</t></is></c></row>)",
       "row(-) c(inlineStr,-,-) t[] t[a&b中] /c /row "},
      {R"(<row><c t="inlineStr"><is/></c></row>)", "row(-) c(inlineStr,-,-) /c /row "},
      {"", ""},
      {"<x:row/>", "refused"},
      {R"(<row><c r="A1" r="B1"/></row>)", "refused"},
      {R"(<row><c a="<"/></row>)", "refused"},
      {R"(<row><c><v>a]]>b</v></c></row>)", "refused"},
      {R"(<row><!-- c --></row>)", "refused"},
      {"<row><c><v>a\r\nb</v></c></row>", "refused"},
      {R"(<row><c><v>1</v></row>)", "refused"},
      {R"(<row><c><r><t>a</t></r></c></row>)", "refused"},
      {R"(<row>x<c/></row>)", "refused"},
      {R"(<row><c/>)", "refused"},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.want, scan(c.piece)) << c.piece;
}

}  // namespace
}  // namespace xlsx
