#pragma once

// The JSON reading behind the readers, for the tests and the fuzz targets:
// the fast lexer must read every document it accepts exactly as the strict
// parser does, and leave every other document to it.

#include <string>
#include <string_view>

namespace knowledge {

// Which lexers read a JSON document: the fast one, with the strict parser
// for whatever it does not accept (kFast, as the readers read), or the
// strict parser alone (kStrictOnly).
enum class jsonLexers { kFast, kStrictOnly };

// Parses doc as the readers do, with the lexers given, and renders the
// result: the tree with every value's kind and the members in file order
// ({"a":u1,"b":[true,null,"x",i-2,f1.5,],}), or "error: " and the message.
std::string renderJSON(std::string_view doc, jsonLexers lexers);

}  // namespace knowledge
