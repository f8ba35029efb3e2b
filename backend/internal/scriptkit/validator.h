#pragma once

// The script package vocabulary and the check that a whole PackageInput obeys
// it before anything is written. Validation touches no database, keeps no
// state between calls and may run on any number of threads at once.
//
// Vocabulary:
//   - a key is one ASCII letter followed by ASCII letters, digits and
//     underscores, and nothing else (no blank, no trailing line break);
//   - a placeholder in script content is "{{", optional white space, a
//     namespace (input, derived or form), ".", a field name of key form,
//     optional white space and "}}", as in "{{input.pet_name}}";
//     placeholders are stored unfilled and validation does not look at them;
//   - script types, effects and relation types come from fixed word sets,
//     matched exactly (case-sensitive, untrimmed).
// The compiled patterns and the word sets are built once, on first use, and
// only read afterwards.

#include <string_view>

#include "internal/errors/result.h"
#include "internal/scriptkit/input.h"

namespace re2 {
class RE2;
}

namespace scriptkit {

// The key pattern "^[A-Za-z][A-Za-z0-9_]*$".
const re2::RE2& KeyPattern();
// The placeholder pattern
// "\{\{\s*(input|derived|form)\.([A-Za-z][A-Za-z0-9_]*)\s*\}\}":
// group 1 is the namespace, group 2 the field name.
const re2::RE2& TemplatePattern();

// True if the whole of s matches KeyPattern(); the empty text is no key.
bool IsKey(std::string_view s);

// "confirm", "info", "choice", "template", "fallback", "message".
bool IsAllowedScriptType(std::string_view s);
// "set", "add", "subtract", "zero".
bool IsAllowedEffect(std::string_view s);
// "contributes_to", "requires", "excludes".
bool IsAllowedRelationType(std::string_view s);

// Checks a whole package in one pass, in this order: the name, the form of
// the start stage key, the dimensions with their values, the stages with
// their scripts and options, the existence of the start stage, the linkages
// and the adapters. Returns nothing when the package is valid, or a plain
// error (no cause) whose message is the fixed Chinese text of the first rule
// that fails, such as "话术包缺少名称" or "阶段 opening 的主维度不存在";
// arguments are inserted as they are, without quotes. Dimension, value,
// stage and script keys must be unique within their kind across the
// package, option keys within their script. Values may be referred to
// before the stage or script that names them, since all dimensions are
// checked first. Cost is linear in the size of the input.
errors::Result<> ValidatePackageInput(const PackageInput& input);

}  // namespace scriptkit
