#pragma once

// The xlsx package reads the cells of an XLSX workbook as the sheet shows
// them. It is a reader only, built for large sheets: a sheet is streamed row
// by row and never held in memory as a whole; only the shared strings and
// the number formats are loaded up front.
//
// What a cell reads as:
//  - shared and inline strings: their text, rich-text runs joined (phonetic
//    runs left out), "_xHHHH_" escapes decoded;
//  - formula results: the cached value, read like any other value;
//  - booleans: "TRUE" or "FALSE"; error values as stored ("#N/A");
//  - numbers: as the number format displays them. General shows an integral
//    number as its digits without exponent or ".0" (1234567890123) and any
//    other number with up to 15 significant digits (1.5); the text format
//    "@" shows the stored text; the fixed formats "0", "0.00", "#,##0",
//    "#,##0.00", "0%" and "0.00%" round as they say; every other format
//    (dates included) reads as General.
//
// A malformed archive or part is an error value, never a crash: parts are
// capped in decompressed size, document type declarations are refused and
// row and column numbers are checked against the sheet limits
// (1,048,576 rows, 16,384 columns). Memory is bounded by bytes, whatever
// a few kilobytes of compressed XML repeat: one cell's text and one shared
// string (1 MiB each, as written), the shared strings together (64 MiB),
// the texts of a sheet's cells (256 MiB, a shared string counted wherever
// a cell shows it) and the rows decoded ahead of the reader (1 MiB, at the
// end of a row).
//
// Every part is parsed by expat, but for the rows of a sheet: where they
// have the plain shape spreadsheet programs write, they are read straight
// from the text, several times faster; from the first piece of rows of
// another shape on, expat reads the rest of the sheet. A sheet reads the
// same, rows and errors alike, whichever path reads it (Parsers::kExpatOnly
// reads it with expat alone, which is how that is checked). A part that is
// not well-formed XML is an error wherever the fault stands, with one
// exception: a sheet is read up to the end of its rows (sheetData) only.
//
//   auto book = xlsx::Workbook::Open(path);
//   if (!book) return book.error();
//   auto rows = book->OpenRows(0);
//   if (!rows) return rows.error();
//   while (rows->Next()) {
//     auto cells = rows->Cells();
//     ...
//   }
//   if (rows->Err()) return *rows->Err();

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/result.h"

namespace xlsx {

struct workbookState;
struct rowStream;

// Which paths read the rows of a sheet: the fast one where it can (kFast),
// or expat alone (kExpatOnly, several times slower), for comparing the two.
enum class Parsers { kFast, kExpatOnly };

// An iterator over the rows of one sheet, from the sheet's first row. Blank
// and missing rows are yielded as rows without cells, so Number() is always
// the row's number in the sheet. Valid while its Workbook lives.
class Rows {
 public:
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  // Advances to the next row. False at the end of the sheet or when the
  // sheet cannot be read further; Err() tells which.
  bool Next();
  // The 1-based sheet row number of the current row.
  size_t Number() const;
  // The last row the sheet's dimension names ("A1:F100001": 100001), or 0
  // when the sheet has no usable dimension. Known once Next() has been
  // called. A hint for reserving room only: nothing holds the rows to it.
  size_t DeclaredRows() const;
  // The current row's cell texts, one per column from column A up to the
  // row's last cell; missing cells read as empty text. Errors: a cell that
  // cannot be decoded, e.g. "cell C7: shared string 12 does not exist".
  // Call it once per row: a second call gives no cells.
  errors::Result<std::vector<std::string>> Cells();
  // The error that ended the iteration, or nullptr when the sheet was read
  // to its end (or iteration has not ended). Messages name the part:
  // "xl/worksheets/sheet1.xml: line 3: mismatched tag",
  // "xl/worksheets/sheet1.xml: the cells hold more than 268435456 bytes of
  // text".
  const errors::Error* Err() const;

 private:
  friend class Workbook;
  explicit Rows(std::unique_ptr<rowStream> stream);
  std::unique_ptr<rowStream> stream_;
};

// An open workbook. Movable, not copyable; closing happens on destruction.
class Workbook {
 public:
  // Opens the workbook at path and reads its sheet list, shared strings and
  // number formats. Errors: the file cannot be opened, is not a regular
  // file of at most maxBytes bytes (text::OpenRegularFile's messages), or
  // is not a zip archive ("not a zip archive"), or a workbook part is
  // missing or malformed ("xl/workbook.xml: line 1: syntax error"), or the
  // shared strings are beyond their bounds ("xl/sharedStrings.xml: shared
  // string 0 is longer than 1048576 bytes").
  static errors::Result<Workbook> Open(const std::string& path, Parsers parsers = Parsers::kFast,
                                       uint64_t maxBytes = kMaxFileBytes);
  // The default limit of Open.
  static constexpr uint64_t kMaxFileBytes = uint64_t{256} << 20;
  // Opens the workbook held in bytes (a file's content read before), as
  // Open does; bytes must outlive the Workbook and its Rows. Errors as
  // Open's once the file is open.
  static errors::Result<Workbook> OpenBytes(std::string_view bytes,
                                            Parsers parsers = Parsers::kFast);

  Workbook(Workbook&&) noexcept;
  Workbook& operator=(Workbook&&) noexcept;
  ~Workbook();

  // The sheet names in the workbook's own order (not the order of the
  // parts in the archive).
  std::vector<std::string> SheetNames() const;

  // Starts reading the sheet at the given position of SheetNames(). Errors:
  // no such sheet, or its part is missing from the archive.
  errors::Result<Rows> OpenRows(size_t sheet) const;

 private:
  explicit Workbook(std::unique_ptr<workbookState> state);
  std::unique_ptr<workbookState> state_;
};

}  // namespace xlsx
