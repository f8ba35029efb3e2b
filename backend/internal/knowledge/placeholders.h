#pragma once

// The placeholder grammar of script texts, as the staff write it and the
// checker reads it: "{{namespace.field}}" with optional blanks inside the
// braces, the namespace input, derived or form and the field one of the
// scenario's (scenario_fields.h); combination scripts may also say
// "{{purchased_products}}", which the package builder rewrites only when
// written exactly so. Braces typed in full width ("｛｛input.pet_name｝｝") are
// a fault of their own: the customer sees them as they stand.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/knowledge/observer.h"

namespace knowledge {

// One fault of a script text's placeholders.
struct PlaceholderFault {
  std::string Kind;                       // "placeholder" or "full-width-brace"
  std::string Written;                    // the placeholder or stray braces, as written
  std::string Problem;                    // in Chinese
  std::optional<std::string> Suggestion;  // the placeholder as it was probably meant
};

// The faults of text's placeholders, in text order (full-width braces
// first); none for a text whose placeholders are all well formed.
std::vector<PlaceholderFault> PlaceholderFaults(std::string_view text, scriptTextKind kind);

// Full-width characters typed where their ASCII form was meant, and that
// form.
using asciiForms = std::array<std::pair<std::string_view, std::string_view>, 2>;

// Where a cell lists names: "，" and "；".
inline constexpr asciiForms kWideSeparators = {{{"，", ","}, {"；", ";"}}};

// text with the full-width characters of forms in ASCII, or nullopt when it
// has none.
std::optional<std::string> inASCII(std::string_view text, const asciiForms& forms);

}  // namespace knowledge
