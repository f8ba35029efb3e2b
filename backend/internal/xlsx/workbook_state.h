#pragma once

// What an open workbook keeps: the archive, the sheet list and what the
// cells of every sheet refer to (shared strings, number formats).

#include <string>
#include <vector>

#include "internal/xlsx/number_format.h"
#include "internal/xlsx/xlsx.h"
#include "internal/xlsx/zip_part.h"

namespace xlsx {

struct sheetEntry {
  std::string name;
  std::string relID;
};

struct workbookState {
  Parsers parsers = Parsers::kFast;
  zipHandle zip;
  std::vector<sheetEntry> sheets;
  std::vector<std::string> sheetParts;  // resolved part of each sheet, "" when unknown
  std::vector<std::string> sharedStrings;
  std::vector<numberFormat> formats;
};

}  // namespace xlsx
