#pragma once

// XML parsing of workbook parts. A part is streamed to a handler as
// element and text events. expat parses it as it is read; where the
// caller names a pieceLayout, the repeated items of one container (the rows
// of a sheet, the strings of the shared-string table) are parsed in place
// by pugixml, several times faster, and replayed to the handler as the same
// events; a handler that knows its items may first try to read a whole
// piece straight from the text (takePiece). Every path accepts exactly the
// documents expat accepts and reads them into the same events: what a fast
// path would let through is checked beforehand (xml_check.h) and left to
// expat.
//
// Elements are matched by their local name, whatever their prefix, so
// prefixed documents ("x:row") and the strict namespace read like the usual
// ones. Namespace processing proper would cost a third of the parse time
// and gains a reader nothing.

#include <expat.h>
#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/errors/result.h"
#include "internal/xlsx/zip_part.h"

namespace xlsx {

// The local name of a qualified name: "row" of "x:row".
std::string_view localName(const XML_Char* name);
// Whether a qualified name has the given local name.
bool hasLocalName(const char* qname, std::string_view local);
// Whether a qualified name has a prefix.
bool hasNamespace(const XML_Char* name);
// The value of the attribute with the given name and no prefix, or nullptr.
const XML_Char* attribute(const XML_Char** attrs, const char* name);
// Whether every child element of n has one of the local names given and
// no children but its text; other children are texts.
bool leavesNamed(pugi::xml_node n, std::string_view a, std::string_view b);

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
  // Takes a whole piece of items at once, read without a parser, when
  // every item has a shape the handler knows to be well-formed and reads
  // exactly as the events would; false, before any effect, leaves the
  // piece to the in-place parser. The piece has passed isPlainXML; the
  // handler may overwrite its bytes (a copy), which are followed by a NUL
  // and stay until resumePiece() returns false.
  virtual bool takePiece(char* /*piece*/, size_t /*size*/) { return false; }
  // Gives the effect of the taken piece, or of some more of it: true while
  // some is left, to be resumed at a later step (when the handler holds as
  // much as it may before its reader takes some).
  virtual bool resumePiece() { return false; }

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

// Where a part may be read in pieces: the children of the container
// element (by local name; at the given depth, 1 for the root, or 0 for any)
// are items, each parsed whole.
struct pieceLayout {
  std::string_view container;
  int depth;
  std::string_view item;
};

struct parserFreer {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};
using parserHandle = std::unique_ptr<std::remove_pointer_t<XML_Parser>, parserFreer>;

// Streams one part to a handler. The part is parsed by expat as it is read,
// except for the items of a pieceLayout container: once its start tag is
// seen, the part is cut after the last item end tag read so far, and each
// such piece of whole items is parsed in place by pugixml and replayed to
// the handler as expat's events, several times faster than expat. Whatever
// pugixml refuses, and an item too large for a piece, sends the rest of the
// part back to expat, so that a part reads, and fails, as expat alone would
// have it: every piece is checked for what pugixml lets through, and the
// end tag of the container, what follows it and every error are expat's.
class partStream {
 public:
  partStream(partReader reader, xmlHandler& handler, std::optional<pieceLayout> pieces)
      : reader_(std::move(reader)), handler_(handler), layout_(pieces) {
    if (!newParser()) stop(errors::Error::New("out of memory"));
  }
  partStream(const partStream&) = delete;
  partStream& operator=(const partStream&) = delete;

  bool finished() const { return finished_; }
  const std::optional<errors::Error>& error() const { return error_; }
  const std::string& name() const { return reader_.Name(); }

  // Does one bounded unit of work: parses a chunk or a piece, or replays
  // one top-level element of a piece.
  void step();

 private:
  static void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** attrs);
  static void XMLCALL onEnd(void* data, const XML_Char* name);
  static void XMLCALL onText(void* data, const XML_Char* s, int len);
  // Workbook parts never declare a document type; refusing one rules out
  // entity expansion attacks.
  static void XMLCALL onDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int);
  // Pieces are UTF-8: a part in another encoding is expat's throughout.
  static void XMLCALL onDeclaration(void* data, const XML_Char*, const XML_Char* encoding, int);

  bool newParser();
  void startElement(const XML_Char* name, const XML_Char** attrs);

  // Notes where the container's content starts, unless the start tag is an
  // empty-element tag (nothing to read in pieces).
  bool locateContent(const XML_Char* qname);

  // Appends up to a chunk of the part to buf_; false when the part failed.
  bool readChunk();

  void stepExpat();
  void enterPieces();

  void stepPieces();
  void parsePiece(size_t end);
  void resumePiece();

  // Hands the part from pos_ on to a new expat parser, set inside the
  // container by a copy of its start tag. Lines counted so far are added
  // to the ones expat reports.
  void backToExpat();

  void replayOne();

  // Gives the handler the events expat would for node and its subtree.
  void replay(pugi::xml_node top);

  bool stopped() const { return handler_.failure_ || handler_.done; }

  void finish();
  void stop(errors::Error e);

  partReader reader_;
  xmlHandler& handler_;
  std::optional<pieceLayout> layout_;  // reset once pieces are out of the question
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
  bool pieceLeft_ = false;  // the handler has more of the piece in scratch_ to give
  std::vector<char> scratch_;
  pugi::xml_document doc_;
  pugi::xml_node next_;  // the next top-level node to replay
  std::vector<const XML_Char*> attrs_;
};

// Parses a whole part of at most kMaxPartSize bytes with the handler.
errors::Result<> parsePart(zip_t* z, const std::string& name, xmlHandler& handler,
                           std::optional<pieceLayout> pieces = std::nullopt);

}  // namespace xlsx
