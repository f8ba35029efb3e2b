/*
 * Collects the text of each si element into a vector whose order gives the index cells refer to.
 * Parser events drive the handler: start opens an item or a text run, text gathers bytes into
 * current_, and end decodes the finished item and stores it. Size limits are checked along the
 * way, and an error from parsing returns no partial table.
 */
#include "internal/xlsx/shared_strings.h"

#include <cctype>
#include <cstdlib>
#include <utility>

#include "internal/text/text.h"
#include "internal/xlsx/xml_part.h"

namespace xlsx {

namespace {

class sharedStringsHandler : public xmlHandler {
 public:
  void start(std::string_view name, const XML_Char**) override {
    if (name == "si") {
      inItem_ = true;
      current_.clear();
    } else if (name == "rPh") {
      // A depth, not a flag: t elements are collected only while it is zero.
      ++phonetic_;
    } else if (name == "t" && inItem_ && phonetic_ == 0) {
      inText_ = true;
    }
  }
  void end(std::string_view name) override {
    if (failure_) return;
    if (name == "si") {
      if (strings.size() >= kMaxSharedStrings) {
        return fail("more than " + std::to_string(kMaxSharedStrings) + " shared strings");
      }
      // Decoding waits for the item's end, since an escape may be split across several text calls.
      strings.push_back(decodeEscapes(std::move(current_)));
      total_ += strings.back().size();
      if (total_ > kMaxSharedText) {
        return fail("shared strings hold more than " + std::to_string(kMaxSharedText) + " bytes");
      }
      current_.clear();
      inItem_ = false;
    } else if (name == "rPh") {
      --phonetic_;
    } else if (name == "t") {
      inText_ = false;
    }
  }
  void text(std::string_view s) override {
    if (inText_) append(s);
  }
  std::vector<std::string> strings;

 private:
  void append(std::string_view s) {
    if (failure_) return;
    if (current_.size() + s.size() > kMaxCellText) {
      // The string being read is not stored yet, so strings.size() is its zero-based index.
      return fail("shared string " + std::to_string(strings.size()) + " is longer than " +
                  std::to_string(kMaxCellText) + " bytes");
    }
    current_.append(s);
  }

  bool inItem_ = false;
  bool inText_ = false;
  int phonetic_ = 0;
  std::string current_;
  size_t total_ = 0;  // bytes of the strings read
};

}  // namespace

std::string decodeEscapes(std::string s) {
  if (s.find("_x") == std::string::npos) return s;
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    // An escape spans seven bytes, i to i + 6, so one that ends s still matches.
    if (s[i] == '_' && i + 6 < s.size() && s[i + 1] == 'x' && s[i + 6] == '_' &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 3])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 4])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 5]))) {
      auto code = static_cast<char32_t>(std::strtoul(s.substr(i + 2, 4).c_str(), nullptr, 16));
      if (code < 0xD800 || code > 0xDFFF) {
        text::AppendRune(out, code);
        // Resuming after the whole escape keeps its result from being decoded again:
        // "_x005F_x000D_" gives "_", then "x000D_" is copied as is.
        i += 7;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

errors::Result<std::vector<std::string>> readSharedStrings(zip_t* z, const std::string& part) {
  sharedStringsHandler h;
  auto done = parsePart(z, part, h);
  if (!done) return done.error();
  return std::move(h.strings);
}

}  // namespace xlsx
