#pragma once

// JSON documents as the readers read them: parsed into a small tree that
// keeps every object member in file order, duplicates included, so that
// decoding can apply "the later key wins" and walk data keys in the order
// the staff wrote them. Texts and keys are views: into the document where
// it holds them as they are, into the tree's own store where escapes had to
// be decoded. The document must outlive its tree.
//
// Two lexers read a document: a fast one for the plain documents the
// knowledge files are, and nlohmann's strict parser for whatever the fast
// one does not accept. The fast lexer must read every document it accepts
// exactly as the strict parser does (the tests and the fuzz target compare
// the two).

#include <cstdint>
#include <forward_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/errors/result.h"

namespace knowledge {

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

// Which lexers read a JSON document: the fast one, with the strict parser
// for whatever it does not accept (kFast, as the readers read), or the
// strict parser alone (kStrictOnly).
enum class jsonLexers { kFast, kStrictOnly };

// Parses doc into its tree. Errors: "invalid JSON at line 2, column 5:
// <the parser's complaint>", a NUL byte outside a string, a byte-order
// mark, an empty document, and the tree's bounds (nesting, value count).
errors::Result<parsedDocument> parseDocument(std::string_view doc,
                                             jsonLexers lexers = jsonLexers::kFast);

// A place in a document as a person counts it in an editor: line and
// column from 1, the column in characters (a full-width comma is one).
struct textPosition {
  size_t line = 0;
  size_t column = 0;
};

// The position of the character that holds byte offset of doc (the end of
// doc when offset is past it). Bytes that are not UTF-8 count one each.
textPosition positionAt(std::string_view doc, size_t offset);

// The byte offset that the parser's "line L, column C" of an error names:
// the byte it read last (its columns count the bytes of a line read so
// far, that byte included).
size_t offsetOfParserPosition(std::string_view doc, size_t line, size_t column);

// key as one segment of a JSON pointer: "a~1b" for "a/b", "~0" for "~".
std::string escapeSegment(std::string_view key);

// Where every member and element of a document that parseDocument accepts
// stands, by JSON pointer ("" for the top-level value; "/a~1b/0"): the
// position of a member's key, or of an element's first character. A key
// that stands twice in an object has both positions, in file order.
std::unordered_map<std::string, std::vector<textPosition>> valuePositions(std::string_view doc);

// Parses doc with the lexers given and renders the result, for comparing
// the two: the tree with every value's kind and the members in file order
// ({"a":u1,"b":[true,null,"x",i-2,f1.5,],}), or "error: " and the message.
std::string renderJSON(std::string_view doc, jsonLexers lexers);

}  // namespace knowledge
