#include "internal/xlsx/xml_part.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>

#include "internal/xlsx/xml_check.h"

namespace xlsx {

namespace {

constexpr size_t kChunkSize = 256 << 10;
constexpr char kPrefixSeparator = ':';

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

// Reads a part more than a piece ahead only up to this size; an item larger
// than that (a row of megabytes) is left to expat, whose memory does not
// grow with it.
constexpr size_t kMaxPiece = size_t{2} << 20;

}  // namespace

std::string_view localName(const XML_Char* name) {
  std::string_view n(name);
  size_t at = n.rfind(kPrefixSeparator);
  return at == std::string_view::npos ? n : n.substr(at + 1);
}

bool hasNamespace(const XML_Char* name) { return std::strchr(name, kPrefixSeparator) != nullptr; }

// The value of the attribute with the given name and no prefix, or nullptr.
const XML_Char* attribute(const XML_Char** attrs, const char* name) {
  for (size_t i = 0; attrs[i] != nullptr; i += 2) {
    if (std::strcmp(attrs[i], name) == 0) return attrs[i + 1];
  }
  return nullptr;
}

void partStream::step() {
  switch (stage_) {
    case stage::kExpat:
    case stage::kExpatPaused:
      return stepExpat();
    case stage::kCutting:
      return cutPiece();
    case stage::kGiving:
    case stage::kGivingLast:
      return givePiece();
    case stage::kFinished:
      return;
  }
}

void XMLCALL partStream::onStart(void* data, const XML_Char* name, const XML_Char** attrs) {
  static_cast<partStream*>(data)->startElement(name, attrs);
}

void XMLCALL partStream::onEnd(void* data, const XML_Char* name) {
  static_cast<partStream*>(data)->handler_.end(localName(name));
}

void XMLCALL partStream::onText(void* data, const XML_Char* s, int len) {
  static_cast<partStream*>(data)->handler_.text(std::string_view(s, static_cast<size_t>(len)));
}

void XMLCALL partStream::onDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*,
                                   int) {
  static_cast<partStream*>(data)->handler_.fail("document type declarations are not allowed");
}

void XMLCALL partStream::onDeclaration(void* data, const XML_Char*, const XML_Char* encoding, int) {
  if (encoding != nullptr && strcasecmp(encoding, "UTF-8") != 0)
    static_cast<partStream*>(data)->layout_.reset();
}

bool partStream::newParser() {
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

void partStream::startElement(const XML_Char* name, const XML_Char** attrs) {
  std::string_view local = localName(name);
  bool enter = false;
  if (layout_ && local == layout_->container) {
    enter = locateContent(name);
    if (!enter) layout_.reset();  // only the first container is read in pieces
  }
  handler_.start(local, attrs);
  if (enter && !handler_.failure_ && !handler_.done) {
    // Expat stops at the end of this tag; the pieces start there.
    stage_ = stage::kCutting;
    XML_StopParser(parser_.get(), XML_TRUE);
  }
}

bool partStream::locateContent(const XML_Char* qname) {
  XML_Parser p = parser_.get();
  int offset = 0;
  int size = 0;
  const char* context = XML_GetInputContext(p, &offset, &size);
  int count = XML_GetCurrentByteCount(p);
  if (context == nullptr || count < 2 || offset + count > size ||
      context[offset + count - 2] == '/')
    return false;
  containerQName_ = qname;
  contentStart_ = static_cast<uint64_t>(XML_GetCurrentByteIndex(p)) + static_cast<uint64_t>(count);
  lines_ = XML_GetCurrentLineNumber(p) - 1 +
           lineBreaks(std::string_view(context + offset, static_cast<size_t>(count)));
  return true;
}

bool partStream::readChunk() {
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

void partStream::stepExpat() {
  XML_Parser p = parser_.get();
  XML_Status status;
  if (stage_ == stage::kExpatPaused) {
    stage_ = stage::kExpat;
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
        layout_.reset();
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
    if (stage_ == stage::kCutting) return enterContainer();
    stage_ = stage::kExpatPaused;  // the handler paused with rows queued
    return;
  }
  if (finalFed_) finish();
}

void partStream::enterContainer() {
  pos_ = static_cast<size_t>(contentStart_ - bufOffset_);
  searched_ = pos_;
  parser_.reset();
  handler_.parser_ = nullptr;
}

void partStream::cutPiece() {
  const std::string_view buf(buf_);
  size_t cut = lastItemEnd(buf, pos_, std::max(pos_, searched_), layout_->item);
  size_t overlap = containerQName_.size() + 3;
  size_t from = cut != std::string_view::npos ? cut
                : searched_ > pos_ + overlap  ? searched_ - overlap
                                              : pos_;
  size_t close = containerEnd(buf, from, containerQName_);
  if (close != std::string_view::npos) return offerPiece(close, true);
  if (cut != std::string_view::npos) return offerPiece(cut, false);
  if (eof_ || buf_.size() - pos_ > kMaxPiece) return backToExpat();
  searched_ = buf_.size();
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    searched_ -= pos_;
    pos_ = 0;
  }
  readChunk();
}

void partStream::offerPiece(size_t end, bool last) {
  std::string_view piece(buf_.data() + pos_, end - pos_);
  size_t breaks = 0;
  if (!isPlainXML(piece, &breaks)) return backToExpat();
  scratch_.assign(piece.begin(), piece.end());
  scratch_.push_back('\0');
  if (!handler_.takePiece(scratch_.data(), piece.size())) return backToExpat();
  lines_ += breaks;
  pos_ = end;
  searched_ = end;
  stage_ = last ? stage::kGivingLast : stage::kGiving;
  givePiece();
}

void partStream::givePiece() {
  const bool more = handler_.givePiece();
  if (handler_.failure_) return stop(errors::Error::New(name() + ": " + *handler_.failure_));
  if (handler_.done) return finish();
  if (more) return;
  if (stage_ == stage::kGivingLast) return backToExpat();
  stage_ = stage::kCutting;
}

void partStream::backToExpat() {
  layout_.reset();
  stage_ = stage::kExpat;
  if (!newParser()) return stop(errors::Error::New("out of memory"));
  lineOffset_ = lines_;
  std::string open = "<" + containerQName_ + ">";
  if (XML_Parse(parser_.get(), open.data(), static_cast<int>(open.size()), XML_FALSE) !=
      XML_STATUS_OK)
    stop(parseFailure(parser_.get(), handler_, name(), lineOffset_));
}

void partStream::finish() {
  stage_ = stage::kFinished;
  // A handler that has all it needs stops the parse early; the part is
  // still read to its end, so that its checksum is checked.
  if (!error_) {
    if (auto whole = reader_.Finish(); !whole) error_ = whole.error();
  }
}

void partStream::stop(errors::Error e) {
  if (!error_) error_ = std::move(e);
  finish();
}

// Parses a whole part with the handler.
errors::Result<> parsePart(zip_t* z, const std::string& name, xmlHandler& handler,
                           std::optional<pieceLayout> pieces) {
  auto reader = partReader::Open(z, name, kMaxPartSize);
  if (!reader) return reader.error();
  partStream stream(std::move(*reader), handler, pieces);
  while (!stream.finished()) stream.step();
  if (stream.error()) return *stream.error();
  return {};
}

}  // namespace xlsx
