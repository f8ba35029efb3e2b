#pragma once

// The row scanner: the fast path that reads the rows of a sheet, for the
// plain shape spreadsheet programs write, without a parser. It reads a
// piece of whole rows (the text between two row boundaries of sheetData)
// into events, and refuses any piece it cannot read exactly as expat would;
// expat reads that piece and the rest of the sheet.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace xlsx {

// What a piece of rows holds, in document order, as read by scanRows:
// the calls the sheet handler makes for each. A piece's events (three or
// more a cell) are all written before the first is read, so they are kept
// small: they point into the piece by offset, which a piece's size
// (a few MiB at most) leaves room for.
struct rowEvent {
  enum class Kind : uint8_t { kRow, kRowEnd, kCell, kCellEnd, kValue, kInlineRun };
  Kind kind = Kind::kRow;
  // Row: a is "r"; cell: a, b and c are "t", "s" and "r": each the offset
  // of the attribute's value plus one, 0 when it is absent. Value and
  // inline run: a is the text's offset, b its size.
  uint32_t a = 0;
  uint32_t b = 0;
  uint32_t c = 0;
};
static_assert(sizeof(rowEvent) == 16);

// Reads a piece of rows without a parser when it has the plain shape
// spreadsheet programs write: rows of cells whose children are "v", "f"
// and "is" of "t" runs, unprefixed, with ASCII attribute names, no
// comments, CDATA or processing instructions, no carriage returns, no
// references or white space other than blanks in attribute values, and no
// attribute twice. What it accepts is well-formed XML that expat reads
// into the same events; anything else makes it give up, and the piece goes
// to expat. Attribute values are terminated and references in texts
// decoded in place.
//
// piece holds size bytes followed by a NUL and has passed isPlainXML.
// Returns false when the piece has another shape; the events are then of
// no use. Every text event lies within the piece, an empty text included.
bool scanRows(char* piece, size_t size, std::vector<rowEvent>& events);

}  // namespace xlsx
