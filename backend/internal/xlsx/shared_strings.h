#pragma once

// The shared-string table: the texts that string cells refer to by index.

#include <zip.h>

#include <string>
#include <vector>

#include "internal/errors/result.h"

namespace xlsx {

// Texts in the sheet may hold "_xHHHH_" for characters XML cannot carry
// (a carriage return is "_x000D_"); "_x005F_" escapes a literal underscore.
// Returns s with the escapes decoded; surrogates stay as written.
std::string decodeEscapes(std::string s);

// Reads the shared-string table from its part: each string's text, rich
// text runs joined, phonetic runs left out, escapes decoded. Errors: the
// part's, and "more than 4194304 shared strings".
errors::Result<std::vector<std::string>> readSharedStrings(zip_t* z, const std::string& part);

}  // namespace xlsx
