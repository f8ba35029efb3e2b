#pragma once

// Relationships: how the parts of a workbook name each other. A part's
// relationships live in "_rels/<part>.rels" beside it and map ids and types
// to target parts, relative to the folder of the declaring part.

#include <zip.h>

#include <map>
#include <string>
#include <string_view>

#include "internal/errors/result.h"

namespace xlsx {

// The folder of a part, with its trailing "/": "xl/" of "xl/workbook.xml";
// empty for a part at the root.
std::string folderOf(std::string_view part);

// Resolves a relationship target against the folder of the part that
// declares it; "/xl/..." is absolute within the archive, and ".." never
// climbs out of it.
std::string resolvePart(std::string_view base, std::string_view target);

// The relationships of one part: id to target part, and type to target.
// External targets are left out.
struct relationships {
  std::map<std::string, std::string> byID;
  std::map<std::string, std::string> byType;  // last path element of the type; the first wins
};

// Reads the relationships part, resolving targets against base.
errors::Result<relationships> readRels(zip_t* z, const std::string& part, const std::string& base);

}  // namespace xlsx
