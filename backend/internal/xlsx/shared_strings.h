#pragma once

// The shared-string table: the texts that string cells refer to by index.

#include <zip.h>

#include <cstddef>
#include <string>
#include <vector>

#include "internal/errors/result.h"

namespace xlsx {

// A cell holds at most 32,767 characters; a text far beyond is no sheet's.
// Bounds one cell's text and one shared string.
constexpr size_t kMaxCellText = size_t{1} << 20;
// The texts of all shared strings together.
constexpr size_t kMaxSharedText = size_t{64} << 20;
constexpr size_t kMaxSharedStrings = size_t{1} << 22;

// Texts in the sheet may hold "_xHHHH_" for characters XML cannot carry
// (a carriage return is "_x000D_"); "_x005F_" escapes a literal underscore.
// Returns s with the escapes decoded; surrogates stay as written.
std::string decodeEscapes(std::string s);

// Reads the shared-string table from its part, with expat: each string's
// text, rich text runs joined, phonetic runs left out, escapes decoded.
// Errors: the part's, "more than 4194304 shared strings", "shared string 3
// is longer than 1048576 bytes" (its text as written, before escapes are
// decoded) and "shared strings hold more than 67108864 bytes".
errors::Result<std::vector<std::string>> readSharedStrings(zip_t* z, const std::string& part);

}  // namespace xlsx
