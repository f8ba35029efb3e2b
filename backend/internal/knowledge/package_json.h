#pragma once

// The script package as the pretty-printed JSON document that pet-knowledge
// export prints, written as a stream: no document tree is built, so the
// memory it takes does not grow with the package.

#include <cstdio>

#include "internal/errors/result.h"
#include "internal/scriptkit/input.h"

namespace knowledge {

// Writes package to out as one JSON document with an indent of two blanks,
// members in the order the records declare them, non-ASCII text unescaped,
// followed by a line break: byte for byte what
// nlohmann::ordered_json(package).dump(2) + "\n" gives.
//
// Every text is checked before the first byte is written, so a failure
// writes nothing. Errors: "encode package: <cause>" when a text is not UTF-8
// (the cause names the byte, as nlohmann's dump does); "write package:
// <cause>" when out fails.
errors::Result<> WritePackageJSON(std::FILE* out, const scriptkit::PackageInput& package);

}  // namespace knowledge
