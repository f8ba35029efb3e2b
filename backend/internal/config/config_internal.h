#pragma once

// Steps of config::Load that its tests reach directly. Not for other
// packages.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "internal/errors/result.h"

namespace config {

// Trimmed and lower-cased (all of Unicode, not only ASCII); "dev", "development", "local" →
// "development", "prod", "production" → "prod", "test", "testing" → "test"; anything else (the
// empty text included) is returned as it is after trimming and lower-casing.
std::string normalizeEnvironment(std::string_view value);

// The file name of path without its extension, and without a leading
// "config." when it has one: "configs/config.prod.yml" → "prod",
// "config.yml" → "config".
std::string environmentFromConfigFile(std::string_view path);

// dir and name joined with "/" and cleaned (text::CleanPath).
std::string joinPath(std::string_view dir, std::string_view name);

// The environment's value parsers. Errors say what was wanted, never the
// text given (it may be a secret typed into the wrong setting):
// "invalid integer", "invalid duration: missing unit".
//
// An optional sign, then decimal digits, or 0x/0o/0b and digits of that
// base, or a leading 0 and octal digits.
errors::Result<int64_t> parseInteger(std::string_view s);
// As parseInteger without a sign.
errors::Result<uint64_t> parseUnsigned(std::string_view s);
// 1 t T TRUE true True, 0 f F FALSE false False.
errors::Result<bool> parseBool(std::string_view s);
// An optional sign and a sequence of decimal numbers, each with an
// optional fraction and a unit (h, m, s, ms, us, µs, ns); or "0".
errors::Result<Duration> parseDuration(std::string_view s);

}  // namespace config
