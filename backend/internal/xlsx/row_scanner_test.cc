#include "internal/xlsx/row_scanner.h"

#include <expat.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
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

// The events expat reads from the same piece inside a sheetData element,
// in scan()'s notation; "not well-formed" when expat refuses the piece.
// Only the elements the scanner knows are shown: it refuses any other.
std::string readByExpat(std::string_view piece) {
  struct reading {
    std::vector<std::string> open{"sheetData"};
    std::string out;
    std::string text;
    bool collecting = false;
  } state;
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, void (*)(XML_Parser)> parser(
      XML_ParserCreate(nullptr), XML_ParserFree);
  XML_Parser p = parser.get();
  XML_SetUserData(p, &state);
  XML_SetElementHandler(
      p,
      [](void* data, const XML_Char* name, const XML_Char** attrs) {
        auto& r = *static_cast<reading*>(data);
        auto attribute = [&](const char* want) {
          for (size_t i = 0; attrs[i] != nullptr; i += 2) {
            if (std::strcmp(attrs[i], want) == 0) return std::string(attrs[i + 1]);
          }
          return std::string("-");
        };
        const std::string n = name;
        const std::string up = r.open.back();
        const std::string upper = r.open.size() > 1 ? r.open[r.open.size() - 2] : "";
        if (n == "row" && up == "sheetData") r.out += "row(" + attribute("r") + ") ";
        if (n == "c" && up == "row") {
          r.out += "c(" + attribute("t") + "," + attribute("s") + "," + attribute("r") + ") ";
        }
        if ((n == "v" && up == "c") || (n == "t" && up == "is" && upper == "c")) {
          r.collecting = true;
          r.text.clear();
        }
        r.open.push_back(n);
      },
      [](void* data, const XML_Char* name) {
        auto& r = *static_cast<reading*>(data);
        r.open.pop_back();
        const std::string n = name;
        if (r.collecting) r.out += (n == "v" ? "v[" : "t[") + r.text + "] ";
        r.collecting = false;
        if (n == "c") r.out += "/c ";
        if (n == "row") r.out += "/row ";
      });
  XML_SetCharacterDataHandler(p, [](void* data, const XML_Char* s, int len) {
    auto& r = *static_cast<reading*>(data);
    if (r.collecting) r.text.append(s, static_cast<size_t>(len));
  });
  const std::string doc = "<sheetData>" + std::string(piece) + "</sheetData>";
  if (XML_Parse(p, doc.data(), static_cast<int>(doc.size()), XML_TRUE) != XML_STATUS_OK)
    return "not well-formed";
  return state.out;
}

// A table of row shapes: what the scanner reads of each, or that it
// refuses it. Whatever it reads, expat reads alike from the same text;
// whatever expat refuses, the scanner refuses.
TEST(RowScannerTest, ReadsPlainRowsAsExpatDoesAndRefusesTheRest) {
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
      // Shapes the scanner reads that are rarer than they look.
      {R"(<row r = "1" ><c r='A>1' t="a'b"/></row>)", "row(1) c(a'b,-,A>1) /c /row "},
      {R"(<row><c r=""><v>a>b]]c&lt;&#60;&gt;&quot;&apos;</v></c></row>)",
       "row(-) c(-,-,) v[a>b]]c<<>\"'] /c /row "},
      {"<row><c><f t=\"shared\" ref=\"A1:A2\" si=\"0\"/><v>\t1\n</v><v>2</v></c></row>",
       "row(-) c(-,-,-) v[\t1\n] v[2] /c /row "},
      {R"(<row><c t="inlineStr"><is><t xml:space="preserve"> a </t></is><is><t>b</t></is></c></row>)",
       "row(-) c(inlineStr,-,-) t[ a ] t[b] /c /row "},
      {R"(<row a="1" b="2" c="3" d="4" e="5" f="6" g="7" r="8"/>)", "row(8) /row "},
      // Refused and not well-formed either.
      {R"(<row><c r="A1" r="B1"/></row>)", "refused, not well-formed"},
      {R"(<row><c a="<"/></row>)", "refused, not well-formed"},
      {R"(<row><c><v>a]]>b</v></c></row>)", "refused, not well-formed"},
      {R"(<row><c><v>1</v></row>)", "refused, not well-formed"},
      {R"(<row><c r="A1"t="s"/></row>)", "refused, not well-formed"},
      {R"(<row r="1"/ >)", "refused, not well-formed"},
      {R"(<row><c/>)", "refused, not well-formed"},
      {R"(<row><c r=A1/></row>)", "refused, not well-formed"},
      {R"(<row><c><v>1</V></c></row>)", "refused, not well-formed"},
      // An end tag cut short, followed by what another tag would read.
      {R"(<row r="1"><c ></c<v>1</v></c></row>)", "refused, not well-formed"},
      {R"(<row><c/></row<c/></row>)", "refused, not well-formed"},
      {R"(<row><c t="inlineStr"><is></is<t>a</t></is></c></row>)", "refused, not well-formed"},
      // Refused, though well-formed: expat reads these.
      {"<x:row/>", "refused"},
      {R"(<row><!-- c --></row>)", "refused"},
      {"<row><c><v>a\r\nb</v></c></row>", "refused"},
      {R"(<row><c><r><t>a</t></r></c></row>)", "refused"},
      {R"(<row>x<c/></row>)", "refused"},
      {R"(<row><c><v>1</v>x</c></row>)", "refused"},
      {R"(<row r="&#49;"/>)", "refused"},
      {"<row r=\"1\tx\"/>", "refused"},
      {R"(<rows/>)", "refused"},
      {R"(<row a="1" b="2" c="3" d="4" e="5" f="6" g="7" h="8" r="9"/>)", "refused"},
      {R"(<row><c><v><![CDATA[1]]></v></c></row>)", "refused"},
  };
  for (const auto& c : kCases) {
    const std::string scanned = scan(c.piece);
    const std::string byExpat = readByExpat(c.piece);
    if (byExpat == "not well-formed") {
      EXPECT_EQ(c.want, scanned + ", " + byExpat) << c.piece;
    } else {
      EXPECT_EQ(c.want, scanned) << c.piece;
      if (scanned != "refused") {
        EXPECT_EQ(scanned, byExpat) << c.piece;
      }
    }
  }
}

}  // namespace
}  // namespace xlsx
