/*
 * Turns the styles part into one numberFormat per cell style and renders numbers by them. While
 * the XML is parsed, stylesHandler only collects format codes and the format id of each cell
 * style; ids are resolved to formats once parsing is done. Built-in ids go through the same parser
 * as custom codes, so both follow one set of rules. A code the parser does not fully understand
 * falls back to General.
 */
#include "internal/xlsx/number_format.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "internal/xlsx/xml_part.h"

namespace xlsx {

numberFormat parseFormatCode(std::string_view code) {
  numberFormat f;
  if (code == "@") {
    f.kind = numberFormat::Kind::kText;
    return f;
  }
  // Consumes the code from the left: optional "#,##", a required "0", optional decimals, optional
  // "%". The fields of f are set only after all of it matched, so an early return yields a plain
  // General.
  std::string_view c = code;
  bool grouped = false;
  if (c.substr(0, 4) == "#,##") {
    grouped = true;
    c.remove_prefix(4);
  }
  if (c.empty() || c[0] != '0') return f;
  c.remove_prefix(1);
  int decimals = 0;
  if (!c.empty() && c[0] == '.') {
    c.remove_prefix(1);
    while (!c.empty() && c[0] == '0') {
      ++decimals;
      c.remove_prefix(1);
    }
    // A point without decimals, as in "0.", is not rendered as a fixed format.
    if (decimals == 0) return f;
  }
  bool percent = false;
  if (c == "%") {
    percent = true;
    c.remove_prefix(1);
  }
  // Anything left over, such as a second section or a literal, makes the whole code General.
  if (!c.empty()) return f;
  f.kind = numberFormat::Kind::kFixed;
  f.decimals = decimals;
  f.grouped = grouped;
  f.percent = percent;
  return f;
}

numberFormat builtinFormat(long id) {
  switch (id) {
    case 1:
      return parseFormatCode("0");
    case 2:
      return parseFormatCode("0.00");
    case 3:
      return parseFormatCode("#,##0");
    case 4:
      return parseFormatCode("#,##0.00");
    case 9:
      return parseFormatCode("0%");
    case 10:
      return parseFormatCode("0.00%");
    case 49:
      return parseFormatCode("@");
    default:
      return numberFormat{};
  }
}

namespace {

class stylesHandler : public xmlHandler {
 public:
  void start(std::string_view name, const XML_Char** attrs) override {
    if (name == "numFmt") {
      const XML_Char* id = attribute(attrs, "numFmtId");
      const XML_Char* code = attribute(attrs, "formatCode");
      if (id != nullptr && code != nullptr) custom_[std::strtol(id, nullptr, 10)] = code;
    } else if (name == "cellXfs") {
      // Only xf elements inside cellXfs are counted: cells refer to them by position, and an xf
      // from elsewhere would shift the indexes.
      inCellXfs_ = true;
    } else if (name == "xf" && inCellXfs_) {
      const XML_Char* id = attribute(attrs, "numFmtId");
      // An xf without an id still takes a slot, with id 0 (General), to keep later indexes right.
      xfFormat.push_back(id == nullptr ? 0 : std::strtol(id, nullptr, 10));
    }
  }
  void end(std::string_view name) override {
    if (name == "cellXfs") inCellXfs_ = false;
  }

  // The format of each cell style, by style index.
  std::vector<numberFormat> formats() const {
    std::vector<numberFormat> out;
    out.reserve(xfFormat.size());
    for (long id : xfFormat) {
      auto it = custom_.find(id);
      // A code defined in the file wins over the built-in one of the same id.
      out.push_back(it != custom_.end() ? parseFormatCode(it->second) : builtinFormat(id));
    }
    return out;
  }

 private:
  bool inCellXfs_ = false;
  std::vector<long> xfFormat;
  std::map<long, std::string> custom_;
};

}  // namespace

errors::Result<std::vector<numberFormat>> readNumberFormats(zip_t* z, const std::string& part) {
  stylesHandler h;
  auto done = parsePart(z, part, h);
  if (!done) return done.error();
  return h.formats();
}

namespace {

// Integral numbers print as their digits: a stored plain integer is taken as
// written, so long codes keep every digit.
bool isPlainInteger(std::string_view raw) {
  if (!raw.empty() && raw[0] == '-') raw.remove_prefix(1);
  if (raw.empty()) return false;
  for (char c : raw) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string formatGeneral(double v, std::string_view raw) {
  char buf[64];
  if (v == std::trunc(v) && std::fabs(v) < 1e21) {
    // The stored digits are used because a double cannot hold them all: 9007199254740993 would
    // print as 9007199254740992. raw must be the text v was read from.
    if (isPlainInteger(raw)) {
      bool negative = raw[0] == '-';
      std::string_view digits = raw.substr(negative ? 1 : 0);
      // Leading zeros go, so "-007" gives "-7"; all zeros give "0" without a sign.
      size_t first = digits.find_first_not_of('0');
      if (first == std::string_view::npos) return "0";
      return (negative ? "-" : "") + std::string(digits.substr(first));
    }
    std::snprintf(buf, sizeof buf, "%.0f", v);
    return std::strcmp(buf, "-0") == 0 ? "0" : buf;
  }
  std::snprintf(buf, sizeof buf, "%.15g", v);
  std::string s(buf);
  // "1.5e-07" shows as "1.5E-07".
  size_t e = s.find('e');
  if (e != std::string::npos) s[e] = 'E';
  return s;
}

std::string formatFixed(double v, const numberFormat& f) {
  // Scaled before rounding, so that the decimals count for the percentage: 0.256 as "0%" is 25.6
  // and shows "26%".
  if (f.percent) v *= 100;
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", f.decimals, v);
  std::string s(buf);
  // A small negative can round to zero: -0.004 with two decimals prints "-0.00" and becomes
  // "0.00".
  if (s[0] == '-' && s.find_first_not_of("-0.") == std::string::npos) s.erase(0, 1);
  if (f.grouped) {
    size_t begin = s[0] == '-' ? 1 : 0;
    size_t end = s.find('.');
    if (end == std::string::npos) end = s.size();
    // Works from the right so that positions still to come do not move: "1234567" becomes
    // "1234,567", then "1,234,567". The bound keeps a comma from landing first or right after the
    // minus sign.
    for (size_t i = end; i > begin + 3; i -= 3) s.insert(i - 3, ",");
  }
  if (f.percent) s += '%';
  return s;
}

}  // namespace xlsx
