#include "internal/knowledge/json_document.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "internal/text/text.h"

namespace knowledge {

namespace {

// Deeper nesting than any knowledge file needs is refused: the tree is
// freed recursively. The value count bounds the tree's memory (a value
// takes about a hundred bytes, "[]," only three): a corpus of a hundred
// times the sample has well under a million values.
constexpr size_t kMaxDepth = 256;
constexpr size_t kMaxValues = size_t{1} << 22;

class treeBuilder {
 public:
  // Where the parser gave up (the number of bytes it had read, the
  // offending one included) and why.
  struct syntaxFailure {
    size_t bytesRead;
    std::string complaint;
  };

  parsedDocument doc;
  std::optional<std::string> failure;  // a limit of ours was exceeded
  std::optional<syntaxFailure> syntaxError;

  // A text the parser decoded, kept for the tree's views.
  std::string_view keep(std::string&& text) { return doc.decoded.emplace_front(std::move(text)); }

  // The fast driver's texts and keys: views into the document or into the
  // tree's store already.
  bool text(std::string_view v) {
    node n;
    n.kind = node::Kind::kString;
    n.text = v;
    return put(std::move(n));
  }
  bool keyView(std::string_view k) {
    stack_.back()->members.push_back(member{k, node{}});
    return true;
  }

  bool null() { return put(node{}); }
  bool boolean(bool v) {
    node n;
    n.kind = node::Kind::kBool;
    n.boolean = v;
    return put(std::move(n));
  }
  bool number_integer(int64_t v) {
    node n;
    n.kind = node::Kind::kInteger;
    n.integer = v;
    return put(std::move(n));
  }
  bool number_unsigned(uint64_t v) {
    node n;
    n.kind = node::Kind::kUnsigned;
    n.unsignedInteger = v;
    return put(std::move(n));
  }
  bool number_float(double, const std::string& written) {
    node n;
    n.kind = node::Kind::kFloat;
    n.text = keep(std::string(written));
    return put(std::move(n));
  }
  bool string(std::string& v) { return text(keep(std::move(v))); }
  bool binary(std::vector<std::uint8_t>&) { return false; }
  bool start_object(size_t) {
    node n;
    n.kind = node::Kind::kObject;
    return open(std::move(n));
  }
  bool key(std::string& k) { return keyView(keep(std::move(k))); }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(size_t) {
    node n;
    n.kind = node::Kind::kArray;
    return open(std::move(n));
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(size_t position, const std::string&, const nlohmann::json::exception& e) {
    syntaxError = syntaxFailure{position, complaintOf(e)};
    return false;
  }

 private:
  // The parser's complaint without the echoed token, which may run over
  // several lines: of "[json.exception.parse_error.101] parse error at line
  // 2, column 2: syntax error while parsing value - invalid literal; last
  // read: '<token>'; expected end of input" what follows " - ", the token
  // left out: "invalid literal; expected end of input". A message of
  // another form is kept whole, less its "[json.exception...] " tag.
  static std::string complaintOf(const nlohmann::json::exception& e) {
    std::string_view what = e.what();
    if (size_t dash = what.find(" - "); dash != std::string_view::npos) {
      what.remove_prefix(dash + 3);
    } else if (what.starts_with('[')) {
      if (size_t tag = what.find("] "); tag != std::string_view::npos) what.remove_prefix(tag + 2);
    }
    size_t read = what.find("; last read: '");
    if (read == std::string_view::npos) return std::string(what);
    std::string complaint(what.substr(0, read));
    if (size_t expected = what.rfind("'; expected ");
        expected != std::string_view::npos && expected > read) {
      complaint += what.substr(expected + 1);
    }
    return complaint;
  }

  // Places a finished value: as the root, an array element or the value of
  // the member whose key came last. Returns where it went.
  node* place(node&& n) {
    if (stack_.empty()) {
      doc.root = std::move(n);
      return &doc.root;
    }
    node* parent = stack_.back();
    if (parent->kind == node::Kind::kArray) {
      parent->elements.push_back(std::move(n));
      return &parent->elements.back();
    }
    parent->members.back().value = std::move(n);
    return &parent->members.back().value;
  }
  bool counted() {
    if (++values_ <= kMaxValues) return true;
    failure = "JSON holds more than " + std::to_string(kMaxValues) + " values";
    return false;
  }
  bool put(node&& n) {
    if (!counted()) return false;
    place(std::move(n));
    return true;
  }
  bool open(node&& n) {
    if (!counted()) return false;
    if (stack_.size() >= kMaxDepth) {
      failure = "JSON nests deeper than " + std::to_string(kMaxDepth) + " levels";
      return false;
    }
    // Ancestors never move while a child is open: a parent's element list
    // only grows after the child is closed.
    stack_.push_back(place(std::move(n)));
    return true;
  }

  std::vector<node*> stack_;
  size_t values_ = 0;
};

// "line L, column C" of the last of the first bytesRead bytes of doc: lines
// count from 1; columns count bytes from the line's start, so a line break
// just read is column 0 of the next line, and the end of the document is
// one past its last byte.
std::string position(std::string_view doc, size_t bytesRead) {
  std::string_view read = doc.substr(0, bytesRead);
  size_t lines = static_cast<size_t>(std::count(read.begin(), read.end(), '\n'));
  size_t lineStart = read.rfind('\n');
  lineStart = lineStart == std::string_view::npos ? 0 : lineStart + 1;
  return fmt::format("line {}, column {}", lines + 1, bytesRead - lineStart);
}

// Feeds a document to a treeBuilder without nlohmann's lexer, for the
// documents the knowledge files are: objects, arrays, texts of UTF-8 with
// the short escapes, integers of up to 18 digits, true, false and null. On
// anything else (a "\u" escape, a fraction or exponent, a longer number, a
// syntax error, a limit of the builder) it gives up, and the document is
// parsed again by nlohmann, whose verdict and messages stand: what it
// accepts is a subset of what nlohmann accepts, read into the same events.
class fastDriver {
 public:
  fastDriver(std::string_view doc, treeBuilder& builder)
      : p_(doc.data()), end_(doc.data() + doc.size()), builder_(builder) {}

  bool run() {
    if (!value(0)) return false;
    skipSpace();
    return p_ == end_;
  }

 private:
  void skipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
      return false;
    p_ += word.size();
    return true;
  }

  bool value(size_t depth) {
    // The builder refuses deeper nesting itself; this bound only keeps the
    // recursion short of it.
    if (depth > kMaxDepth) return false;
    skipSpace();
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return object(depth);
      case '[':
        return array(depth);
      case '"': {
        std::string_view text;
        return string(text) && builder_.text(text);
      }
      case 't':
        return literal("true") && builder_.boolean(true);
      case 'f':
        return literal("false") && builder_.boolean(false);
      case 'n':
        return literal("null") && builder_.null();
      default:
        return number();
    }
  }

  bool object(size_t depth) {
    ++p_;
    if (!builder_.start_object(0)) return false;
    skipSpace();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return builder_.end_object();
    }
    for (;;) {
      skipSpace();
      std::string_view key;
      if (p_ == end_ || *p_ != '"' || !string(key) || !builder_.keyView(key)) return false;
      skipSpace();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      if (!value(depth + 1)) return false;
      skipSpace();
      if (p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        return builder_.end_object();
      }
      if (*p_++ != ',') return false;
    }
  }

  bool array(size_t depth) {
    ++p_;
    if (!builder_.start_array(0)) return false;
    skipSpace();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return builder_.end_array();
    }
    for (;;) {
      if (!value(depth + 1)) return false;
      skipSpace();
      if (p_ == end_) return false;
      if (*p_ == ']') {
        ++p_;
        return builder_.end_array();
      }
      if (*p_++ != ',') return false;
    }
  }

  // A text from its opening quote, multi-byte characters checked for
  // well-formed UTF-8: a view into the document, unless it holds escapes;
  // then plain runs are copied whole and the short escapes decoded into a
  // text the tree keeps.
  bool string(std::string_view& text) {
    ++p_;
    const char* run = p_;
    std::string decoded;
    bool escaped = false;
    for (;;) {
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        if (escaped) {
          decoded.append(run, p_);
          text = builder_.keep(std::move(decoded));
        } else {
          text = std::string_view(run, static_cast<size_t>(p_ - run));
        }
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        escaped = true;
        decoded.append(run, p_);
        if (end_ - p_ < 2) return false;
        char e = p_[1];
        switch (e) {
          case '"':
          case '\\':
          case '/':
            break;
          case 'b':
            e = '\b';
            break;
          case 'f':
            e = '\f';
            break;
          case 'n':
            e = '\n';
            break;
          case 'r':
            e = '\r';
            break;
          case 't':
            e = '\t';
            break;
          default:
            return false;  // "\u" and every invalid escape
        }
        decoded.push_back(e);
        p_ += 2;
        run = p_;
        continue;
      }
      if (c < 0x80) {
        ++p_;
        continue;
      }
      const std::string_view rest(p_, static_cast<size_t>(end_ - p_));
      if (text::StartsWithPlainThreeByte(rest)) {
        p_ += 3;
        continue;
      }
      const text::Rune r = text::DecodeRune(rest);
      if (r.width == 1) return false;
      p_ += r.width;
    }
  }

  // An integer of up to 18 digits, which no 64-bit type overflows.
  bool number() {
    const bool negative = *p_ == '-';
    const char* digits = negative ? p_ + 1 : p_;
    const char* q = digits;
    uint64_t v = 0;
    while (q != end_ && *q >= '0' && *q <= '9') v = v * 10 + static_cast<uint64_t>(*q++ - '0');
    const size_t n = static_cast<size_t>(q - digits);
    if (n == 0 || n > 18 || (n > 1 && *digits == '0')) return false;
    if (q != end_ && (*q == '.' || *q == 'e' || *q == 'E')) return false;
    p_ = q;
    return negative ? builder_.number_integer(-static_cast<int64_t>(v))
                    : builder_.number_unsigned(v);
  }

  const char* p_;
  const char* const end_;
  treeBuilder& builder_;
};

// Whether doc[at] stands inside a string, for a doc whose bytes before at
// are the start of a valid document.
bool insideString(std::string_view doc, size_t at) {
  bool inside = false;
  for (size_t i = 0; i < at; ++i) {
    if (doc[i] == '"') {
      inside = !inside;
    } else if (inside && doc[i] == '\\') {
      ++i;
    }
  }
  return inside;
}

// A canonical text of a tree: every value with its kind, members in order.
void renderNode(const node& n, std::string& out) {
  auto quoted = [&out](std::string_view t) {
    out += '"';
    for (unsigned char c : t) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20) {
        out += fmt::format("\\x{:02x}", c);
      } else {
        out += static_cast<char>(c);
      }
    }
    out += '"';
  };
  switch (n.kind) {
    case node::Kind::kNull:
      out += "null";
      return;
    case node::Kind::kBool:
      out += n.boolean ? "true" : "false";
      return;
    case node::Kind::kInteger:
      out += "i" + std::to_string(n.integer);
      return;
    case node::Kind::kUnsigned:
      out += "u" + std::to_string(n.unsignedInteger);
      return;
    case node::Kind::kFloat:
      out += "f" + std::string(n.text);
      return;
    case node::Kind::kString:
      quoted(n.text);
      return;
    case node::Kind::kObject:
      out += '{';
      for (const member& m : n.members) {
        quoted(m.key);
        out += ':';
        renderNode(m.value, out);
        out += ',';
      }
      out += '}';
      return;
    case node::Kind::kArray:
      out += '[';
      for (const node& e : n.elements) {
        renderNode(e, out);
        out += ',';
      }
      out += ']';
      return;
  }
}

// Line starts of a document, for positions of many offsets.
class lineIndex {
 public:
  explicit lineIndex(std::string_view doc) : doc_(doc) {
    starts_.push_back(0);
    for (size_t i = doc.find('\n'); i != std::string_view::npos; i = doc.find('\n', i + 1)) {
      starts_.push_back(i + 1);
    }
  }

  // Characters are counted by the bytes that start them: a byte that is not
  // a UTF-8 continuation byte.
  textPosition at(size_t offset) const {
    offset = std::min(offset, doc_.size());
    auto next = std::upper_bound(starts_.begin(), starts_.end(), offset);
    const size_t line = static_cast<size_t>(next - starts_.begin());
    size_t column = 1;
    for (size_t i = starts_[line - 1]; i < offset; ++i) {
      if ((static_cast<unsigned char>(doc_[i]) & 0xC0) != 0x80) ++column;
    }
    return textPosition{line, column};
  }

 private:
  std::string_view doc_;
  std::vector<size_t> starts_;
};

// Walks a document the parser accepted, noting where each member and
// element stands. It reads structure only: texts are skipped to their
// closing quote, scalars to the next delimiter; keys with escapes are
// decoded by the parser.
class positionScanner {
 public:
  explicit positionScanner(std::string_view doc) : doc_(doc), lines_(doc) {}

  std::unordered_map<std::string, std::vector<textPosition>> run() {
    value("");
    return std::move(out_);
  }

 private:
  void skipSpace() {
    while (at_ < doc_.size() &&
           (doc_[at_] == ' ' || doc_[at_] == '\n' || doc_[at_] == '\r' || doc_[at_] == '\t')) {
      ++at_;
    }
  }
  // Past the closing quote of the text whose opening quote is at at_.
  size_t textEnd() const {
    for (size_t i = at_ + 1; i < doc_.size(); ++i) {
      if (doc_[i] == '\\') {
        ++i;
      } else if (doc_[i] == '"') {
        return i + 1;
      }
    }
    return doc_.size();
  }
  static std::string segment(std::string_view quoted) {
    std::string key;
    if (quoted.find('\\') == std::string_view::npos) {
      key = quoted.substr(1, quoted.size() - 2);
    } else {
      auto decoded = nlohmann::json::parse(quoted, nullptr, false);
      if (decoded.is_string()) key = decoded.get<std::string>();
    }
    return "/" + escapeSegment(key);
  }
  void child(const std::string& pointer, size_t start) {
    out_[pointer].push_back(lines_.at(start));
    const size_t before = at_;
    value(pointer);
    if (at_ == before) at_ = doc_.size();  // not a document the parser accepted
  }

  void value(const std::string& pointer) {
    skipSpace();
    if (at_ >= doc_.size()) return;
    const char c = doc_[at_];
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      ++at_;
      for (size_t index = 0;;) {
        skipSpace();
        if (at_ >= doc_.size()) return;
        if (doc_[at_] == close) {
          ++at_;
          return;
        }
        if (doc_[at_] == ',') {
          ++at_;
          continue;
        }
        if (c == '[') {
          child(pointer + "/" + std::to_string(index++), at_);
          continue;
        }
        if (doc_[at_] != '"') {
          at_ = doc_.size();
          return;
        }
        const size_t keyAt = at_;
        const size_t keyEnd = textEnd();
        const std::string path = pointer + segment(doc_.substr(keyAt, keyEnd - keyAt));
        at_ = keyEnd;
        skipSpace();
        if (at_ < doc_.size() && doc_[at_] == ':') ++at_;
        child(path, keyAt);
      }
    }
    if (c == '"') {
      at_ = textEnd();
      return;
    }
    while (at_ < doc_.size() &&
           std::string_view(",]} \t\r\n").find(doc_[at_]) == std::string_view::npos) {
      ++at_;
    }
  }

  std::string_view doc_;
  lineIndex lines_;
  size_t at_ = 0;
  std::unordered_map<std::string, std::vector<textPosition>> out_;
};

}  // namespace

std::string escapeSegment(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

textPosition positionAt(std::string_view doc, size_t offset) { return lineIndex(doc).at(offset); }

size_t offsetOfParserPosition(std::string_view doc, size_t line, size_t column) {
  size_t start = 0;
  for (size_t l = 1; l < line; ++l) {
    size_t nl = doc.find('\n', start);
    if (nl == std::string_view::npos) return doc.size();
    start = nl + 1;
  }
  // Column 0 is the line break that ended the line before.
  if (column == 0) return start == 0 ? 0 : start - 1;
  return std::min(start + column - 1, doc.size());
}

std::unordered_map<std::string, std::vector<textPosition>> valuePositions(std::string_view doc) {
  return positionScanner(doc).run();
}

errors::Result<parsedDocument> parseDocument(std::string_view doc, jsonLexers lexers) {
  // The parser would skip a byte-order mark; the files must not carry one.
  if (doc.substr(0, 3) == "\xEF\xBB\xBF") {
    return errors::Error::New("invalid JSON: the document begins with a byte-order mark");
  }
  if (doc.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return errors::Error::New("invalid JSON: the document is empty");
  }
  // The fast lexer refuses every NUL byte.
  if (lexers == jsonLexers::kFast) {
    treeBuilder fast;
    if (fastDriver(doc, fast).run()) return std::move(fast.doc);
  }
  treeBuilder builder;
  bool ok = nlohmann::json::sax_parse(doc.begin(), doc.end(), &builder,
                                      nlohmann::json::input_format_t::json,
                                      /*strict=*/true, /*ignore_comments=*/false);
  // The parser takes a NUL byte outside a string for the end of the input:
  // what follows would be ignored, or the NUL reported as the end. In a
  // string it is a control character, which the parser reports itself.
  if (const size_t nul = doc.find('\0');
      nul != std::string_view::npos &&
      (ok || (builder.syntaxError && builder.syntaxError->bytesRead > nul)) &&
      !insideString(doc, nul)) {
    return errors::Error::New("invalid JSON at " + position(doc, nul + 1) +
                              ": unexpected NUL byte outside a string");
  }
  if (ok) return std::move(builder.doc);
  if (builder.failure) return errors::Error::New(*builder.failure);
  if (!builder.syntaxError) return errors::Error::New("invalid JSON");
  return errors::Error::New("invalid JSON at " + position(doc, builder.syntaxError->bytesRead) +
                            ": " + builder.syntaxError->complaint);
}

std::string renderJSON(std::string_view doc, jsonLexers lexers) {
  auto parsed = parseDocument(doc, lexers);
  if (!parsed) return "error: " + parsed.error().Text();
  std::string out;
  renderNode(parsed->root, out);
  return out;
}

}  // namespace knowledge
