#include "internal/xlsx/xlsx.h"

#include <expat.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <pugixml.hpp>
#include <string_view>
#include <utility>

#include "internal/text/text.h"

namespace xlsx {

namespace {

// Decompressed size limits: a workbook part beyond them is refused rather
// than read, so a crafted archive cannot exhaust memory or time. A sheet of
// 100,000 rows is about 15 MiB of XML.
constexpr zip_uint64_t kMaxPartSize = zip_uint64_t{256} << 20;
constexpr zip_uint64_t kMaxSheetSize = zip_uint64_t{1} << 30;
constexpr size_t kChunkSize = 256 << 10;
constexpr size_t kMaxRow = 1048576;
constexpr size_t kMaxColumn = 16384;
// A cell holds at most 32,767 characters; anything far beyond is no sheet.
constexpr size_t kMaxCellText = 1 << 20;
constexpr size_t kMaxSharedStrings = size_t{1} << 22;
// Rows decoded ahead of the reader, counted in cells: parsing pauses beyond
// this so that a chunk of very wide rows cannot pile up in memory.
constexpr size_t kMaxQueuedCells = kMaxColumn;

struct zipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct zipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
struct parserFreer {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};
using zipHandle = std::unique_ptr<zip_t, zipCloser>;
using zipFileHandle = std::unique_ptr<zip_file_t, zipFileCloser>;
using parserHandle = std::unique_ptr<std::remove_pointer_t<XML_Parser>, parserFreer>;

// Elements are matched by their local name, whatever their prefix, so
// prefixed documents ("x:row") and the strict namespace read like the usual
// ones. Namespace processing proper would cost a third of the parse time
// and gains a reader nothing.
constexpr char kPrefixSeparator = ':';

std::string_view localName(const XML_Char* name) {
  std::string_view n(name);
  size_t at = n.rfind(kPrefixSeparator);
  return at == std::string_view::npos ? n : n.substr(at + 1);
}

// Whether a qualified name has the given local name.
bool hasLocalName(const char* qname, std::string_view local) {
  size_t i = 0;  // most names come without a prefix
  while (i < local.size() && qname[i] == local[i]) ++i;
  if (i == local.size() && qname[i] == '\0') return true;
  const char* colon = std::strrchr(qname, kPrefixSeparator);
  const char* l = colon == nullptr ? qname : colon + 1;
  return std::strncmp(l, local.data(), local.size()) == 0 && l[local.size()] == '\0';
}

// Finds the values of attributes with one-letter names, the first of each
// name: names holds the letters, values receives the values (nullptr when
// absent).
template <size_t N>
void attributes(pugi::xml_node n, const char (&names)[N], const char* (&values)[N - 1]) {
  for (const char*& v : values) v = nullptr;
  for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
    const char* an = a.name();
    if (an[0] == '\0' || an[1] != '\0') continue;
    for (size_t i = 0; i + 1 < N; ++i) {
      if (an[0] == names[i] && values[i] == nullptr) values[i] = a.value();
    }
  }
}

// Whether every child element of n has the local name given and no
// children but its text; other children are texts.
bool leavesNamed(pugi::xml_node n, std::string_view a, std::string_view b) {
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    if (c.first_child() || !(hasLocalName(c.name(), a) || hasLocalName(c.name(), b))) return false;
  }
  return true;
}

bool hasNamespace(const XML_Char* name) { return std::strchr(name, kPrefixSeparator) != nullptr; }

// The value of the attribute with the given name and no prefix, or nullptr.
const XML_Char* attribute(const XML_Char** attrs, const char* name) {
  for (size_t i = 0; attrs[i] != nullptr; i += 2) {
    if (std::strcmp(attrs[i], name) == 0) return attrs[i + 1];
  }
  return nullptr;
}

// Texts in the sheet may hold "_xHHHH_" for characters XML cannot carry
// (a carriage return is "_x000D_"); "_x005F_" escapes a literal underscore.
std::string decodeEscapes(std::string s) {
  if (s.find("_x") == std::string::npos) return s;
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '_' && i + 6 < s.size() && s[i + 1] == 'x' && s[i + 6] == '_' &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 3])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 4])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 5]))) {
      auto code = static_cast<char32_t>(std::strtoul(s.substr(i + 2, 4).c_str(), nullptr, 16));
      if (code < 0xD800 || code > 0xDFFF) {
        text::AppendRune(out, code);
        i += 7;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

// Resolves a relationship target against the folder of the part that
// declares it; "/xl/..." is absolute within the archive.
std::string resolvePart(std::string_view base, std::string_view target) {
  // Cleaned as a rooted path, ".." cannot climb out of the archive.
  std::string joined = !target.empty() && target[0] == '/'
                           ? std::string(target)
                           : "/" + std::string(base) + std::string(target);
  return text::CleanPath(joined).substr(1);
}

std::string folderOf(std::string_view part) {
  size_t at = part.rfind('/');
  return at == std::string_view::npos ? std::string() : std::string(part.substr(0, at + 1));
}

zip_int64_t locate(zip_t* z, const std::string& name) {
  zip_int64_t index = zip_name_locate(z, name.c_str(), 0);
  if (index < 0) index = zip_name_locate(z, name.c_str(), ZIP_FL_NOCASE);
  return index;
}

// A part of the archive read in chunks, refusing to go beyond a size limit.
class partReader {
 public:
  static errors::Result<partReader> Open(zip_t* z, const std::string& name, zip_uint64_t limit) {
    zip_int64_t index = locate(z, name);
    if (index < 0) return errors::Error::New(name + ": part is missing");
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(index), 0);
    if (f == nullptr) {
      return errors::Error::New(name + ": " + text::LowerFirst(zip_strerror(z)));
    }
    return partReader(name, zipFileHandle(f), limit);
  }

  const std::string& Name() const { return name_; }

  // Reads up to size bytes; 0 at the end of the part.
  errors::Result<size_t> Read(char* buf, size_t size) {
    zip_int64_t n = zip_fread(file_.get(), buf, size);
    if (n < 0)
      return errors::Error::New(name_ + ": " + text::LowerFirst(zip_file_strerror(file_.get())));
    total_ += static_cast<zip_uint64_t>(n);
    if (total_ > limit_) {
      return errors::Error::New(name_ + ": part is larger than " + std::to_string(limit_ >> 20) +
                                " MiB");
    }
    return static_cast<size_t>(n);
  }

 private:
  partReader(std::string name, zipFileHandle file, zip_uint64_t limit)
      : name_(std::move(name)), file_(std::move(file)), limit_(limit) {}

  std::string name_;
  zipFileHandle file_;
  zip_uint64_t limit_;
  zip_uint64_t total_ = 0;
};

// Receives the events of one XML part. Handlers stop the parse by calling
// fail(); the message then names the part.
class xmlHandler {
 public:
  virtual ~xmlHandler() = default;
  virtual void start(std::string_view name, const XML_Char** attrs) = 0;
  virtual void end(std::string_view name) = 0;
  virtual void text(std::string_view) {}
  // Takes a whole element of a parsed piece at once, giving the effect its
  // events would have, when its shape is a simple one; false leaves the
  // element to be replayed event by event. Sheets and shared strings are
  // thousands of such elements.
  virtual bool take(pugi::xml_node) { return false; }

  void fail(std::string message) {
    if (!failure_) failure_ = std::move(message);
    halt(false);
  }
  // Stops the expat parser for good, or resumably: the chunk being parsed
  // goes on at the next resume. Pieces replayed from pugixml need neither:
  // they are replayed one element at a time and checked in between.
  void halt(bool resumable) {
    if (parser_ != nullptr) XML_StopParser(parser_, resumable ? XML_TRUE : XML_FALSE);
  }

  XML_Parser parser_ = nullptr;
  std::optional<std::string> failure_;
  // The handler has what it needs: the rest of the part is not read.
  bool done = false;
};

// The error of a failed expat parse, naming the part. lineOffset is the
// number of lines of the part that the parser never saw.
errors::Error parseFailure(XML_Parser p, const xmlHandler& handler, const std::string& part,
                           size_t lineOffset) {
  if (handler.failure_) return errors::Error::New(part + ": " + *handler.failure_);
  return errors::Error::New(part + ": line " +
                            std::to_string(lineOffset + XML_GetCurrentLineNumber(p)) + ": " +
                            XML_ErrorString(XML_GetErrorCode(p)));
}

bool isXMLSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isNameByte(char c) {
  auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || std::isalnum(u) || c == '.' || c == '-' || c == '_';
}

// Whether text just before a '>' closes an item element: "</row",
// "</x:row" or either with white space after the name.
bool closesItem(std::string_view before, std::string_view item) {
  size_t k = before.size();
  while (k > 0 && isXMLSpace(before[k - 1])) --k;
  if (k < item.size() + 2 || before.substr(k - item.size(), item.size()) != item) return false;
  k -= item.size();
  if (before[k - 1] == ':') {
    size_t prefixEnd = --k;
    while (k > 0 && isNameByte(before[k - 1])) --k;
    if (k == prefixEnd) return false;
  }
  return k >= 2 && before[k - 1] == '/' && before[k - 2] == '<';
}

// Just past the last item end tag whose '>' lies in buf[lo, end), or npos;
// the tag itself must begin at or after from.
size_t lastItemEnd(std::string_view buf, size_t from, size_t lo, std::string_view item) {
  size_t hi = buf.size();
  while (hi > lo) {
    const void* gt = memrchr(buf.data() + lo, '>', hi - lo);
    if (gt == nullptr) return std::string_view::npos;
    size_t at = static_cast<size_t>(static_cast<const char*>(gt) - buf.data());
    if (closesItem(buf.substr(from, at - from), item)) return at + 1;
    hi = at;
  }
  return std::string_view::npos;
}

// The first end tag of the container ("</sheetData>", qualified as its
// start tag was) at or after from, or npos.
size_t containerEnd(std::string_view buf, size_t from, std::string_view qname) {
  for (size_t at = buf.find("</", from); at != std::string_view::npos;
       at = buf.find("</", at + 2)) {
    size_t after = at + 2 + qname.size();
    if (after < buf.size() && buf.substr(at + 2, qname.size()) == qname &&
        (buf[after] == '>' || isXMLSpace(buf[after])))
      return at;
  }
  return std::string_view::npos;
}

// Line breaks as expat counts them: "\n", "\r\n" or a lone "\r".
size_t lineBreaks(std::string_view s) {
  size_t n = 0;
  const char* end = s.data() + s.size();
  for (const char* p = s.data(); (p = static_cast<const char*>(std::memchr(p, '\n', end - p))); ++p)
    ++n;
  for (const char* p = s.data(); (p = static_cast<const char*>(std::memchr(p, '\r', end - p)));
       ++p) {
    if (p + 1 == end || p[1] != '\n') ++n;
  }
  return n;
}

bool isXMLChar(uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Whether s[at] ('&') starts a reference expat accepts: a predefined entity
// or the number of a character XML allows. Sets end past the ';'.
bool validReference(std::string_view s, size_t at, size_t& end) {
  size_t semi = s.find(';', at + 1);
  if (semi == std::string_view::npos || semi - at > 12) return false;
  std::string_view ref = s.substr(at + 1, semi - at - 1);
  end = semi + 1;
  if (ref == "amp" || ref == "lt" || ref == "gt" || ref == "quot" || ref == "apos") return true;
  if (ref.size() < 2 || ref[0] != '#') return false;
  bool hex = ref[1] == 'x';
  std::string_view digits = ref.substr(hex ? 2 : 1);
  if (digits.empty()) return false;
  uint32_t c = 0;
  for (char d : digits) {
    int v = d >= '0' && d <= '9'          ? d - '0'
            : hex && d >= 'a' && d <= 'f' ? d - 'a' + 10
            : hex && d >= 'A' && d <= 'F' ? d - 'A' + 10
                                          : -1;
    if (v < 0) return false;
    c = c * (hex ? 16 : 10) + static_cast<uint32_t>(v);
    if (c > 0x10FFFF) return false;
  }
  return isXMLChar(c);
}

// Whether a piece holds only characters XML allows, as valid UTF-8, and
// only references expat would accept. pugixml is lenient about both; a
// piece that fails here goes to expat, which reports the fault exactly.
bool plainXML(std::string_view s) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHighs = 0x8080808080808080;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    if (n - i >= 8) {
      // Eight ASCII bytes, none a control character or '&': skip them.
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      uint64_t amp = w ^ (kOnes * '&');
      uint64_t special = (w & kHighs) | ((w - kOnes * 0x20) & ~w) | ((amp - kOnes) & ~amp);
      if ((special & kHighs) == 0) {
        i += 8;
        continue;
      }
    }
    unsigned char c = p[i];
    if (c < 0x80) {
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
      if (c == '&') {
        size_t end = 0;
        if (!validReference(s, i, end)) return false;
        i = end;
        continue;
      }
      ++i;
      continue;
    }
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    if (c < 0xC2 || c > 0xF4 || n - i < len) return false;
    uint32_t cp = c & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || !isXMLChar(cp)) return false;
    i += len;
  }
  return true;
}

// Where a part may be read in pieces: the children of the container
// element (by local name; at the given depth, 1 for the root, or 0 for any)
// are items, each parsed whole.
struct pieceSpec {
  std::string_view container;
  int depth;
  std::string_view item;
};

// Reads a part more than a piece ahead only up to this size; an item larger
// than that (a row of megabytes) is left to expat, whose memory does not
// grow with it.
constexpr size_t kMaxPiece = size_t{2} << 20;

// Minimal parsing for pieces, but with what expat does to texts: references
// decoded, line ends and white space in attributes normalised, white-space
// texts and CDATA kept. A text that is an element's first child is stored
// in the element, which saves a node for most cells. Document type and XML
// declarations are kept only to be noticed: expat refuses them there.
constexpr unsigned kPieceFlags = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol |
                                 pugi::parse_wconv_attribute | pugi::parse_ws_pcdata |
                                 pugi::parse_embed_pcdata | pugi::parse_fragment |
                                 pugi::parse_doctype | pugi::parse_declaration;

// Streams one part to a handler. The part is parsed by expat as it is read,
// except for the items of a pieceSpec container: once its start tag is
// seen, the part is cut after the last item end tag read so far, and each
// such piece of whole items is parsed in place by pugixml and replayed to
// the handler as expat's events, several times faster than expat. Whatever
// pugixml refuses, and an item too large for a piece, sends the rest of the
// part back to expat, so that a part reads, and fails, as expat alone would
// have it: every piece is checked for what pugixml lets through, and the
// end tag of the container, what follows it and every error are expat's.
class partStream {
 public:
  partStream(partReader reader, xmlHandler& handler, std::optional<pieceSpec> pieces)
      : reader_(std::move(reader)), handler_(handler), spec_(pieces) {
    if (!newParser()) stop(errors::Error::New("out of memory"));
  }
  partStream(const partStream&) = delete;
  partStream& operator=(const partStream&) = delete;

  bool finished() const { return finished_; }
  const std::optional<errors::Error>& error() const { return error_; }
  const std::string& name() const { return reader_.Name(); }

  // Does one bounded unit of work: parses a chunk or a piece, or replays
  // one top-level element of a piece.
  void step() {
    if (finished_) return;
    if (inPieces_) return stepPieces();
    stepExpat();
  }

 private:
  static void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** attrs) {
    static_cast<partStream*>(data)->startElement(name, attrs);
  }
  static void XMLCALL onEnd(void* data, const XML_Char* name) {
    auto* s = static_cast<partStream*>(data);
    --s->depth_;
    s->handler_.end(localName(name));
  }
  static void XMLCALL onText(void* data, const XML_Char* s, int len) {
    static_cast<partStream*>(data)->handler_.text(std::string_view(s, static_cast<size_t>(len)));
  }
  // Workbook parts never declare a document type; refusing one rules out
  // entity expansion attacks.
  static void XMLCALL onDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*,
                                int) {
    static_cast<partStream*>(data)->handler_.fail("document type declarations are not allowed");
  }
  // Pieces are UTF-8: a part in another encoding is expat's throughout.
  static void XMLCALL onDeclaration(void* data, const XML_Char*, const XML_Char* encoding, int) {
    if (encoding != nullptr && strcasecmp(encoding, "UTF-8") != 0)
      static_cast<partStream*>(data)->spec_.reset();
  }

  bool newParser() {
    XML_Parser p = XML_ParserCreate(nullptr);
    if (p == nullptr) return false;
    parser_.reset(p);
    handler_.parser_ = p;
    XML_SetUserData(p, this);
    XML_SetElementHandler(p, onStart, onEnd);
    XML_SetCharacterDataHandler(p, onText);
    XML_SetStartDoctypeDeclHandler(p, onDoctype);
    XML_SetXmlDeclHandler(p, onDeclaration);
    return true;
  }

  void startElement(const XML_Char* name, const XML_Char** attrs) {
    ++depth_;
    std::string_view local = localName(name);
    bool takeOver = spec_ && !takeOver_ && local == spec_->container &&
                    (spec_->depth == 0 || depth_ == spec_->depth) && locateContent(name);
    handler_.start(local, attrs);
    if (takeOver && !handler_.failure_) {
      takeOver_ = true;
      XML_StopParser(parser_.get(), XML_TRUE);
    }
  }

  // Notes where the container's content starts, unless the start tag is an
  // empty-element tag (nothing to read in pieces).
  bool locateContent(const XML_Char* qname) {
    XML_Parser p = parser_.get();
    int offset = 0;
    int size = 0;
    const char* context = XML_GetInputContext(p, &offset, &size);
    int count = XML_GetCurrentByteCount(p);
    if (context == nullptr || count < 2 || offset + count > size ||
        context[offset + count - 2] == '/')
      return false;
    containerQName_ = qname;
    contentStart_ =
        static_cast<uint64_t>(XML_GetCurrentByteIndex(p)) + static_cast<uint64_t>(count);
    lines_ = XML_GetCurrentLineNumber(p) - 1 +
             lineBreaks(std::string_view(context + offset, static_cast<size_t>(count)));
    return true;
  }

  // Appends up to a chunk of the part to buf_; false when the part failed.
  bool readChunk() {
    size_t old = buf_.size();
    buf_.resize(old + kChunkSize);
    auto n = reader_.Read(buf_.data() + old, kChunkSize);
    if (!n) {
      stop(n.error());
      return false;
    }
    buf_.resize(old + *n);
    if (*n == 0) eof_ = true;
    return true;
  }

  void stepExpat() {
    XML_Parser p = parser_.get();
    XML_Status status;
    if (suspended_) {
      suspended_ = false;
      status = XML_ResumeParser(p);
    } else {
      if (pos_ == buf_.size()) {
        bufOffset_ += buf_.size();
        buf_.clear();
        pos_ = 0;
        if (!readChunk()) return;
        // A part without a declaration is UTF-8 unless it starts in UTF-16.
        if (bufOffset_ == 0 && buf_.size() >= 2 &&
            (buf_[0] == '\0' || buf_[1] == '\0' || static_cast<unsigned char>(buf_[0]) >= 0xFE))
          spec_.reset();
      }
      size_t n = buf_.size() - pos_;
      const char* data = buf_.data() + pos_;
      pos_ = buf_.size();
      finalFed_ = n == 0;
      status = XML_Parse(p, data, static_cast<int>(n), finalFed_);
    }
    if (handler_.done) return finish();
    if (status == XML_STATUS_ERROR) return stop(parseFailure(p, handler_, name(), lineOffset_));
    if (status == XML_STATUS_SUSPENDED) {
      if (takeOver_ && spec_) return enterPieces();
      suspended_ = true;  // the handler paused with rows queued
      return;
    }
    if (finalFed_) finish();
  }

  void enterPieces() {
    pos_ = static_cast<size_t>(contentStart_ - bufOffset_);
    searched_ = pos_;
    parser_.reset();
    handler_.parser_ = nullptr;
    inPieces_ = true;
  }

  void stepPieces() {
    if (next_) return replayOne();
    if (atContainerEnd_) return backToExpat();
    const std::string_view buf(buf_);
    size_t cut = lastItemEnd(buf, pos_, std::max(pos_, searched_), spec_->item);
    size_t overlap = containerQName_.size() + 3;
    size_t from = cut != std::string_view::npos ? cut
                  : searched_ > pos_ + overlap  ? searched_ - overlap
                                                : pos_;
    size_t close = containerEnd(buf, from, containerQName_);
    if (close != std::string_view::npos) {
      atContainerEnd_ = true;
      return parsePiece(close);
    }
    if (cut != std::string_view::npos) return parsePiece(cut);
    if (eof_ || buf_.size() - pos_ > kMaxPiece) return backToExpat();
    searched_ = buf_.size();
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      searched_ -= pos_;
      pos_ = 0;
    }
    readChunk();
  }

  void parsePiece(size_t end) {
    std::string_view piece(buf_.data() + pos_, end - pos_);
    if (!plainXML(piece)) return backToExpat();
    scratch_.assign(piece.begin(), piece.end());
    scratch_.push_back('\0');  // so that a text at the end keeps its last byte
    pugi::xml_parse_result parsed = doc_.load_buffer_inplace(scratch_.data(), scratch_.size(),
                                                             kPieceFlags, pugi::encoding_utf8);
    bool declarations = false;
    for (pugi::xml_node n = doc_.first_child(); n && !declarations; n = n.next_sibling()) {
      declarations = n.type() == pugi::node_doctype || n.type() == pugi::node_declaration;
    }
    if (parsed.status != pugi::status_ok || declarations) {
      doc_.reset();
      return backToExpat();
    }
    lines_ += lineBreaks(piece);
    pos_ = end;
    searched_ = end;
    next_ = doc_.first_child();
  }

  // Hands the part from pos_ on to a new expat parser, set inside the
  // container by a copy of its start tag. Lines counted so far are added
  // to the ones expat reports.
  void backToExpat() {
    next_ = pugi::xml_node();
    doc_.reset();
    spec_.reset();
    inPieces_ = false;
    if (!newParser()) return stop(errors::Error::New("out of memory"));
    lineOffset_ = lines_;
    std::string open = "<" + containerQName_ + ">";
    if (XML_Parse(parser_.get(), open.data(), static_cast<int>(open.size()), XML_FALSE) !=
        XML_STATUS_OK)
      stop(parseFailure(parser_.get(), handler_, name(), lineOffset_));
  }

  void replayOne() {
    pugi::xml_node top = next_;
    next_ = next_.next_sibling();
    if (!handler_.take(top)) replay(top);
    if (handler_.failure_) return stop(errors::Error::New(name() + ": " + *handler_.failure_));
    if (handler_.done) finish();
  }

  // Gives the handler the events expat would for node and its subtree.
  void replay(pugi::xml_node top) {
    pugi::xml_node n = top;
    for (;;) {
      if (n.type() == pugi::node_element) {
        attrs_.clear();
        for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
          attrs_.push_back(a.name());
          attrs_.push_back(a.value());
        }
        attrs_.push_back(nullptr);
        handler_.start(localName(n.name()), attrs_.data());
        if (stopped()) return;
        if (const char* v = n.value(); *v != '\0') handler_.text(v);
        if (pugi::xml_node child = n.first_child()) {
          n = child;
          continue;
        }
        handler_.end(localName(n.name()));
        if (stopped()) return;
      } else if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) {
        handler_.text(n.value());
      }
      while (n != top && !n.next_sibling()) {
        n = n.parent();
        handler_.end(localName(n.name()));
        if (stopped()) return;
      }
      if (n == top) return;
      n = n.next_sibling();
    }
  }

  bool stopped() const { return handler_.failure_ || handler_.done; }

  void finish() {
    finished_ = true;
    next_ = pugi::xml_node();
    doc_.reset();
  }
  void stop(errors::Error e) {
    if (!error_) error_ = std::move(e);
    finish();
  }

  partReader reader_;
  xmlHandler& handler_;
  std::optional<pieceSpec> spec_;  // reset once pieces are out of the question
  parserHandle parser_;
  std::string buf_;  // the part from bufOffset_; pos_ is the next byte
  size_t pos_ = 0;
  uint64_t bufOffset_ = 0;  // expat only
  bool eof_ = false;
  bool finalFed_ = false;
  bool suspended_ = false;
  bool finished_ = false;
  std::optional<errors::Error> error_;
  int depth_ = 0;
  size_t lineOffset_ = 0;

  // Reading in pieces.
  bool takeOver_ = false;
  bool inPieces_ = false;
  std::string containerQName_;
  uint64_t contentStart_ = 0;
  size_t lines_ = 0;     // line breaks before pos_
  size_t searched_ = 0;  // no item ends before this position
  bool atContainerEnd_ = false;
  std::vector<char> scratch_;
  pugi::xml_document doc_;
  pugi::xml_node next_;  // the next top-level node to replay
  std::vector<const XML_Char*> attrs_;
};

// Parses a whole part with the handler.
errors::Result<> parsePart(zip_t* z, const std::string& name, xmlHandler& handler,
                           std::optional<pieceSpec> pieces = std::nullopt) {
  auto reader = partReader::Open(z, name, kMaxPartSize);
  if (!reader) return reader.error();
  partStream stream(std::move(*reader), handler, pieces);
  while (!stream.finished()) stream.step();
  if (stream.error()) return *stream.error();
  return {};
}

// The relationships of one part: id to target part, and type to target.
struct relationships {
  std::map<std::string, std::string> byID;
  std::map<std::string, std::string> byType;  // last path element of the type
};

class relsHandler : public xmlHandler {
 public:
  explicit relsHandler(std::string base) : base_(std::move(base)) {}
  void start(std::string_view name, const XML_Char** attrs) override {
    if (name != "Relationship") return;
    const XML_Char* id = attribute(attrs, "Id");
    const XML_Char* target = attribute(attrs, "Target");
    const XML_Char* type = attribute(attrs, "Type");
    const XML_Char* mode = attribute(attrs, "TargetMode");
    if (target == nullptr || (mode != nullptr && std::string_view(mode) == "External")) return;
    std::string part = resolvePart(base_, target);
    if (id != nullptr) rels.byID[id] = part;
    if (type != nullptr) {
      std::string_view t(type);
      rels.byType.emplace(std::string(t.substr(t.rfind('/') + 1)), part);
    }
  }
  void end(std::string_view) override {}

  relationships rels;

 private:
  std::string base_;
};

errors::Result<relationships> readRels(zip_t* z, const std::string& part, const std::string& base) {
  relsHandler h(base);
  auto done = parsePart(z, part, h);
  if (!done) return done.error();
  return std::move(h.rels);
}

struct sheetEntry {
  std::string name;
  std::string relID;
};

class workbookHandler : public xmlHandler {
 public:
  void start(std::string_view name, const XML_Char** attrs) override {
    if (name != "sheet") return;
    sheetEntry s;
    if (const XML_Char* n = attribute(attrs, "name")) s.name = n;
    // The relationship id is the prefixed "id" attribute (r:id).
    for (size_t i = 0; attrs[i] != nullptr; i += 2) {
      if (hasNamespace(attrs[i]) && localName(attrs[i]) == "id") s.relID = attrs[i + 1];
    }
    sheets.push_back(std::move(s));
  }
  void end(std::string_view) override {}

  std::vector<sheetEntry> sheets;
};

class sharedStringsHandler : public xmlHandler {
 public:
  void start(std::string_view name, const XML_Char**) override {
    if (name == "si") {
      inItem_ = true;
      current_.clear();
    } else if (name == "rPh") {
      ++phonetic_;
    } else if (name == "t" && inItem_ && phonetic_ == 0) {
      inText_ = true;
    }
  }
  void end(std::string_view name) override {
    if (name == "si") {
      if (strings.size() >= kMaxSharedStrings) {
        return fail("more than " + std::to_string(kMaxSharedStrings) + " shared strings");
      }
      strings.push_back(decodeEscapes(std::move(current_)));
      current_.clear();
      inItem_ = false;
    } else if (name == "rPh") {
      --phonetic_;
    } else if (name == "t") {
      inText_ = false;
    }
  }
  void text(std::string_view s) override {
    if (inText_) current_.append(s);
  }
  // A string of plain texts, without runs.
  bool take(pugi::xml_node si) override {
    if (inItem_ || phonetic_ != 0 || !hasLocalName(si.name(), "si") || !leavesNamed(si, "t", "t"))
      return false;
    current_.clear();
    for (pugi::xml_node t = si.first_child(); t; t = t.next_sibling()) {
      if (t.type() == pugi::node_element) current_ += t.value();
    }
    end("si");
    return true;
  }

  std::vector<std::string> strings;

 private:
  bool inItem_ = false;
  bool inText_ = false;
  int phonetic_ = 0;
  std::string current_;
};

// How a number format shows a number. Formats we do not render read as
// General.
struct numberFormat {
  enum class Kind { kGeneral, kText, kFixed } kind = Kind::kGeneral;
  int decimals = 0;
  bool grouped = false;
  bool percent = false;
};

numberFormat parseFormatCode(std::string_view code) {
  numberFormat f;
  if (code == "@") {
    f.kind = numberFormat::Kind::kText;
    return f;
  }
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
    if (decimals == 0) return f;
  }
  bool percent = false;
  if (c == "%") {
    percent = true;
    c.remove_prefix(1);
  }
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

class stylesHandler : public xmlHandler {
 public:
  void start(std::string_view name, const XML_Char** attrs) override {
    if (name == "numFmt") {
      const XML_Char* id = attribute(attrs, "numFmtId");
      const XML_Char* code = attribute(attrs, "formatCode");
      if (id != nullptr && code != nullptr) custom_[std::strtol(id, nullptr, 10)] = code;
    } else if (name == "cellXfs") {
      inCellXfs_ = true;
    } else if (name == "xf" && inCellXfs_) {
      const XML_Char* id = attribute(attrs, "numFmtId");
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
      out.push_back(it != custom_.end() ? parseFormatCode(it->second) : builtinFormat(id));
    }
    return out;
  }

 private:
  bool inCellXfs_ = false;
  std::vector<long> xfFormat;
  std::map<long, std::string> custom_;
};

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

std::string formatGeneral(double v, std::string_view raw) {
  char buf[64];
  if (v == std::trunc(v) && std::fabs(v) < 1e21) {
    if (isPlainInteger(raw)) {
      bool negative = raw[0] == '-';
      std::string_view digits = raw.substr(negative ? 1 : 0);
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
  if (f.percent) v *= 100;
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", f.decimals, v);
  std::string s(buf);
  if (s[0] == '-' && s.find_first_not_of("-0.") == std::string::npos) s.erase(0, 1);
  if (f.grouped) {
    size_t begin = s[0] == '-' ? 1 : 0;
    size_t end = s.find('.');
    if (end == std::string::npos) end = s.size();
    for (size_t i = end; i > begin + 3; i -= 3) s.insert(i - 3, ",");
  }
  if (f.percent) s += '%';
  return s;
}

// Column number (1-based) of a cell reference such as "AB12"; 0 when the
// reference is malformed or beyond the last column.
size_t columnOf(std::string_view ref) {
  size_t col = 0;
  size_t i = 0;
  for (; i < ref.size() && std::isalpha(static_cast<unsigned char>(ref[i])); ++i) {
    char upper = ref[i] >= 'a' ? static_cast<char>(ref[i] - 'a' + 'A') : ref[i];
    col = col * 26 + static_cast<size_t>(upper - 'A' + 1);
    if (col > kMaxColumn) return 0;
  }
  if (i == 0) return 0;
  for (size_t j = i; j < ref.size(); ++j) {
    if (!std::isdigit(static_cast<unsigned char>(ref[j]))) return 0;
  }
  return col;
}

std::string columnName(size_t col) {
  std::string s;
  for (; col > 0; col = (col - 1) / 26) {
    s.insert(s.begin(), static_cast<char>('A' + (col - 1) % 26));
  }
  return s;
}

// A positive decimal row number within the sheet's limit, or 0.
size_t parseRowNumber(std::string_view s) {
  if (s.empty() || s.size() > 7) return 0;
  size_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  return n <= kMaxRow ? n : 0;
}

}  // namespace

struct workbookState {
  zipHandle zip;
  std::vector<sheetEntry> sheets;
  std::vector<std::string> sheetParts;  // resolved part of each sheet, "" when unknown
  std::vector<std::string> sharedStrings;
  std::vector<numberFormat> formats;
};

namespace {

// One parsed row waiting to be yielded.
struct parsedRow {
  size_t number = 0;
  std::vector<std::string> cells;
  std::optional<errors::Error> error;
};

// The kinds of cell value: the "t" attribute.
enum class cellType { kNumber, kShared, kInline, kFormulaText, kBool, kAsStored };

// Turns the events of a sheet into rows. Cells are decoded as they close,
// so a row holds only its display texts.
class sheetHandler : public xmlHandler {
 public:
  explicit sheetHandler(const workbookState& book) : book_(book) {}

  void start(std::string_view name, const XML_Char** attrs) override {
    if (done) return;
    if (name == "sheetData") {
      inData_ = true;
    } else if (!inData_) {
      return;
    } else if (name == "row") {
      startRow(attribute(attrs, "r"));
    } else if (name == "c" && inRow_) {
      startCell(attrs);
    } else if (inCell_ && name == "v") {
      collecting_ = true;
    } else if (inCell_ && name == "rPh") {
      ++phonetic_;
    } else if (inCell_ && name == "t" && phonetic_ == 0 && type_ == cellType::kInline) {
      collecting_ = true;
    }
  }

  void end(std::string_view name) override {
    if (done || !inData_) return;
    if (name == "sheetData") {
      // Nothing after the cells matters to a reader.
      done = true;
      halt(false);
    } else if (name == "row" && inRow_) {
      lastWidth_ = row_.cells.size();
      queuedCells += std::max<size_t>(1, row_.cells.size());
      rows.push_back(std::move(row_));
      row_ = parsedRow{};
      inRow_ = false;
      if (queuedCells >= kMaxQueuedCells) halt(true);
    } else if (name == "c" && inCell_) {
      endCell();
    } else if (name == "v" || name == "t") {
      collecting_ = false;
    } else if (name == "rPh" && phonetic_ > 0) {
      --phonetic_;
    }
  }

  void text(std::string_view s) override {
    if (!collecting_) return;
    if (value_.size() + s.size() > kMaxCellText) {
      tooLong_ = true;
      return;
    }
    value_.append(s);
  }

  // A row whose cells hold nothing but values and formulas.
  bool take(pugi::xml_node row) override {
    if (done || !inData_ || inRow_ || !hasLocalName(row.name(), "row")) return false;
    for (pugi::xml_node c = row.first_child(); c; c = c.next_sibling()) {
      if (c.type() == pugi::node_element &&
          (!hasLocalName(c.name(), "c") || !leavesNamed(c, "v", "f")))
        return false;
    }
    const char* rowAttrs[1];
    attributes(row, "r", rowAttrs);
    startRow(rowAttrs[0]);
    if (failure_) return true;
    for (pugi::xml_node c = row.first_child(); c; c = c.next_sibling()) {
      if (c.type() != pugi::node_element) continue;
      const char* cellAttrs[3];
      attributes(c, "tsr", cellAttrs);
      startCell(cellAttrs[0], cellAttrs[1], cellAttrs[2]);
      for (pugi::xml_node v = c.first_child(); v; v = v.next_sibling()) {
        if (v.type() != pugi::node_element || !hasLocalName(v.name(), "v")) continue;
        collecting_ = true;
        text(v.value());
        collecting_ = false;
      }
      endCell();
    }
    end("row");
    return true;
  }

  std::deque<parsedRow> rows;
  size_t queuedCells = 0;  // cells (at least one a row) of the rows queued

 private:
  void startRow(const XML_Char* r) {
    size_t number = lastRow_ + 1;
    if (r != nullptr) {
      number = parseRowNumber(r);
      if (number == 0) return fail("row number " + text::Quote(r) + " is invalid");
    }
    if (number > kMaxRow) return fail("more than " + std::to_string(kMaxRow) + " rows");
    if (number <= lastRow_) {
      return fail("row " + std::to_string(number) + " follows row " + std::to_string(lastRow_));
    }
    lastRow_ = number;
    lastColumn_ = 0;
    inRow_ = true;
    row_ = parsedRow{};
    row_.number = number;
    // Rows of a sheet tend to be as wide as the one before.
    row_.cells.reserve(lastWidth_);
  }

  void startCell(const XML_Char** attrs) {
    // One pass over the attributes: cells are the bulk of a sheet.
    const XML_Char* t = nullptr;
    const XML_Char* s = nullptr;
    const XML_Char* r = nullptr;
    const XML_Char* unused = nullptr;
    for (size_t i = 0; attrs[i] != nullptr; i += 2) {
      const XML_Char* name = attrs[i];
      if (name[0] == '\0' || name[1] != '\0') continue;
      const XML_Char*& slot = name[0] == 't' ? t : name[0] == 's' ? s : name[0] == 'r' ? r : unused;
      if (slot == nullptr) slot = attrs[i + 1];
    }
    startCell(t, s, r);
  }

  // Starts a cell with its "t", "s" and "r" attributes (nullptr: absent).
  void startCell(const XML_Char* t, const XML_Char* s, const XML_Char* r) {
    inCell_ = true;
    collecting_ = false;
    tooLong_ = false;
    phonetic_ = 0;
    value_.clear();
    type_ = t == nullptr                                           ? cellType::kNumber
            : std::strcmp(t, "s") == 0                             ? cellType::kShared
            : std::strcmp(t, "inlineStr") == 0                     ? cellType::kInline
            : std::strcmp(t, "str") == 0                           ? cellType::kFormulaText
            : std::strcmp(t, "b") == 0                             ? cellType::kBool
            : std::strcmp(t, "e") == 0 || std::strcmp(t, "d") == 0 ? cellType::kAsStored
                                                                   : cellType::kNumber;
    style_ = s == nullptr ? 0 : std::strtoul(s, nullptr, 10);
    if (r == nullptr) {
      column_ = lastColumn_ + 1;
      if (column_ > kMaxColumn) column_ = 0;
    } else {
      column_ = columnOf(r);
    }
    if (column_ == 0) {
      std::string ref = r == nullptr ? columnName(kMaxColumn + 1) : std::string(r);
      rowError("cell reference " + text::Quote(ref) + " is invalid");
    } else {
      lastColumn_ = column_;
    }
  }

  void endCell() {
    inCell_ = false;
    collecting_ = false;
    if (column_ == 0) return;
    if (tooLong_) {
      rowError("cell " + columnName(column_) + std::to_string(row_.number) + ": text longer than " +
               std::to_string(kMaxCellText) + " bytes");
      return;
    }
    auto cell = display();
    if (!cell) {
      rowError("cell " + columnName(column_) + std::to_string(row_.number) + ": " +
               cell.error().Text());
      return;
    }
    if (row_.cells.size() < column_) row_.cells.resize(column_);
    row_.cells[column_ - 1] = std::move(*cell);
  }

  errors::Result<std::string> display() {
    if (type_ == cellType::kShared) {
      std::string_view v = value_;
      if (v.empty() || v.front() < '0' || v.front() > '9' || v.back() < '0' || v.back() > '9')
        v = text::TrimSpace(v);
      size_t index = 0;
      bool ok = !v.empty() && v.size() < 10;
      for (char c : v) {
        ok = ok && c >= '0' && c <= '9';
        if (ok) index = index * 10 + static_cast<size_t>(c - '0');
      }
      if (!ok || index >= book_.sharedStrings.size()) {
        return errors::Error::New("shared string " + text::Quote(value_) + " does not exist");
      }
      return book_.sharedStrings[index];
    }
    if (type_ == cellType::kInline || type_ == cellType::kFormulaText) {
      return decodeEscapes(std::move(value_));
    }
    if (type_ == cellType::kBool) {
      if (value_ == "1") return std::string("TRUE");
      if (value_ == "0") return std::string("FALSE");
      return value_;
    }
    if (type_ == cellType::kAsStored) return value_;
    if (value_.empty()) return std::string();
    // A number: "n", no type or one we do not know.
    const numberFormat format =
        style_ < book_.formats.size() ? book_.formats[style_] : numberFormat{};
    if (format.kind == numberFormat::Kind::kText) return value_;
    std::string_view raw = text::TrimSpace(value_);
    // strtod needs the number alone in a terminated string: copy it only
    // when trimming took something off.
    std::string copy;
    const char* number = value_.c_str();
    if (raw.size() != value_.size()) {
      copy.assign(raw);
      number = copy.c_str();
    }
    char* end = nullptr;
    double v = std::strtod(number, &end);
    if (raw.empty() || end != number + raw.size() || !std::isfinite(v)) {
      return errors::Error::New("invalid number " + text::Quote(value_));
    }
    if (format.kind == numberFormat::Kind::kFixed) return formatFixed(v, format);
    return formatGeneral(v, raw);
  }

  void rowError(std::string message) {
    if (!row_.error) row_.error = errors::Error::New(std::move(message));
  }

  const workbookState& book_;
  bool inData_ = false;
  bool inRow_ = false;
  bool inCell_ = false;
  bool collecting_ = false;
  bool tooLong_ = false;
  int phonetic_ = 0;
  size_t lastRow_ = 0;
  size_t lastColumn_ = 0;
  size_t lastWidth_ = 0;
  size_t column_ = 0;
  unsigned long style_ = 0;
  cellType type_ = cellType::kNumber;
  std::string value_;
  parsedRow row_;
};

}  // namespace

// The rows of a sheet are the items of its sheetData, the shared strings
// those of the table at the root of their part.
constexpr pieceSpec kSheetPieces{"sheetData", 0, "row"};
constexpr pieceSpec kSharedStringPieces{"sst", 1, "si"};

// The streaming state of one sheet: the part is parsed only as far as
// needed for the next row.
struct rowStream {
  explicit rowStream(const workbookState& book, partReader r)
      : handler(book), part(std::move(r), handler, kSheetPieces) {}

  sheetHandler handler;
  partStream part;
  parsedRow current;

  // Reads more of the part until a row is ready or nothing is left.
  void fill() {
    while (handler.rows.empty() && !part.finished()) part.step();
  }
};

Rows::Rows(std::unique_ptr<rowStream> stream) : stream_(std::move(stream)) {}
Rows::Rows(Rows&&) noexcept = default;
Rows& Rows::operator=(Rows&&) noexcept = default;
Rows::~Rows() = default;

bool Rows::Next() {
  rowStream& s = *stream_;
  s.fill();
  size_t next = s.current.number + 1;
  if (s.handler.rows.empty()) return false;
  if (s.handler.rows.front().number > next) {
    s.current = parsedRow{};  // a blank row the sheet leaves out
    s.current.number = next;
    return true;
  }
  s.current = std::move(s.handler.rows.front());
  s.handler.rows.pop_front();
  s.handler.queuedCells -= std::max<size_t>(1, s.current.cells.size());
  return true;
}

size_t Rows::Number() const { return stream_->current.number; }

errors::Result<std::vector<std::string>> Rows::Cells() {
  if (stream_->current.error) return *stream_->current.error;
  return std::move(stream_->current.cells);
}

const errors::Error* Rows::Err() const {
  const auto& error = stream_->part.error();
  return error ? &*error : nullptr;
}

Workbook::Workbook(std::unique_ptr<workbookState> state) : state_(std::move(state)) {}
Workbook::Workbook(Workbook&&) noexcept = default;
Workbook& Workbook::operator=(Workbook&&) noexcept = default;
Workbook::~Workbook() = default;

errors::Result<Workbook> Workbook::Open(const std::string& path) {
  // Opening the file first reports a missing or unreadable file in the
  // system's words, as every other knowledge file is reported.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::FromErrno(errno);
  struct stat info {};
  if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
    int code = S_ISDIR(info.st_mode) ? EISDIR : errno;
    ::close(fd);
    return errors::FromErrno(code);
  }
  int code = 0;
  zip_t* z = zip_fdopen(fd, ZIP_RDONLY, &code);
  if (z == nullptr) {
    ::close(fd);  // zip_fdopen takes the descriptor only on success
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    std::string message = text::LowerFirst(zip_error_strerror(&e));
    zip_error_fini(&e);
    return errors::Error::New(message);
  }
  auto state = std::make_unique<workbookState>();
  state->zip.reset(z);

  // The package relationships name the workbook part; the usual place is
  // the fallback for archives without them.
  std::string workbookPart = "xl/workbook.xml";
  if (locate(z, "_rels/.rels") >= 0) {
    auto root = readRels(z, "_rels/.rels", "");
    if (!root) return root.error();
    auto it = root->byType.find("officeDocument");
    if (it != root->byType.end()) workbookPart = it->second;
  }
  const std::string base = folderOf(workbookPart);

  workbookHandler wh;
  auto parsed = parsePart(z, workbookPart, wh);
  if (!parsed) return parsed.error();
  state->sheets = std::move(wh.sheets);

  relationships rels;
  std::string relsPart = base + "_rels/" + workbookPart.substr(base.size()) + ".rels";
  if (locate(z, relsPart) >= 0) {
    auto r = readRels(z, relsPart, base);
    if (!r) return r.error();
    rels = std::move(*r);
  }
  for (const auto& s : state->sheets) {
    auto it = rels.byID.find(s.relID);
    state->sheetParts.push_back(it == rels.byID.end() ? std::string() : it->second);
  }

  auto partOf = [&](const char* type, const char* fallback) {
    auto it = rels.byType.find(type);
    if (it != rels.byType.end()) return it->second;
    return base + fallback;
  };
  std::string sharedPart = partOf("sharedStrings", "sharedStrings.xml");
  if (locate(z, sharedPart) >= 0) {
    sharedStringsHandler h;
    auto done = parsePart(z, sharedPart, h, kSharedStringPieces);
    if (!done) return done.error();
    state->sharedStrings = std::move(h.strings);
  }
  std::string stylesPart = partOf("styles", "styles.xml");
  if (locate(z, stylesPart) >= 0) {
    stylesHandler h;
    auto done = parsePart(z, stylesPart, h);
    if (!done) return done.error();
    state->formats = h.formats();
  }
  return Workbook(std::move(state));
}

std::vector<std::string> Workbook::SheetNames() const {
  std::vector<std::string> names;
  for (const auto& s : state_->sheets) names.push_back(s.name);
  return names;
}

errors::Result<Rows> Workbook::OpenRows(size_t sheet) const {
  if (sheet >= state_->sheets.size()) {
    return errors::Error::New("sheet " + std::to_string(sheet + 1) + " does not exist");
  }
  const std::string& part = state_->sheetParts[sheet];
  if (part.empty()) {
    return errors::Error::New("sheet " + text::Quote(state_->sheets[sheet].name) + " has no part");
  }
  auto reader = partReader::Open(state_->zip.get(), part, kMaxSheetSize);
  if (!reader) return reader.error();
  auto stream = std::make_unique<rowStream>(*state_, std::move(*reader));
  if (stream->part.finished() && stream->part.error()) return *stream->part.error();
  return Rows(std::move(stream));
}

}  // namespace xlsx
