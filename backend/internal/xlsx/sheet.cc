#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/text/text.h"
#include "internal/xlsx/number_format.h"
#include "internal/xlsx/row_scanner.h"
#include "internal/xlsx/shared_strings.h"
#include "internal/xlsx/workbook_state.h"
#include "internal/xlsx/xlsx.h"
#include "internal/xlsx/xml_part.h"

namespace xlsx {

namespace {

constexpr size_t kMaxRow = 1048576;
constexpr size_t kMaxColumn = 16384;
// The decoded texts of all the cells of a sheet, shared strings counted at
// their size wherever a cell refers to one: whatever a reader keeps of the
// rows stays below it, however often a few bytes of XML repeat a string.
constexpr size_t kMaxSheetText = size_t{256} << 20;
// Rows decoded ahead of the reader, in bytes of memory: every path pauses
// at the end of a row beyond this.
constexpr size_t kMaxQueuedBytes = size_t{1} << 20;

// Column number (1-based) of a cell reference such as "AB12"; 0 when the
// reference is malformed or beyond the last column.
size_t columnOf(std::string_view ref) {
  size_t col = 0;
  size_t i = 0;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  for (; i < ref.size() && letter(ref[i]); ++i) {
    char upper = ref[i] >= 'a' ? static_cast<char>(ref[i] - 'a' + 'A') : ref[i];
    col = col * 26 + static_cast<size_t>(upper - 'A' + 1);
    if (col > kMaxColumn) return 0;
  }
  if (i == 0) return 0;
  for (size_t j = i; j < ref.size(); ++j) {
    if (ref[j] < '0' || ref[j] > '9') return 0;
  }
  return col;
}

std::string columnName(size_t col) {
  std::string s;
  for (; col > 0; col = (col - 1) / 26) {
    s.insert(s.begin(), static_cast<char>('A' + (col - 1) % 26));
  }
  return s;
}

// A positive decimal row number within the sheet's limit, or 0.
size_t parseRowNumber(std::string_view s) {
  if (s.empty() || s.size() > 7) return 0;
  size_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  return n <= kMaxRow ? n : 0;
}

// The row of a range's last cell ("A1:F100001": 100001), or 0 when ref is
// absent or malformed.
size_t lastRowOf(const char* ref) {
  if (ref == nullptr) return 0;
  std::string_view last(ref);
  if (size_t colon = last.rfind(':'); colon != std::string_view::npos) {
    last.remove_prefix(colon + 1);
  }
  const size_t digits = last.find_first_of("0123456789");
  if (digits == std::string_view::npos || columnOf(last) == 0) return 0;
  return parseRowNumber(last.substr(digits));
}

// One decoded cell of a parsed row. A text that outlives the row (a shared
// string, a constant) is referred to, not copied: a few bytes of XML may
// name a long shared string thousands of times.
struct parsedCell {
  const char* stable = nullptr;  // the text, or nullptr: it is in the row's own text
  uint32_t column = 0;           // 1-based
  uint32_t size = 0;
  uint32_t offset = 0;  // into the row's text
};

// One parsed row waiting to be yielded: only the cells the sheet holds, in
// sheet order (a later cell of the same column wins), so that a row's
// memory follows its XML, not the column numbers it names.
struct parsedRow {
  size_t number = 0;
  std::vector<parsedCell> cells;
  std::string text;  // the texts of the cells that own theirs, one after another
  size_t bytes = 0;  // the memory counted against kMaxQueuedBytes
  std::optional<errors::Error> error;
};

// The kinds of cell value: the "t" attribute.
enum class cellType { kNumber, kShared, kInline, kFormulaText, kBool, kAsStored };

// Turns the events of a sheet into rows. Cells are decoded as they close,
// so a row holds only its display texts.
class sheetHandler : public xmlHandler {
 public:
  explicit sheetHandler(const workbookState& book) : book_(book) {}

  void start(std::string_view name, const XML_Char** attrs) override {
    if (done) return;
    if (name == "sheetData") {
      inData_ = true;
    } else if (!inData_) {
      if (name == "dimension") declaredRows = lastRowOf(attribute(attrs, "ref"));
      return;
    } else if (name == "row") {
      startRow(attribute(attrs, "r"));
    } else if (name == "c" && inRow_) {
      startCell(attrs);
    } else if (inCell_ && name == "v") {
      collecting_ = true;
    } else if (inCell_ && name == "rPh") {
      ++phonetic_;
    } else if (inCell_ && name == "t" && phonetic_ == 0 && type_ == cellType::kInline) {
      collecting_ = true;
    }
  }

  void end(std::string_view name) override {
    if (done || !inData_) return;
    if (name == "sheetData") {
      // Nothing after the cells matters to a reader.
      done = true;
      halt(false);
    } else if (name == "row" && inRow_) {
      endRow();
      if (queuedBytes >= kMaxQueuedBytes) halt(true);
    } else if (name == "c" && inCell_) {
      endCell();
    } else if (name == "v" || name == "t") {
      collecting_ = false;
    } else if (name == "rPh" && phonetic_ > 0) {
      --phonetic_;
    }
  }

  void text(std::string_view s) override {
    if (!collecting_) return;
    if (value_.size() + s.size() > kMaxCellText) {
      tooLong_ = true;
      return;
    }
    value_.append(s);
  }

  // A piece of plain rows (see scanRows), read with the same steps as
  // expat's events would take; givePiece() replays them.
  bool takePiece(char* piece, size_t size) override {
    if (done || !inData_ || inRow_ || size >= UINT32_MAX) return false;
    if (!scanRows(piece, size, events_)) return false;
    piece_ = piece;
    nextEvent_ = 0;
    return true;
  }

  // Replays the taken piece's events up to the end of a row that leaves
  // the rows waiting at or beyond kMaxQueuedBytes; true while some are left.
  bool givePiece() override {
    auto attribute = [this](uint32_t at) { return at == 0 ? nullptr : piece_ + at - 1; };
    while (nextEvent_ < events_.size() && !failure_) {
      const rowEvent& e = events_[nextEvent_++];
      switch (e.kind) {
        case rowEvent::Kind::kRow:
          startRow(attribute(e.a));
          break;
        case rowEvent::Kind::kRowEnd:
          endRow();
          if (queuedBytes >= kMaxQueuedBytes && nextEvent_ < events_.size()) return true;
          break;
        case rowEvent::Kind::kCell:
          startCell(attribute(e.a), attribute(e.b), attribute(e.c));
          break;
        case rowEvent::Kind::kCellEnd:
          endCell();
          break;
        case rowEvent::Kind::kInlineRun:
          // The runs of an inline string; an "is" elsewhere reads as nothing.
          if (type_ != cellType::kInline) break;
          [[fallthrough]];
        case rowEvent::Kind::kValue:
          collecting_ = true;
          text(std::string_view(piece_ + e.a, e.b));
          collecting_ = false;
          break;
      }
    }
    return false;
  }

  std::deque<parsedRow> rows;
  size_t queuedBytes = 0;   // the bytes counted of the rows queued
  size_t declaredRows = 0;  // the last row of the sheet's dimension, if any

 private:
  void startRow(const XML_Char* r) {
    size_t number = lastRow_ + 1;
    if (r != nullptr) {
      number = parseRowNumber(r);
      if (number == 0) return fail("row number " + text::Quote(r) + " is invalid");
    }
    if (number > kMaxRow) return fail("more than " + std::to_string(kMaxRow) + " rows");
    if (number <= lastRow_) {
      return fail("row " + std::to_string(number) + " follows row " + std::to_string(lastRow_));
    }
    lastRow_ = number;
    lastColumn_ = 0;
    inRow_ = true;
    row_ = parsedRow{};
    row_.number = number;
    // Rows of a sheet tend to hold as many cells as the one before.
    row_.cells.reserve(lastWidth_);
  }

  void endRow() {
    lastWidth_ = row_.cells.size();
    row_.bytes =
        sizeof(parsedRow) + row_.cells.capacity() * sizeof(parsedCell) + row_.text.capacity();
    queuedBytes += row_.bytes;
    rows.push_back(std::move(row_));
    row_ = parsedRow{};
    inRow_ = false;
  }

  void startCell(const XML_Char** attrs) {
    // One pass over the attributes: cells are the bulk of a sheet.
    const XML_Char* t = nullptr;
    const XML_Char* s = nullptr;
    const XML_Char* r = nullptr;
    const XML_Char* unused = nullptr;
    for (size_t i = 0; attrs[i] != nullptr; i += 2) {
      const XML_Char* name = attrs[i];
      if (name[0] == '\0' || name[1] != '\0') continue;
      const XML_Char*& slot = name[0] == 't' ? t : name[0] == 's' ? s : name[0] == 'r' ? r : unused;
      if (slot == nullptr) slot = attrs[i + 1];
    }
    startCell(t, s, r);
  }

  // The kind of value a cell's "t" attribute (nullptr: absent) announces.
  static cellType typeOf(const char* t) {
    if (t == nullptr) return cellType::kNumber;
    const std::string_view type(t);
    if (type == "s") return cellType::kShared;
    if (type == "inlineStr") return cellType::kInline;
    if (type == "str") return cellType::kFormulaText;
    if (type == "b") return cellType::kBool;
    if (type == "e" || type == "d") return cellType::kAsStored;
    return cellType::kNumber;
  }

  // Starts a cell with its "t", "s" and "r" attributes (nullptr: absent).
  void startCell(const XML_Char* t, const XML_Char* s, const XML_Char* r) {
    inCell_ = true;
    collecting_ = false;
    tooLong_ = false;
    phonetic_ = 0;
    value_.clear();
    type_ = typeOf(t);
    style_ = s == nullptr ? 0 : std::strtoul(s, nullptr, 10);
    if (r == nullptr) {
      column_ = lastColumn_ + 1;
      if (column_ > kMaxColumn) column_ = 0;
    } else {
      column_ = columnOf(r);
    }
    if (column_ == 0) {
      std::string ref = r == nullptr ? columnName(kMaxColumn + 1) : std::string(r);
      rowError("cell reference " + text::Quote(ref) + " is invalid");
    } else {
      lastColumn_ = column_;
    }
  }

  void endCell() {
    inCell_ = false;
    collecting_ = false;
    if (column_ == 0) return;
    if (tooLong_) {
      rowError("cell " + columnName(column_) + std::to_string(row_.number) + ": text longer than " +
               std::to_string(kMaxCellText) + " bytes");
      return;
    }
    auto shown = display();
    if (!shown) {
      rowError("cell " + columnName(column_) + std::to_string(row_.number) + ": " +
               shown.error().Text());
      return;
    }
    sheetText_ += shown->size();
    if (sheetText_ > kMaxSheetText) {
      return fail("the cells hold more than " + std::to_string(kMaxSheetText) + " bytes of text");
    }
    parsedCell& cell = row_.cells.emplace_back();
    cell.column = static_cast<uint32_t>(column_);
    cell.size = static_cast<uint32_t>(shown->size());
    if (stable_) {
      cell.stable = shown->data();
    } else {
      cell.offset = static_cast<uint32_t>(row_.text.size());
      row_.text.append(*shown);
    }
  }

  // The text the cell displays: a view of a shared string or a constant
  // (stable_ set), or of the cell's own value or shown_, which the next
  // cell reuses.
  errors::Result<std::string_view> display() {
    stable_ = false;
    if (type_ == cellType::kShared) {
      std::string_view v = value_;
      if (v.empty() || v.front() < '0' || v.front() > '9' || v.back() < '0' || v.back() > '9')
        v = text::TrimSpace(v);
      size_t index = 0;
      bool ok = !v.empty() && v.size() < 10;
      for (char c : v) {
        ok = ok && c >= '0' && c <= '9';
        if (ok) index = index * 10 + static_cast<size_t>(c - '0');
      }
      if (!ok || index >= book_.sharedStrings.size()) {
        return errors::Error::New("shared string " + text::Quote(value_) + " does not exist");
      }
      stable_ = true;
      return std::string_view(book_.sharedStrings[index]);
    }
    if (type_ == cellType::kInline || type_ == cellType::kFormulaText) {
      if (value_.find("_x") == std::string::npos) return std::string_view(value_);
      shown_ = decodeEscapes(std::move(value_));
      return std::string_view(shown_);
    }
    if (type_ == cellType::kBool) {
      stable_ = value_ == "1" || value_ == "0";
      if (value_ == "1") return std::string_view("TRUE");
      if (value_ == "0") return std::string_view("FALSE");
      return std::string_view(value_);
    }
    if (type_ == cellType::kAsStored) return std::string_view(value_);
    if (value_.empty()) return std::string_view(value_);
    // A number: "n", no type or one we do not know.
    const numberFormat format =
        style_ < book_.formats.size() ? book_.formats[style_] : numberFormat{};
    if (format.kind == numberFormat::Kind::kText) return std::string_view(value_);
    std::string_view raw = text::TrimSpace(value_);
    // strtod needs the number alone in a terminated string: copy it only
    // when trimming took something off.
    std::string copy;
    const char* number = value_.c_str();
    if (raw.size() != value_.size()) {
      copy.assign(raw);
      number = copy.c_str();
    }
    char* end = nullptr;
    double v = std::strtod(number, &end);
    if (raw.empty() || end != number + raw.size() || !std::isfinite(v)) {
      return errors::Error::New("invalid number " + text::Quote(value_));
    }
    shown_ =
        format.kind == numberFormat::Kind::kFixed ? formatFixed(v, format) : formatGeneral(v, raw);
    return std::string_view(shown_);
  }

  void rowError(std::string message) {
    if (!row_.error) row_.error = errors::Error::New(std::move(message));
  }

  const workbookState& book_;
  bool inData_ = false;
  bool inRow_ = false;
  bool inCell_ = false;
  bool collecting_ = false;
  bool tooLong_ = false;
  bool stable_ = false;  // the text display() gave outlives the row
  int phonetic_ = 0;
  size_t sheetText_ = 0;  // bytes of the texts of the cells so far
  size_t lastRow_ = 0;
  size_t lastColumn_ = 0;
  size_t lastWidth_ = 0;
  size_t column_ = 0;
  unsigned long style_ = 0;
  cellType type_ = cellType::kNumber;
  std::string value_;
  std::string shown_;  // a displayed text that is neither value_ nor stable
  parsedRow row_;
  std::vector<rowEvent> events_;  // of the piece taken; kept for its capacity
  size_t nextEvent_ = 0;
  const char* piece_ = nullptr;
};

// The rows of a sheet are the items of its sheetData.
constexpr pieceLayout kSheetPieces{"sheetData", "row"};

}  // namespace

// The streaming state of one sheet: the part is parsed only as far as
// needed for the next row.
struct rowStream {
  explicit rowStream(const workbookState& book, partReader r)
      : handler(book),
        part(std::move(r), handler,
             book.parsers == Parsers::kExpatOnly ? std::nullopt
                                                 : std::optional<pieceLayout>(kSheetPieces)) {}

  sheetHandler handler;
  partStream part;
  parsedRow current;

  // Reads more of the part until a row is ready or nothing is left.
  void fill() {
    while (handler.rows.empty() && !part.finished()) part.step();
  }
};

Rows::Rows(std::unique_ptr<rowStream> stream) : stream_(std::move(stream)) {}
Rows::Rows(Rows&&) noexcept = default;
Rows& Rows::operator=(Rows&&) noexcept = default;
Rows::~Rows() = default;

bool Rows::Next() {
  rowStream& s = *stream_;
  s.fill();
  size_t next = s.current.number + 1;
  if (s.handler.rows.empty()) return false;
  if (s.handler.rows.front().number > next) {
    s.current = parsedRow{};  // a blank row the sheet leaves out
    s.current.number = next;
    return true;
  }
  s.current = std::move(s.handler.rows.front());
  s.handler.rows.pop_front();
  s.handler.queuedBytes -= s.current.bytes;
  return true;
}

size_t Rows::Number() const { return stream_->current.number; }

size_t Rows::DeclaredRows() const { return stream_->handler.declaredRows; }

errors::Result<std::vector<std::string>> Rows::Cells() {
  parsedRow& row = stream_->current;
  if (row.error) return *row.error;
  uint32_t width = 0;
  for (const parsedCell& c : row.cells) width = std::max(width, c.column);
  std::vector<std::string> cells(width);
  for (const parsedCell& c : row.cells) {
    cells[c.column - 1].assign(c.stable != nullptr ? c.stable : row.text.data() + c.offset, c.size);
  }
  row.cells.clear();
  return cells;
}

const errors::Error* Rows::Err() const {
  const auto& error = stream_->part.error();
  return error ? &*error : nullptr;
}

errors::Result<Rows> Workbook::OpenRows(size_t sheet) const {
  if (sheet >= state_->sheets.size()) {
    return errors::Error::New("sheet " + std::to_string(sheet + 1) + " does not exist");
  }
  const std::string& part = state_->sheetParts[sheet];
  if (part.empty()) {
    return errors::Error::New("sheet " + text::Quote(state_->sheets[sheet].name) + " has no part");
  }
  auto reader = partReader::Open(state_->zip.get(), part, kMaxSheetSize);
  if (!reader) return reader.error();
  auto stream = std::make_unique<rowStream>(*state_, std::move(*reader));
  if (stream->part.finished() && stream->part.error()) return *stream->part.error();
  return Rows(std::move(stream));
}

}  // namespace xlsx
