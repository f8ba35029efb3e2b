#include "internal/xlsx/row_scanner.h"

#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "internal/text/text.h"

namespace xlsx {

namespace {

// Byte classes for rowScanner, one bit each.
enum : uint8_t {
  kSpace = 1,      // XML white space
  kNameStart = 2,  // may start an attribute name (ASCII only)
  kName = 4,       // may continue one
  kValueStop = 8,  // ends or spoils an attribute value: quotes, '<', '&', white space but ' '
  kTextStop = 16,  // ends a text or needs a look: '<', '&', '\r', ']'
};
// The NUL after a piece stops every loop that looks for a byte of a class
// (NUL is in no class but the stops), so that they need no bounds check;
// isPlainXML lets no NUL into a piece.

constexpr std::array<uint8_t, 256> kByteClass = [] {
  std::array<uint8_t, 256> t{};
  for (unsigned char c : {' ', '\t', '\n', '\r'}) t[c] |= kSpace;
  for (int c = 0; c < 256; ++c) {
    bool start = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
    if (start) t[static_cast<size_t>(c)] |= kNameStart | kName;
    if ((c >= '0' && c <= '9') || c == '.' || c == '-') t[static_cast<size_t>(c)] |= kName;
  }
  for (unsigned char c : {'"', '\'', '<', '&', '\t', '\n', '\r'}) t[c] |= kValueStop;
  for (unsigned char c : {'<', '&', '\r', ']'}) t[c] |= kTextStop;
  t[0] = kValueStop | kTextStop;
  return t;
}();

bool is(char c, uint8_t kind) { return (kByteClass[static_cast<unsigned char>(c)] & kind) != 0; }

bool isSpace(char c) { return is(c, kSpace); }

// Whether the n bytes at a and b are equal; names here are a few bytes.
bool sameBytes(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

class rowScanner {
 public:
  rowScanner(char* begin, size_t size, std::vector<rowEvent>& events)
      : p_(begin), begin_(begin), end_(begin + size), events_(events) {}

  bool scan() {
    events_.clear();
    for (;;) {
      skipSpace();
      if (p_ == end_) return true;
      if (!row()) return false;
    }
  }

 private:
  void skipSpace() {
    while (isSpace(*p_)) ++p_;
  }

  // "<name" followed by white space, ">" or "/".
  bool startTag(std::string_view name) {
    size_t n = name.size();
    if (static_cast<size_t>(end_ - p_) < n + 2 || p_[0] != '<' ||
        !sameBytes(p_ + 1, name.data(), n))
      return false;
    char after = p_[n + 1];
    if (!(isSpace(after) || after == '>' || after == '/')) return false;
    p_ += n + 1;
    return true;
  }

  // "</name", optional white space, ">". Like startTag, it moves on only
  // when it matches: the callers try another tag where it does not.
  bool endTag(std::string_view name) {
    size_t n = name.size();
    if (static_cast<size_t>(end_ - p_) < n + 3 || p_[0] != '<' || p_[1] != '/' ||
        !sameBytes(p_ + 2, name.data(), n))
      return false;
    char* q = p_ + n + 2;
    while (isSpace(*q)) ++q;
    if (q == end_ || *q != '>') return false;
    p_ = q + 1;
    return true;
  }

  // The attributes of a start tag and its end: "/>" sets empty. The first
  // value of each one-letter name in names goes to its slot.
  template <size_t N>
  bool attributes(const char (&names)[N], const char* (&values)[N - 1], bool& empty) {
    for (const char*& v : values) v = nullptr;
    const char* seen[8];
    size_t seenSize[8];
    size_t count = 0;
    for (;;) {
      const char* before = p_;
      skipSpace();
      if (p_ == end_) return false;
      if (*p_ == '>' || *p_ == '/') {
        empty = *p_ == '/';
        if (empty && (end_ - p_ < 2 || p_[1] != '>')) return false;
        p_ += empty ? 2 : 1;
        return true;
      }
      if (p_ == before || !is(*p_, kNameStart)) return false;
      const char* name = p_;
      while (is(*p_, kName)) ++p_;
      const size_t size = static_cast<size_t>(p_ - name);
      for (size_t i = 0; i < count; ++i) {
        if (seenSize[i] == size && sameBytes(seen[i], name, size)) return false;
      }
      if (count == std::size(seen)) return false;
      seen[count] = name;
      seenSize[count++] = size;
      skipSpace();
      if (p_ == end_ || *p_ != '=') return false;
      ++p_;
      skipSpace();
      if (p_ == end_ || (*p_ != '"' && *p_ != '\'')) return false;
      const char quote = *p_++;
      char* value = p_;
      while (!is(*p_, kValueStop)) ++p_;
      // The other quote may stand in a value; the rest spoils it.
      while (p_ != end_ && *p_ != quote && (*p_ == '"' || *p_ == '\'')) {
        ++p_;
        while (!is(*p_, kValueStop)) ++p_;
      }
      if (p_ == end_ || *p_ != quote) return false;
      *p_++ = '\0';
      if (size != 1) continue;
      for (size_t i = 0; i + 1 < N; ++i) {
        if (name[0] == names[i] && values[i] == nullptr) values[i] = value;
      }
    }
  }

  // The character data up to the next "<", references decoded.
  bool chars(std::string_view& out) {
    char* start = p_;
    // One pass over the text, which is short: where it ends, and whether
    // it holds a reference.
    bool references = false;
    char* lt = p_;
    for (; !is(*lt, kTextStop); ++lt) {
    }
    while (lt != end_ && *lt != '<') {
      if (*lt == '\r') return false;
      if (*lt == '&') references = true;
      if (*lt == ']' && end_ - lt >= 3 && lt[1] == ']' && lt[2] == '>') return false;
      for (++lt; !is(*lt, kTextStop); ++lt) {
      }
    }
    if (lt == end_) return false;
    p_ = lt;
    if (!references) {
      out = std::string_view(start, static_cast<size_t>(lt - start));
      return true;
    }
    // isPlainXML let only valid references through; each is longer than
    // its character.
    char* w = start;
    for (const char* r = start; r != lt;) {
      if (*r != '&') {
        *w++ = *r++;
        continue;
      }
      const char* semi = static_cast<const char*>(std::memchr(r, ';', static_cast<size_t>(lt - r)));
      if (semi == nullptr) return false;
      std::string_view ref(r + 1, static_cast<size_t>(semi - r - 1));
      r = semi + 1;
      char32_t c = 0;
      if (ref == "amp") {
        c = '&';
      } else if (ref == "lt") {
        c = '<';
      } else if (ref == "gt") {
        c = '>';
      } else if (ref == "quot") {
        c = '"';
      } else if (ref == "apos") {
        c = '\'';
      } else if (ref.size() >= 2 && ref[0] == '#') {
        const bool hex = ref[1] == 'x';
        for (char d : ref.substr(hex ? 2 : 1)) {
          c = c * (hex ? 16 : 10) +
              static_cast<char32_t>(d <= '9' ? d - '0' : (d | 0x20) - 'a' + 10);
        }
      } else {
        return false;
      }
      std::string utf8;
      text::AppendRune(utf8, c);
      std::memcpy(w, utf8.data(), utf8.size());
      w += utf8.size();
    }
    out = std::string_view(start, static_cast<size_t>(w - start));
    return true;
  }

  // A leaf element whose start tag has been read: its text, or nothing
  // (an empty text where the element ends, never a view without data).
  bool leaf(std::string_view name, std::string_view& text) {
    const char* unused[1];
    bool empty = false;
    if (!attributes("-", unused, empty)) return false;
    text = std::string_view(p_, 0);
    if (empty) return true;
    return chars(text) && endTag(name);
  }

  bool row() {
    if (!startTag("row")) return false;
    const char* r[1];
    bool empty = false;
    if (!attributes("r", r, empty)) return false;
    add(rowEvent::Kind::kRow, at(r[0]));
    if (!empty) {
      for (;;) {
        skipSpace();
        if (endTag("row")) break;
        if (!startTag("c") || !cell()) return false;
      }
    }
    add(rowEvent::Kind::kRowEnd);
    return true;
  }

  bool cell() {
    const char* tsr[3];
    bool empty = false;
    if (!attributes("tsr", tsr, empty)) return false;
    add(rowEvent::Kind::kCell, at(tsr[0]), at(tsr[1]), at(tsr[2]));
    while (!empty) {
      skipSpace();
      std::string_view text;
      if (endTag("c")) break;
      if (startTag("v")) {
        if (!leaf("v", text)) return false;
        addText(rowEvent::Kind::kValue, text);
      } else if (startTag("f")) {
        if (!leaf("f", text)) return false;
      } else if (startTag("is")) {
        const char* unused[1];
        bool none = false;
        if (!attributes("-", unused, none)) return false;
        while (!none) {
          skipSpace();
          if (endTag("is")) break;
          if (!startTag("t") || !leaf("t", text)) return false;
          addText(rowEvent::Kind::kInlineRun, text);
        }
      } else {
        return false;
      }
    }
    add(rowEvent::Kind::kCellEnd);
    return true;
  }

  // An attribute value's place in an event.
  uint32_t at(const char* value) const {
    return value == nullptr ? 0 : static_cast<uint32_t>(value - begin_ + 1);
  }
  // Fields are stored into the list's own slot: an event built apart and
  // copied in whole is read back before its parts have landed, which
  // stalls the processor on every event.
  void add(rowEvent::Kind kind, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0) {
    rowEvent& e = events_.emplace_back();
    e.kind = kind;
    e.a = a;
    e.b = b;
    e.c = c;
  }
  void addText(rowEvent::Kind kind, std::string_view text) {
    add(kind, static_cast<uint32_t>(text.data() - begin_), static_cast<uint32_t>(text.size()));
  }

  char* p_;
  char* const begin_;
  char* const end_;
  std::vector<rowEvent>& events_;
};

}  // namespace

bool scanRows(char* piece, size_t size, std::vector<rowEvent>& events) {
  return rowScanner(piece, size, events).scan();
}

}  // namespace xlsx
