#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "internal/text/text.h"
#include "internal/xlsx/number_format.h"
#include "internal/xlsx/shared_strings.h"
#include "internal/xlsx/workbook_state.h"
#include "internal/xlsx/xlsx.h"
#include "internal/xlsx/xml_part.h"

namespace xlsx {

namespace {

constexpr size_t kMaxRow = 1048576;
constexpr size_t kMaxColumn = 16384;
// A cell holds at most 32,767 characters; anything far beyond is no sheet.
constexpr size_t kMaxCellText = 1 << 20;
constexpr size_t kMaxSharedStrings = size_t{1} << 22;
// Rows decoded ahead of the reader, counted in cells: parsing pauses beyond
// this so that a chunk of very wide rows cannot pile up in memory.
constexpr size_t kMaxQueuedCells = kMaxColumn;

// Column number (1-based) of a cell reference such as "AB12"; 0 when the
// reference is malformed or beyond the last column.
size_t columnOf(std::string_view ref) {
  size_t col = 0;
  size_t i = 0;
  for (; i < ref.size() && std::isalpha(static_cast<unsigned char>(ref[i])); ++i) {
    char upper = ref[i] >= 'a' ? static_cast<char>(ref[i] - 'a' + 'A') : ref[i];
    col = col * 26 + static_cast<size_t>(upper - 'A' + 1);
    if (col > kMaxColumn) return 0;
  }
  if (i == 0) return 0;
  for (size_t j = i; j < ref.size(); ++j) {
    if (!std::isdigit(static_cast<unsigned char>(ref[j]))) return 0;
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

// One parsed row waiting to be yielded.
struct parsedRow {
  size_t number = 0;
  std::vector<std::string> cells;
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
      lastWidth_ = row_.cells.size();
      queuedCells += std::max<size_t>(1, row_.cells.size());
      rows.push_back(std::move(row_));
      row_ = parsedRow{};
      inRow_ = false;
      if (queuedCells >= kMaxQueuedCells) halt(true);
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

  // A row whose cells hold nothing but values, formulas and inline strings
  // of plain text runs ("<is><t>...</t></is>").
  bool take(pugi::xml_node row) override {
    if (done || !inData_ || inRow_ || !hasLocalName(row.name(), "row")) return false;
    for (pugi::xml_node c = row.first_child(); c; c = c.next_sibling()) {
      if (c.type() == pugi::node_element && (!hasLocalName(c.name(), "c") || !simpleCell(c)))
        return false;
    }
    const char* rowAttrs[1];
    attributes(row, "r", rowAttrs);
    startRow(rowAttrs[0]);
    if (failure_) return true;
    for (pugi::xml_node c = row.first_child(); c; c = c.next_sibling()) {
      if (c.type() != pugi::node_element) continue;
      const char* cellAttrs[3];
      attributes(c, "tsr", cellAttrs);
      startCell(cellAttrs[0], cellAttrs[1], cellAttrs[2]);
      for (pugi::xml_node v = c.first_child(); v; v = v.next_sibling()) {
        if (v.type() != pugi::node_element) continue;
        if (hasLocalName(v.name(), "v")) {
          collect(v);
        } else if (type_ == cellType::kInline && hasLocalName(v.name(), "is")) {
          // The runs of an inline string; an "is" elsewhere reads as nothing.
          for (pugi::xml_node t = v.first_child(); t; t = t.next_sibling()) {
            if (t.type() == pugi::node_element) collect(t);
          }
        }
      }
      endCell();
    }
    end("row");
    return true;
  }

  std::deque<parsedRow> rows;
  size_t queuedCells = 0;  // cells (at least one a row) of the rows queued

 private:
  // Whether a cell's children are what take() reads alone: "v" and "f"
  // with nothing but text, and "is" of such "t" runs only (no rich-text
  // runs, no phonetic runs).
  static bool simpleCell(pugi::xml_node c) {
    for (pugi::xml_node n = c.first_child(); n; n = n.next_sibling()) {
      if (n.type() != pugi::node_element) continue;
      if (hasLocalName(n.name(), "is")) {
        if (!leavesNamed(n, "t", "t")) return false;
      } else if (n.first_child() || !(hasLocalName(n.name(), "v") || hasLocalName(n.name(), "f"))) {
        return false;
      }
    }
    return true;
  }

  // The text of a leaf element whose text belongs to the cell.
  void collect(pugi::xml_node leaf) {
    collecting_ = true;
    text(leaf.value());
    collecting_ = false;
  }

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
    // Rows of a sheet tend to be as wide as the one before.
    row_.cells.reserve(lastWidth_);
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

  // Starts a cell with its "t", "s" and "r" attributes (nullptr: absent).
  void startCell(const XML_Char* t, const XML_Char* s, const XML_Char* r) {
    inCell_ = true;
    collecting_ = false;
    tooLong_ = false;
    phonetic_ = 0;
    value_.clear();
    type_ = t == nullptr                                           ? cellType::kNumber
            : std::strcmp(t, "s") == 0                             ? cellType::kShared
            : std::strcmp(t, "inlineStr") == 0                     ? cellType::kInline
            : std::strcmp(t, "str") == 0                           ? cellType::kFormulaText
            : std::strcmp(t, "b") == 0                             ? cellType::kBool
            : std::strcmp(t, "e") == 0 || std::strcmp(t, "d") == 0 ? cellType::kAsStored
                                                                   : cellType::kNumber;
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
    auto cell = display();
    if (!cell) {
      rowError("cell " + columnName(column_) + std::to_string(row_.number) + ": " +
               cell.error().Text());
      return;
    }
    if (row_.cells.size() < column_) row_.cells.resize(column_);
    row_.cells[column_ - 1] = std::move(*cell);
  }

  errors::Result<std::string> display() {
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
      return book_.sharedStrings[index];
    }
    if (type_ == cellType::kInline || type_ == cellType::kFormulaText) {
      return decodeEscapes(std::move(value_));
    }
    if (type_ == cellType::kBool) {
      if (value_ == "1") return std::string("TRUE");
      if (value_ == "0") return std::string("FALSE");
      return value_;
    }
    if (type_ == cellType::kAsStored) return value_;
    if (value_.empty()) return std::string();
    // A number: "n", no type or one we do not know.
    const numberFormat format =
        style_ < book_.formats.size() ? book_.formats[style_] : numberFormat{};
    if (format.kind == numberFormat::Kind::kText) return value_;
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
    if (format.kind == numberFormat::Kind::kFixed) return formatFixed(v, format);
    return formatGeneral(v, raw);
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
  int phonetic_ = 0;
  size_t lastRow_ = 0;
  size_t lastColumn_ = 0;
  size_t lastWidth_ = 0;
  size_t column_ = 0;
  unsigned long style_ = 0;
  cellType type_ = cellType::kNumber;
  std::string value_;
  parsedRow row_;
};

// The rows of a sheet are the items of its sheetData.
constexpr pieceLayout kSheetPieces{"sheetData", 0, "row"};

}  // namespace

// The streaming state of one sheet: the part is parsed only as far as
// needed for the next row.
struct rowStream {
  explicit rowStream(const workbookState& book, partReader r)
      : handler(book), part(std::move(r), handler, kSheetPieces) {}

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
  s.handler.queuedCells -= std::max<size_t>(1, s.current.cells.size());
  return true;
}

size_t Rows::Number() const { return stream_->current.number; }

errors::Result<std::vector<std::string>> Rows::Cells() {
  if (stream_->current.error) return *stream_->current.error;
  return std::move(stream_->current.cells);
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
