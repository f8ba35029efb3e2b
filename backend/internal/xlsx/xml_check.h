#pragma once

// The check that the in-place parser's pieces pass before it may read
// them: pugixml is lenient about encoding, characters and references, expat
// is strict; a piece that fails here is left to expat, which reports the
// fault exactly, so both parsers accept the same documents.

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
bool plainXML(std::string_view s, size_t* lines = nullptr);

}  // namespace xlsx
