#pragma once

// XML parsing of workbook parts. A part is streamed to a handler as
// element and text events, parsed by expat as it is read. Where the caller
// names a pieceLayout, the repeated items of one container (the rows of a
// sheet) may be read faster: the part is cut into pieces of whole items,
// and a handler that can read a piece straight from the text (takePiece)
// takes it, several times faster than expat. The first piece the handler
// refuses sends it and the rest of the part to expat. Either way a part is
// read into the same events and fails with the same error: a handler takes
// only a piece it knows to be well-formed XML that expat reads into the
// events it gives, and the characters and references of every piece are
// checked beforehand (xml_check.h). Every path accepts exactly the
// documents expat accepts.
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
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/errors/result.h"
#include "internal/xlsx/zip_part.h"

namespace xlsx {

// The local name of a qualified name: "row" of "x:row".
std::string_view localName(const XML_Char* name);
// Whether a qualified name has a prefix.
bool hasNamespace(const XML_Char* name);
// The value of the attribute with the given name and no prefix, or nullptr.
const XML_Char* attribute(const XML_Char** attrs, const char* name);

// Receives the events of one XML part. Handlers stop the parse by calling
// fail(); the message then names the part.
class xmlHandler {
 public:
  virtual ~xmlHandler() = default;
  virtual void start(std::string_view name, const XML_Char** attrs) = 0;
  virtual void end(std::string_view name) = 0;
  virtual void text(std::string_view) {}
  // Takes a whole piece of items at once, read without a parser, when
  // every item has a shape the handler knows to be well-formed and reads
  // exactly as expat's events would; false, before any effect, leaves the
  // piece and the rest of the part to expat. The piece has passed
  // isPlainXML; the handler may overwrite its bytes (a copy), which are
  // followed by a NUL and stay until givePiece() returns false.
  virtual bool takePiece(char* /*piece*/, size_t /*size*/) { return false; }
  // Gives the effect of the taken piece, or of some more of it: true while
  // some is left, to be given at a later step (when the handler holds as
  // much as it may before its reader takes some).
  virtual bool givePiece() { return false; }

  void fail(std::string message) {
    if (!failure_) failure_ = std::move(message);
    halt(false);
  }
  // Stops the expat parser for good, or resumably: the chunk being parsed
  // goes on at the next resume. A taken piece needs neither: givePiece()
  // returns where the handler would halt.
  void halt(bool resumable) {
    if (parser_ != nullptr) XML_StopParser(parser_, resumable ? XML_TRUE : XML_FALSE);
  }

  XML_Parser parser_ = nullptr;
  std::optional<std::string> failure_;
  // The handler has what it needs: the rest of the part is not read.
  bool done = false;
};

// Where a part may be read in pieces: the children of the container
// element (the first one, by local name) are items, which a piece holds
// whole. The container must be the last thing its handler reads of the
// part (the handler is done at its end tag): expat reads what follows the
// pieces without the elements that enclose the container.
struct pieceLayout {
  std::string_view container;
  std::string_view item;
};

struct parserFreer {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};
using parserHandle = std::unique_ptr<std::remove_pointer_t<XML_Parser>, parserFreer>;

// Streams one part to a handler. The part is parsed by expat as it is read,
// except for the items of a pieceLayout container: once its start tag is
// seen, the part is cut after the last item end tag read so far, and each
// such piece of whole items is offered to the handler. A piece the handler
// refuses, one that fails the character check, and an item too large for
// a piece send the rest of the part to expat, so that a part reads, and
// fails, as expat alone would have it: the end tag of the container, what
// follows it and every error are expat's.
class partStream {
 public:
  partStream(partReader reader, xmlHandler& handler, std::optional<pieceLayout> pieces)
      : reader_(std::move(reader)), handler_(handler), layout_(pieces) {
    if (!newParser()) stop(errors::Error::New("out of memory"));
  }
  partStream(const partStream&) = delete;
  partStream& operator=(const partStream&) = delete;

  bool finished() const { return stage_ == stage::kFinished; }
  const std::optional<errors::Error>& error() const { return error_; }
  const std::string& name() const { return reader_.Name(); }

  // Does one bounded unit of work: parses a chunk, cuts a piece, or gives
  // some of a taken piece.
  void step();

 private:
  // What the next step does.
  enum class stage {
    kExpat,        // expat parses the next chunk of the part
    kExpatPaused,  // expat was halted by the handler (rows queued) and resumes
    kCutting,      // inside the container: the next piece is cut and offered
    kGiving,       // the handler gives the effect of the piece it took
    kGivingLast,   // the same, for the piece ending at the container's end tag,
                   // after which expat reads the rest
    kFinished,
  };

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
  // Leaves expat at the container's content: the pieces start there.
  void enterContainer();
  void cutPiece();
  // Offers the handler the piece from pos_ to end; last when it ends at
  // the container's end tag.
  void offerPiece(size_t end, bool last);
  void givePiece();

  // Hands the part from pos_ on to a new expat parser, set inside the
  // container by a copy of its start tag. Lines counted so far are added
  // to the ones expat reports.
  void backToExpat();

  void finish();
  void stop(errors::Error e);

  partReader reader_;
  xmlHandler& handler_;
  std::optional<pieceLayout> layout_;  // reset once pieces are out of the question
  stage stage_ = stage::kExpat;
  parserHandle parser_;
  std::string buf_;  // the part from bufOffset_; pos_ is the next byte
  size_t pos_ = 0;
  uint64_t bufOffset_ = 0;  // expat only
  bool eof_ = false;
  bool finalFed_ = false;
  std::optional<errors::Error> error_;
  size_t lineOffset_ = 0;

  // Reading in pieces.
  std::string containerQName_;
  uint64_t contentStart_ = 0;
  size_t lines_ = 0;     // line breaks before pos_
  size_t searched_ = 0;  // no item ends before this position
  std::vector<char> scratch_;  // the piece the handler took, followed by a NUL
};

// Parses a whole part of at most kMaxPartSize bytes with the handler.
errors::Result<> parsePart(zip_t* z, const std::string& name, xmlHandler& handler,
                           std::optional<pieceLayout> pieces = std::nullopt);

}  // namespace xlsx
