#include "internal/knowledge/readers.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <forward_list>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "internal/knowledge/files.h"
#include "internal/knowledge/observer.h"
#include "internal/knowledge/readers_internal.h"
#include "internal/text/text.h"
#include "internal/xlsx/xlsx.h"

namespace knowledge {

namespace {

// ---- JSON documents -------------------------------------------------------
//
// Documents are parsed into a small tree that keeps every object member in
// file order, duplicates included, so that decoding can apply "the later key
// wins" and walk data keys in the order the staff wrote them. Texts and keys
// are views: into the document where it holds them as they are, into the
// tree's own store where escapes had to be decoded. The document must
// outlive its tree.

struct member;

struct node {
  enum class Kind { kNull, kBool, kInteger, kUnsigned, kFloat, kString, kObject, kArray };
  Kind kind = Kind::kNull;
  bool boolean = false;
  int64_t integer = 0;
  uint64_t unsignedInteger = 0;
  std::string_view text;  // a string, or a fractional number as written
  std::vector<member> members;
  std::vector<node> elements;
};

struct member {
  std::string_view key;
  node value;
};

// A parsed document: its tree and the texts the tree's views point to that
// the document itself does not hold as they are. The list never moves the
// texts it holds.
struct parsedDocument {
  node root;
  std::forward_list<std::string> decoded;
};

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

errors::Result<parsedDocument> parseDocument(std::string_view doc,
                                             jsonLexers lexers = jsonLexers::kFast) {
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

}  // namespace

std::string renderJSON(std::string_view doc, jsonLexers lexers) {
  auto parsed = parseDocument(doc, lexers);
  if (!parsed) return "error: " + parsed.error().Text();
  std::string out;
  renderNode(parsed->root, out);
  return out;
}

namespace {

// ---- Decoding -------------------------------------------------------------

// Where a value sits in the document, for messages: "/咳嗽/0/weight".
// With an observer (pet-knowledge check), the chain starts at a root link
// that carries it; messages never show the root, pointers for the observer
// show its key when it has one.
struct pathLink {
  const pathLink* parent = nullptr;
  std::string_view key;
  size_t index = 0;
  bool isIndex = false;
  readObserver* seen = nullptr;
  bool isRoot = false;
};

readObserver* observerOf(const pathLink* p) { return p == nullptr ? nullptr : p->seen; }

std::string renderPath(const pathLink* p, bool withRoot = false) {
  std::vector<const pathLink*> links;
  for (; p != nullptr; p = p->parent) {
    if (!p->isRoot || (withRoot && !p->key.empty())) links.push_back(p);
  }
  std::string out;
  for (auto it = links.rbegin(); it != links.rend(); ++it) {
    out += '/';
    if ((*it)->isIndex) {
      out += std::to_string((*it)->index);
      continue;
    }
    for (char c : (*it)->key) {
      if (c == '~')
        out += "~0";
      else if (c == '/')
        out += "~1";
      else
        out += c;
    }
  }
  return out;
}

std::string describe(const node& n) {
  switch (n.kind) {
    case node::Kind::kNull:
      return "null";
    case node::Kind::kBool:
      return n.boolean ? "true" : "false";
    case node::Kind::kInteger:
      return "the number " + std::to_string(n.integer);
    case node::Kind::kUnsigned:
      return "the number " + std::to_string(n.unsignedInteger);
    case node::Kind::kFloat:
      return "the number " + std::string(n.text);
    case node::Kind::kString:
      return "text";
    case node::Kind::kObject:
      return "an object";
    case node::Kind::kArray:
      return "a list";
  }
  return "a value";
}

// The JSON pointer an observer is told.
std::string pointerOf(const pathLink* p) { return renderPath(p, true); }

// How many entries a dropped value held: its elements or members.
size_t entriesOf(const node& n) {
  if (n.kind == node::Kind::kArray) return n.elements.size();
  if (n.kind == node::Kind::kObject) return n.members.size();
  return n.kind == node::Kind::kNull ? 0 : 1;
}

errors::Error typeError(const pathLink* p, std::string_view expected, const node& found) {
  std::string where = p == nullptr || p->isRoot ? "the top level" : renderPath(p);
  return errors::Error::New(
      fmt::format("at {}: expected {}, found {}", where, expected, describe(found)));
}

// Record keys compare as Unicode simple case folding does for ASCII
// letters: besides the other case, "ſ" (U+017F) matches s and the Kelvin
// sign (U+212A) matches k.
bool keyIs(std::string_view key, std::string_view want) {
  // ASCII only: the locale's tolower would be a call per letter.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; };
  size_t i = 0;
  for (char w : want) {
    if (i >= key.size()) return false;
    const char lw = lower(w);
    const char k = key[i];
    if (static_cast<unsigned char>(k) < 0x80) {
      if (lower(k) != lw) return false;
      ++i;
      continue;
    }
    if (lw == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (lw == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else {
      return false;
    }
  }
  return i == key.size();
}

// Tells the observer which members of a record no record key matches and
// which are overridden by a later one matching the same key.
void observeRecord(const node& n, const pathLink* p, std::span<const std::string_view> known) {
  readObserver* seen = observerOf(p);
  std::vector<size_t> matched(n.members.size(), known.size());
  std::vector<size_t> last(known.size(), n.members.size());
  for (size_t i = 0; i < n.members.size(); ++i) {
    for (size_t k = 0; k < known.size(); ++k) {
      if (keyIs(n.members[i].key, known[k])) {
        matched[i] = k;
        last[k] = i;
        break;
      }
    }
  }
  for (size_t i = 0; i < n.members.size(); ++i) {
    const member& m = n.members[i];
    pathLink link{p, m.key, 0, false, seen};
    if (matched[i] == known.size()) {
      seen->unknownMember(pointerOf(&link), m.key, known, entriesOf(m.value));
    } else if (last[matched[i]] != i) {
      seen->overridden(pointerOf(&link), m.key, entriesOf(m.value));
    }
  }
}

// Walks a record's members in file order; null is an object without
// members. known lists the record's keys, for the observer. fn is called
// as fn(key, value, path) for each member.
template <class MemberFn>
errors::Result<> decodeObject(const node& n, const pathLink* p, const MemberFn& fn,
                              std::initializer_list<std::string_view> known) {
  if (n.kind == node::Kind::kNull) return {};
  if (n.kind != node::Kind::kObject) return typeError(p, "an object", n);
  if (observerOf(p) != nullptr) observeRecord(n, p, known);
  for (const auto& m : n.members) {
    pathLink link{p, m.key, 0, false, observerOf(p)};
    auto done = fn(m.key, m.value, &link);
    if (!done) return done;
  }
  return {};
}

// Walks an object whose keys are data, visiting only the last member of
// each key (the one that counts), in file order.
template <class MemberFn>
errors::Result<> decodeDataObject(const node& n, const pathLink* p, const MemberFn& fn) {
  if (n.kind == node::Kind::kNull) return {};
  if (n.kind != node::Kind::kObject) return typeError(p, "an object", n);
  std::unordered_map<std::string_view, size_t> last;
  for (size_t i = 0; i < n.members.size(); ++i) last[n.members[i].key] = i;
  for (size_t i = 0; i < n.members.size(); ++i) {
    const member& m = n.members[i];
    pathLink link{p, m.key, 0, false, observerOf(p)};
    if (last[m.key] != i) {
      if (link.seen != nullptr) link.seen->overridden(pointerOf(&link), m.key, entriesOf(m.value));
      continue;
    }
    if (link.seen != nullptr) link.seen->name(pointerOf(&link), m.key);
    auto done = fn(m.key, m.value, &link);
    if (!done) return done;
  }
  return {};
}

template <class T, class Fn>
errors::Result<> decodeList(const node& n, const pathLink* p, std::vector<T>& out,
                            Fn decodeElement) {
  out.clear();
  if (n.kind == node::Kind::kNull) return {};
  if (n.kind != node::Kind::kArray) return typeError(p, "a list", n);
  out.reserve(n.elements.size());
  for (size_t i = 0; i < n.elements.size(); ++i) {
    pathLink link{p, {}, i, true, observerOf(p)};
    if (link.seen != nullptr) link.seen->element(pointerOf(&link));
    T element{};
    auto done = decodeElement(n.elements[i], &link, element);
    if (!done) return done;
    out.push_back(std::move(element));
  }
  return {};
}

errors::Result<> decodeText(const node& n, const pathLink* p, std::string& out) {
  if (n.kind == node::Kind::kNull) {
    out.clear();
    return {};
  }
  if (n.kind != node::Kind::kString) return typeError(p, "text", n);
  out.assign(n.text);
  return {};
}

// A text that names a symptom, a category or a disease.
errors::Result<> decodeName(const node& n, const pathLink* p, std::string& out) {
  auto done = decodeText(n, p, out);
  if (done && p->seen != nullptr) p->seen->name(pointerOf(p), out);
  return done;
}

errors::Result<> decodeInteger(const node& n, const pathLink* p, int64_t& out) {
  switch (n.kind) {
    case node::Kind::kNull:
      out = 0;
      return {};
    case node::Kind::kInteger:
      out = n.integer;
      return {};
    case node::Kind::kUnsigned:
      if (n.unsignedInteger <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        out = static_cast<int64_t>(n.unsignedInteger);
        return {};
      }
      return errors::Error::New(
          fmt::format("at {}: the number {} is out of range", renderPath(p), n.unsignedInteger));
    default:
      return typeError(p, "an integer", n);
  }
}

errors::Result<> decodeEntry(const node& n, const pathLink* p, petScriptEntry& out) {
  return decodeObject(n, p,
                      [&](std::string_view key, const node& v, const pathLink* vp) {
                        if (keyIs(key, "title")) return decodeText(v, vp, out.Title);
                        if (keyIs(key, "template")) {
                          auto done = decodeText(v, vp, out.Template);
                          if (done && vp->seen != nullptr) {
                            vp->seen->scriptText(pointerOf(vp), out.Template,
                                                 scriptTextKind::entryTemplate);
                          }
                          return done;
                        }
                        return errors::Result<>();
                      },
                      {"title", "template"});
}

errors::Result<> decodeEntries(const node& n, const pathLink* p, std::vector<petScriptEntry>& out) {
  return decodeList(n, p, out, decodeEntry);
}

errors::Result<> decodeProduct(const node& n, const pathLink* p, petProduct& out) {
  return decodeObject(n, p,
                      [&](std::string_view key, const node& v, const pathLink* vp) {
                        if (keyIs(key, "sku_code")) return decodeText(v, vp, out.SKUCode);
                        if (keyIs(key, "product_name")) return decodeText(v, vp, out.ProductName);
                        return errors::Result<>();
                      },
                      {"sku_code", "product_name"});
}

errors::Result<> decodeCombination(const node& n, const pathLink* p, petCombination& out) {
  return decodeObject(n, p,
                      [&](std::string_view key, const node& v, const pathLink* vp) {
                        if (keyIs(key, "name")) return decodeText(v, vp, out.Name);
                        if (keyIs(key, "weight")) return decodeInteger(v, vp, out.Weight);
                        if (keyIs(key, "products"))
                          return decodeList(v, vp, out.Products, decodeProduct);
                        if (keyIs(key, "script")) {
                          auto done = decodeText(v, vp, out.Script);
                          if (done && vp->seen != nullptr) {
                            vp->seen->scriptText(pointerOf(vp), out.Script,
                                                 scriptTextKind::combinationScript);
                          }
                          return done;
                        }
                        return errors::Result<>();
                      },
                      {"name", "weight", "products", "script"});
}

errors::Result<> decodeScriptDisease(const node& n, const pathLink* p, petScriptDisease& out) {
  return decodeObject(n, p,
                      [&](std::string_view key, const node& v, const pathLink* vp) {
                        if (keyIs(key, "combinations"))
                          return decodeList(v, vp, out.Combinations, decodeCombination);
                        return errors::Result<>();
                      },
                      {"combinations"});
}

errors::Result<> decodeSymptomGroup(const node& n, const pathLink* p, petSymptomGroup& out) {
  return decodeObject(n, p,
                      [&](std::string_view key, const node& v, const pathLink* vp) {
                        if (keyIs(key, "type")) return decodeText(v, vp, out.Type);
                        if (keyIs(key, "subs")) return decodeList(v, vp, out.Subs, decodeName);
                        return errors::Result<>();
                      },
                      {"type", "subs"});
}

errors::Result<> decodeDiagnosisSub(const node& n, const pathLink* p, petDiagnosisSub& out) {
  return decodeObject(n, p,
                      [&](std::string_view key, const node& v, const pathLink* vp) {
                        if (keyIs(key, "subType")) return decodeName(v, vp, out.SubType);
                        return errors::Result<>();
                      },
                      {"subType"});
}

errors::Result<> decodeDiagnosisGroup(const node& n, const pathLink* p, petDiagnosisGroup& out) {
  return decodeObject(n, p,
                      [&](std::string_view key, const node& v, const pathLink* vp) {
                        if (keyIs(key, "type")) return decodeName(v, vp, out.Type);
                        if (keyIs(key, "subs"))
                          return decodeList(v, vp, out.Subs, decodeDiagnosisSub);
                        return errors::Result<>();
                      },
                      {"type", "subs"});
}

errors::Result<> decodeClassification(const node& n, const pathLink* root, petClassification& out) {
  return decodeObject(n, root,
                      [&](std::string_view key, const node& v, const pathLink* vp) {
                        if (keyIs(key, "symptoms"))
                          return decodeList(v, vp, out.Symptoms, decodeSymptomGroup);
                        if (keyIs(key, "diagnosis"))
                          return decodeList(v, vp, out.Diagnosis, decodeDiagnosisGroup);
                        return errors::Result<>();
                      },
                      {"symptoms", "diagnosis"});
}

// The innermost link of a chain: the system's own message.
const errors::Error& systemCause(const errors::Error& e) {
  const errors::Error* link = &e;
  while (link->Cause() != nullptr) link = link->Cause();
  return *link;
}

// The start of the path chain: none in the normal path, a root link that
// carries the observer otherwise.
std::optional<pathLink> rootLink(readObserver* seen, std::string_view key = {}) {
  if (seen == nullptr) return std::nullopt;
  return pathLink{nullptr, key, 0, false, seen, true};
}

const pathLink* linkOf(const std::optional<pathLink>& root) { return root ? &*root : nullptr; }

// Reads and parses a file, then decodes it with decode. A read failure is
// wrapped as "read <what> <file>", any other as "parse <parseWhat> <file>".
template <class T>
errors::Result<T> readJSON(
    const std::string& filename, std::string_view what, std::string_view parseWhat,
    readObserver* seen,
    const std::function<errors::Result<>(const node&, const pathLink*, T&)>& decode) {
  auto data = text::ReadFile(filename, kMaxFileBytes);
  // The message names the file already: of the failure, the system's
  // message is enough.
  if (!data)
    return errors::Wrap(systemCause(data.error()), fmt::format("read {} {}", what, filename));
  auto doc = parseDocument(*data);
  if (!doc) return errors::Wrap(doc.error(), fmt::format("parse {} {}", parseWhat, filename));
  T out{};
  auto root = rootLink(seen);
  auto done = decode(doc->root, linkOf(root), out);
  if (!done) return errors::Wrap(done.error(), fmt::format("parse {} {}", parseWhat, filename));
  return out;
}

}  // namespace

errors::Result<petClassification> readClassification(const std::string& filename,
                                                     readObserver* seen) {
  // The classification is a JSON document stored as text inside another.
  auto payload = readJSON<std::string>(
      filename, "pet classification", "pet classification wrapper", seen,
      [](const node& n, const pathLink* root, std::string& out) {
        return decodeObject(n, root,
                            [&](std::string_view key, const node& v, const pathLink* vp) {
                              if (keyIs(key, "consultPayload")) return decodeText(v, vp, out);
                              return errors::Result<>();
                            },
                            {"consultPayload"});
      });
  if (!payload) return payload.error();
  auto doc = parseDocument(*payload);
  if (!doc) return errors::Wrap(doc.error(), "parse pet classification " + filename);
  petClassification out;
  // Pointers into the embedded document start at the member that holds it.
  auto root = rootLink(seen, "consultPayload");
  auto done = decodeClassification(doc->root, linkOf(root), out);
  if (!done) return errors::Wrap(done.error(), "parse pet classification " + filename);
  return out;
}

errors::Result<std::map<std::string, std::string>> readStringMap(const std::string& filename,
                                                                 readObserver* seen) {
  using stringMap = std::map<std::string, std::string>;
  return readJSON<stringMap>(filename, "pet string map", "pet string map", seen,
                             [](const node& n, const pathLink* root, stringMap& out) {
                               return decodeDataObject(
                                   n, root,
                                   [&](std::string_view key, const node& v, const pathLink* vp) {
                                     return decodeName(v, vp, out[std::string(key)]);
                                   });
                             });
}

errors::Result<std::map<std::string, std::vector<petScriptEntry>>> readPetScriptMap(
    const std::string& filename, readObserver* seen) {
  using scriptMap = std::map<std::string, std::vector<petScriptEntry>>;
  return readJSON<scriptMap>(filename, "pet script map", "pet script map", seen,
                             [](const node& n, const pathLink* root, scriptMap& out) {
                               return decodeDataObject(
                                   n, root,
                                   [&](std::string_view key, const node& v, const pathLink* vp) {
                                     return decodeEntries(v, vp, out[std::string(key)]);
                                   });
                             });
}

errors::Result<std::vector<petScriptEntry>> readPreGuide(const std::string& filename,
                                                         readObserver* seen) {
  using entries = std::vector<petScriptEntry>;
  return readJSON<entries>(filename, "pet pre-symptom guide", "pet pre-symptom guide", seen,
                           [](const node& n, const pathLink* root, entries& out) {
                             return decodeObject(
                                 n, root,
                                 [&](std::string_view key, const node& v, const pathLink* vp) {
                                   if (keyIs(key, "pre_symptom_scripts"))
                                     return decodeEntries(v, vp, out);
                                   return errors::Result<>();
                                 },
                                 {"pre_symptom_scripts"});
                           });
}

errors::Result<petCombinations> readCombinations(const std::string& filename, readObserver* seen) {
  return readJSON<petCombinations>(
      filename, "pet script combinations", "pet script combinations", seen,
      [](const node& n, const pathLink* root, petCombinations& out) {
        return decodeDataObject(
            n, root, [&](std::string_view symptom, const node& diseases, const pathLink* sp) {
              out.Symptoms.emplace(symptom);
              return decodeDataObject(
                  diseases, sp,
                  [&](std::string_view disease, const node& group, const pathLink* dp) {
                    petScriptDisease decoded;
                    auto done = decodeScriptDisease(group, dp, decoded);
                    if (!done) return done;
                    auto& list = out.ByDisease[std::string(disease)];
                    for (auto& c : decoded.Combinations) list.push_back(std::move(c));
                    return errors::Result<>();
                  });
            });
      });
}

namespace {

// Whether s certainly has nothing to trim: its first byte starts no white
// space character (ASCII blanks and controls; U+0085, U+00A0 and those from
// U+1680 to U+3000 start with 0xC2 or 0xE1..0xE3) and its last byte ends
// none (they end with one of 0x80..0x8A, 0x9F, 0xA0, 0xA8, 0xA9, 0xAF).
bool needsNoTrim(std::string_view s) {
  if (s.empty()) return true;
  const auto first = static_cast<unsigned char>(s.front());
  const auto last = static_cast<unsigned char>(s.back());
  const bool firstPlain =
      first > 0x20 && first != 0x7F && first != 0xC2 && !(first >= 0xE1 && first <= 0xE3);
  const bool lastPlain =
      (last > 0x20 && last < 0x7F) ||
      (last > 0x8A && last != 0x9F && last != 0xA0 && last != 0xA8 && last != 0xA9 && last != 0xAF);
  return firstPlain && lastPlain;
}

// The cell at index, trimmed, moved out of the row: the row's cells are not
// needed again. Most cells have no white space around them and are moved
// whole.
std::string takeCell(std::vector<std::string>& values, size_t index) {
  if (index >= values.size()) return std::string();
  std::string& cell = values[index];
  if (needsNoTrim(cell)) return std::move(cell);
  std::string_view trimmed = text::TrimSpace(cell);
  if (trimmed.size() == cell.size()) return std::move(cell);
  return std::string(trimmed);
}

}  // namespace

std::string excelValue(const std::vector<std::string>& values, size_t index) {
  if (index >= values.size()) return std::string();
  return std::string(text::TrimSpace(values[index]));
}

namespace {

// The rows reserved from a sheet's dimension at most: 128 Ki rows, 16 MiB.
constexpr size_t kMaxReservedRows = size_t{1} << 17;

}  // namespace

errors::Result<std::vector<petKnowledgeRow>> readPetKnowledge(const std::string& filename,
                                                              readObserver* seen) {
  auto book = xlsx::Workbook::Open(filename, xlsx::Parsers::kFast, kMaxFileBytes);
  if (!book) return errors::Wrap(book.error(), "open pet knowledge " + filename);
  if (book->SheetNames().empty()) {
    return errors::Error::New("pet knowledge " + filename + " has no worksheet");
  }
  auto rows = book->OpenRows(0);
  if (!rows) return errors::Wrap(rows.error(), "read pet knowledge worksheet");

  static constexpr const char* kRequired[] = {"症状", "疾病", "方案", "SKU_CODE", "商品标题"};
  std::unordered_map<std::string, size_t> columns;
  size_t symptomAt = 0, diseaseAt = 0, skuAt = 0, productAt = 0;
  std::vector<petKnowledgeRow> out;
  while (rows->Next()) {
    const size_t rowNumber = rows->Number();
    auto cells = rows->Cells();
    if (!cells) {
      return errors::Wrap(cells.error(), fmt::format("read pet knowledge row {}", rowNumber));
    }
    if (rowNumber == 1) {
      // The rightmost of two equal titles wins.
      for (size_t i = 0; i < cells->size(); ++i) {
        std::string title = excelValue(*cells, i);
        if (seen != nullptr && !title.empty() && columns.contains(title)) {
          seen->duplicateColumn(title, columns[title], i);
        }
        columns[title] = i;
      }
      for (const char* title : kRequired) {
        if (!columns.contains(title)) {
          return errors::Error::New("pet knowledge is missing column " + text::Quote(title));
        }
      }
      symptomAt = columns["症状"];
      diseaseAt = columns["疾病"];
      skuAt = columns["SKU_CODE"];
      productAt = columns["商品标题"];
      if (seen != nullptr) {
        seen->sheet(book->SheetNames().front(), symptomAt, diseaseAt, skuAt, productAt);
      }
      // Room for every data row at once: a list of a hundred thousand rows
      // is then neither moved nor left with twice its size while it grows.
      // The dimension is the sheet's word only: a larger list grows as
      // usual.
      if (rows->DeclaredRows() > 1) {
        out.reserve(std::min(rows->DeclaredRows() - 1, kMaxReservedRows));
      }
      continue;
    }
    // The four columns are distinct: the header gave each its own.
    petKnowledgeRow row{takeCell(*cells, symptomAt), takeCell(*cells, diseaseAt),
                        takeCell(*cells, skuAt), takeCell(*cells, productAt)};
    if (row.Symptom.empty() && row.Disease.empty()) {
      if (seen != nullptr) {
        // The taken cells are gone from the row: look at them apart.
        bool content = !row.SKUCode.empty() || !row.ProductName.empty();
        for (size_t i = 0; i < cells->size() && !content; ++i) {
          content = !excelValue(*cells, i).empty();
        }
        if (content) seen->skippedRow(rowNumber);
      }
      continue;
    }
    if (row.Symptom.empty() || row.Disease.empty()) {
      return errors::Error::New(
          fmt::format("pet knowledge row {} must contain 症状 and 疾病", rowNumber));
    }
    if (seen != nullptr) seen->row(rowNumber, row);
    out.push_back(std::move(row));
  }
  if (const errors::Error* e = rows->Err()) return errors::Wrap(*e, "iterate pet knowledge");
  // A sheet without any row never saw a header.
  if (out.empty()) return errors::Error::New("pet knowledge contains no data");
  return out;
}

}  // namespace knowledge
