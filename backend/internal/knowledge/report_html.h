#pragma once

// The check's result as one self-contained HTML page for the staff: the
// findings as a table and an outline of the package that will be seeded
// (its stages with their scripts by type, and the symptom-to-disease
// linkages drawn as an SVG picture). Styles and the picture are inline; the
// page refers to nothing outside itself and needs no JavaScript, so it opens
// from a file or an e-mail attachment.

#include <string>

#include "internal/knowledge/check.h"

namespace knowledge {

// The page; every text from the files is escaped.
std::string RenderHTML(const CheckResult& result);

// text with &, <, >, " and ' written as character references.
std::string EscapeHTML(std::string_view text);

}  // namespace knowledge
