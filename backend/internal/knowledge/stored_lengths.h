#pragma once

// How much of the package's texts the database holds: the columns the
// texts are stored in, from the model's table descriptions, and the
// measure the server applies. A varchar(n) column holds n characters as
// the server counts them (utf8mb4: an emoji is one), a text column 65,535
// bytes. The checker locates a text past its column in its file; export
// and the seeding plan refuse a package that has one.

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/scriptkit/input.h"

namespace knowledge {

// A column a package text is stored in and how much it holds.
struct StoredColumn {
  std::string Label;  // "stage_scripts.name"
  size_t Limit = 0;   // in characters, or in bytes when Bytes
  bool Bytes = false;
};

// The columns the checker measures: a script's name and content, a
// dimension value's name, an adapter's match value.
const StoredColumn& ScriptNameColumn();
const StoredColumn& ScriptContentColumn();
const StoredColumn& ValueNameColumn();
const StoredColumn& MatchValueColumn();

// Characters (code points) of UTF-8 text.
size_t Characters(std::string_view text);

// The length of text as column counts it: characters, or bytes.
size_t StoredLength(const StoredColumn& column, std::string_view text);

// Whether every text of package that the columns above hold fits: quick,
// one pass and nothing kept. Where it is false, the checker says where.
bool FitsStoredLengths(const scriptkit::PackageInput& package);

}  // namespace knowledge
