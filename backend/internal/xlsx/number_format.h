#pragma once

// Number formats: how a cell style shows a number. The text format "@"
// shows the stored text; the fixed formats "0", "0.00", "#,##0",
// "#,##0.00", "0%" and "0.00%" (and any other count of decimals) round as
// they say; every other format, dates included, reads as General.

#include <zip.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/result.h"

namespace xlsx {

// How a number format shows a number. Formats we do not render read as
// General.
struct numberFormat {
  enum class Kind { kGeneral, kText, kFixed } kind = Kind::kGeneral;
  int decimals = 0;
  bool grouped = false;
  bool percent = false;
};

// The format of a format code, General for codes we do not render.
numberFormat parseFormatCode(std::string_view code);
// The format of a built-in format id.
numberFormat builtinFormat(long id);

// Reads the styles part: the number format of each cell style, by style
// index.
errors::Result<std::vector<numberFormat>> readNumberFormats(zip_t* z, const std::string& part);

// General: an integral number as its digits without exponent or ".0" (a
// stored plain integer is taken as written, so long codes keep every digit),
// any other with up to 15 significant digits. raw is the number as stored.
std::string formatGeneral(double v, std::string_view raw);
// A fixed format: rounded to its decimals, grouped by thousands, as a
// percentage, as f says.
std::string formatFixed(double v, const numberFormat& f);

}  // namespace xlsx
