#pragma once

// The checks that a piece passes before a fast path may read it: pugixml
// and the row scanner are lenient where expat is strict (encoding,
// characters, references, and for pugixml names, attributes, comments and
// "]]>"); a piece that fails here is left to expat, which reports the fault
// exactly, so every path accepts the same documents.

#include <cstdint>
#include <string_view>

namespace xlsx {

// Whether c is a character XML 1.0 allows in a document: tab, line feed,
// carriage return, U+0020..U+D7FF, U+E000..U+FFFD, U+10000..U+10FFFF.
bool isXMLChar(char32_t c);

// Whether s holds valid UTF-8 of characters XML allows only, and only
// references expat accepts (the five predefined entities and numeric
// references to allowed characters). When it does and lines is given, adds
// its line breaks to *lines ("\n", "\r\n" and a lone "\r" one each): the
// check reads every byte anyway.
bool isPlainXML(std::string_view s, size_t* lines = nullptr);

// Whether the markup of s, a run of elements and texts, is of the forms
// that pugixml and expat read alike: start, end and empty-element tags
// only (no comment, CDATA section, processing instruction or declaration),
// their names and attribute names ASCII names ("[A-Za-z_:][A-Za-z0-9_:.-]*"),
// white space before every attribute, each attribute once, its value
// quoted and free of "<"; and no "]]>" anywhere. Characters and references
// are isPlainXML's business, and the nesting of the elements pugixml's.
bool isPlainMarkup(std::string_view s);

}  // namespace xlsx
