#pragma once

// The check that a piece passes before the row scanner may read it: the
// scanner reads only markup it knows to be well-formed, but takes the
// bytes of texts and attribute values as they come; what expat would refuse
// among them (an encoding fault, a character XML forbids, a reference it
// cannot resolve) fails here, and the piece is left to expat, which reports
// the fault exactly.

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

}  // namespace xlsx
