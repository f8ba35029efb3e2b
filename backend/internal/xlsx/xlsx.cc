#include "internal/xlsx/xlsx.h"

#include <expat.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string_view>
#include <utility>

#include "internal/text/text.h"

namespace xlsx {

namespace {

// Decompressed size limits: a workbook part beyond them is refused rather
// than read, so a crafted archive cannot exhaust memory or time. A sheet of
// 100,000 rows is about 15 MiB of XML.
constexpr zip_uint64_t kMaxPartSize = zip_uint64_t{256} << 20;
constexpr zip_uint64_t kMaxSheetSize = zip_uint64_t{1} << 30;
constexpr size_t kChunkSize = 64 << 10;
constexpr size_t kMaxRow = 1048576;
constexpr size_t kMaxColumn = 16384;
// A cell holds at most 32,767 characters; anything far beyond is no sheet.
constexpr size_t kMaxCellText = 1 << 20;
constexpr size_t kMaxSharedStrings = size_t{1} << 22;
// Rows decoded ahead of the reader, counted in cells: parsing pauses beyond
// this so that a chunk of very wide rows cannot pile up in memory.
constexpr size_t kMaxQueuedCells = kMaxColumn;

struct zipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct zipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
struct parserFreer {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};
using zipHandle = std::unique_ptr<zip_t, zipCloser>;
using zipFileHandle = std::unique_ptr<zip_file_t, zipFileCloser>;
using parserHandle =
    std::unique_ptr<std::remove_pointer_t<XML_Parser>, parserFreer>;

// Library messages start with a capital; ours are lower-case phrases.
std::string lowerFirst(std::string s) {
  if (!s.empty())
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Elements are matched by their local name, whatever their prefix, so
// prefixed documents ("x:row") and the strict namespace read like the usual
// ones. Namespace processing proper would cost a third of the parse time
// and gains a reader nothing.
constexpr char kPrefixSeparator = ':';

std::string_view localName(const XML_Char* name) {
  std::string_view n(name);
  size_t at = n.rfind(kPrefixSeparator);
  return at == std::string_view::npos ? n : n.substr(at + 1);
}

bool hasNamespace(const XML_Char* name) {
  return std::strchr(name, kPrefixSeparator) != nullptr;
}

// The value of the attribute with the given name and no prefix, or nullptr.
const XML_Char* attribute(const XML_Char** attrs, const char* name) {
  for (size_t i = 0; attrs[i] != nullptr; i += 2) {
    if (std::strcmp(attrs[i], name) == 0) return attrs[i + 1];
  }
  return nullptr;
}

// Texts in the sheet may hold "_xHHHH_" for characters XML cannot carry
// (a carriage return is "_x000D_"); "_x005F_" escapes a literal underscore.
std::string decodeEscapes(std::string s) {
  if (s.find("_x") == std::string::npos) return s;
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '_' && i + 6 < s.size() && s[i + 1] == 'x' && s[i + 6] == '_' &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 3])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 4])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 5]))) {
      auto code = static_cast<char32_t>(
          std::strtoul(s.substr(i + 2, 4).c_str(), nullptr, 16));
      if (code < 0xD800 || code > 0xDFFF) {
        text::AppendRune(out, code);
        i += 7;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

// Resolves a relationship target against the folder of the part that
// declares it; "/xl/..." is absolute within the archive.
std::string resolvePart(std::string_view base, std::string_view target) {
  std::string joined = !target.empty() && target[0] == '/'
                           ? std::string(target.substr(1))
                           : std::string(base) + std::string(target);
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= joined.size()) {
    size_t end = joined.find('/', start);
    if (end == std::string::npos) end = joined.size();
    std::string piece = joined.substr(start, end - start);
    if (piece == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!piece.empty() && piece != ".") {
      parts.push_back(std::move(piece));
    }
    start = end + 1;
  }
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

std::string folderOf(std::string_view part) {
  size_t at = part.rfind('/');
  return at == std::string_view::npos ? std::string()
                                      : std::string(part.substr(0, at + 1));
}

zip_int64_t locate(zip_t* z, const std::string& name) {
  zip_int64_t index = zip_name_locate(z, name.c_str(), 0);
  if (index < 0) index = zip_name_locate(z, name.c_str(), ZIP_FL_NOCASE);
  return index;
}

// A part of the archive read in chunks, refusing to go beyond a size limit.
class partReader {
 public:
  static errors::Result<partReader> Open(zip_t* z, const std::string& name,
                                         zip_uint64_t limit) {
    zip_int64_t index = locate(z, name);
    if (index < 0) return errors::Error::New(name + ": part is missing");
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(index), 0);
    if (f == nullptr) {
      return errors::Error::New(name + ": " + lowerFirst(zip_strerror(z)));
    }
    return partReader(name, zipFileHandle(f), limit);
  }

  const std::string& Name() const { return name_; }

  // Reads up to size bytes; 0 at the end of the part.
  errors::Result<size_t> Read(char* buf, size_t size) {
    zip_int64_t n = zip_fread(file_.get(), buf, size);
    if (n < 0)
      return errors::Error::New(name_ + ": " +
                                lowerFirst(zip_file_strerror(file_.get())));
    total_ += static_cast<zip_uint64_t>(n);
    if (total_ > limit_) {
      return errors::Error::New(name_ + ": part is larger than " +
                                std::to_string(limit_ >> 20) + " MiB");
    }
    return static_cast<size_t>(n);
  }

 private:
  partReader(std::string name, zipFileHandle file, zip_uint64_t limit)
      : name_(std::move(name)), file_(std::move(file)), limit_(limit) {}

  std::string name_;
  zipFileHandle file_;
  zip_uint64_t limit_;
  zip_uint64_t total_ = 0;
};

// Receives the events of one XML part. Handlers stop the parse by calling
// fail(); the message then names the part.
class xmlHandler {
 public:
  virtual ~xmlHandler() = default;
  virtual void start(std::string_view name, const XML_Char** attrs) = 0;
  virtual void end(std::string_view name) = 0;
  virtual void text(std::string_view) {}

  void fail(std::string message) {
    if (!failure_) failure_ = std::move(message);
    XML_StopParser(parser_, XML_FALSE);
  }

  XML_Parser parser_ = nullptr;
  std::optional<std::string> failure_;
};

void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** attrs) {
  static_cast<xmlHandler*>(data)->start(localName(name), attrs);
}
void XMLCALL onEnd(void* data, const XML_Char* name) {
  static_cast<xmlHandler*>(data)->end(localName(name));
}
void XMLCALL onText(void* data, const XML_Char* s, int len) {
  static_cast<xmlHandler*>(data)->text(
      std::string_view(s, static_cast<size_t>(len)));
}
// Workbook parts never declare a document type; refusing one rules out
// entity expansion attacks.
void XMLCALL onDoctype(void* data, const XML_Char*, const XML_Char*,
                       const XML_Char*, int) {
  static_cast<xmlHandler*>(data)->fail(
      "document type declarations are not allowed");
}

parserHandle newParser(xmlHandler& handler) {
  XML_Parser p = XML_ParserCreate(nullptr);
  if (p == nullptr) return nullptr;
  handler.parser_ = p;
  XML_SetUserData(p, &handler);
  XML_SetElementHandler(p, onStart, onEnd);
  XML_SetCharacterDataHandler(p, onText);
  XML_SetStartDoctypeDeclHandler(p, onDoctype);
  return parserHandle(p);
}

// The error of a failed parse, naming the part.
errors::Error parseFailure(XML_Parser p, const xmlHandler& handler,
                           const std::string& part) {
  if (handler.failure_)
    return errors::Error::New(part + ": " + *handler.failure_);
  return errors::Error::New(part + ": line " +
                            std::to_string(XML_GetCurrentLineNumber(p)) + ": " +
                            XML_ErrorString(XML_GetErrorCode(p)));
}

// Feeds one chunk (final when size is 0).
errors::Result<> feed(XML_Parser p, xmlHandler& handler,
                      const std::string& part, size_t size) {
  if (XML_ParseBuffer(p, static_cast<int>(size), size == 0) == XML_STATUS_OK)
    return {};
  return parseFailure(p, handler, part);
}

// Parses a whole part with the handler.
errors::Result<> parsePart(zip_t* z, const std::string& name,
                           xmlHandler& handler) {
  auto reader = partReader::Open(z, name, kMaxPartSize);
  if (!reader) return reader.error();
  parserHandle p = newParser(handler);
  if (!p) return errors::Error::New("out of memory");
  for (;;) {
    void* buf = XML_GetBuffer(p.get(), static_cast<int>(kChunkSize));
    if (buf == nullptr) return errors::Error::New(name + ": out of memory");
    auto n = reader->Read(static_cast<char*>(buf), kChunkSize);
    if (!n) return n.error();
    auto fed = feed(p.get(), handler, name, *n);
    if (!fed) return fed.error();
    if (*n == 0) return {};
  }
}

// The relationships of one part: id to target part, and type to target.
struct relationships {
  std::map<std::string, std::string> byID;
  std::map<std::string, std::string> byType;  // last path element of the type
};

class relsHandler : public xmlHandler {
 public:
  explicit relsHandler(std::string base) : base_(std::move(base)) {}
  void start(std::string_view name, const XML_Char** attrs) override {
    if (name != "Relationship") return;
    const XML_Char* id = attribute(attrs, "Id");
    const XML_Char* target = attribute(attrs, "Target");
    const XML_Char* type = attribute(attrs, "Type");
    const XML_Char* mode = attribute(attrs, "TargetMode");
    if (target == nullptr ||
        (mode != nullptr && std::string_view(mode) == "External"))
      return;
    std::string part = resolvePart(base_, target);
    if (id != nullptr) rels.byID[id] = part;
    if (type != nullptr) {
      std::string_view t(type);
      rels.byType.emplace(std::string(t.substr(t.rfind('/') + 1)), part);
    }
  }
  void end(std::string_view) override {}

  relationships rels;

 private:
  std::string base_;
};

errors::Result<relationships> readRels(zip_t* z, const std::string& part,
                                       const std::string& base) {
  relsHandler h(base);
  auto done = parsePart(z, part, h);
  if (!done) return done.error();
  return std::move(h.rels);
}

struct sheetEntry {
  std::string name;
  std::string relID;
};

class workbookHandler : public xmlHandler {
 public:
  void start(std::string_view name, const XML_Char** attrs) override {
    if (name != "sheet") return;
    sheetEntry s;
    if (const XML_Char* n = attribute(attrs, "name")) s.name = n;
    // The relationship id is the prefixed "id" attribute (r:id).
    for (size_t i = 0; attrs[i] != nullptr; i += 2) {
      if (hasNamespace(attrs[i]) && localName(attrs[i]) == "id")
        s.relID = attrs[i + 1];
    }
    sheets.push_back(std::move(s));
  }
  void end(std::string_view) override {}

  std::vector<sheetEntry> sheets;
};

class sharedStringsHandler : public xmlHandler {
 public:
  void start(std::string_view name, const XML_Char**) override {
    if (name == "si") {
      inItem_ = true;
      current_.clear();
    } else if (name == "rPh") {
      ++phonetic_;
    } else if (name == "t" && inItem_ && phonetic_ == 0) {
      inText_ = true;
    }
  }
  void end(std::string_view name) override {
    if (name == "si") {
      if (strings.size() >= kMaxSharedStrings) {
        return fail("more than " + std::to_string(kMaxSharedStrings) +
                    " shared strings");
      }
      strings.push_back(decodeEscapes(std::move(current_)));
      current_.clear();
      inItem_ = false;
    } else if (name == "rPh") {
      --phonetic_;
    } else if (name == "t") {
      inText_ = false;
    }
  }
  void text(std::string_view s) override {
    if (inText_) current_.append(s);
  }

  std::vector<std::string> strings;

 private:
  bool inItem_ = false;
  bool inText_ = false;
  int phonetic_ = 0;
  std::string current_;
};

// How a number format shows a number. Formats we do not render read as
// General.
struct numberFormat {
  enum class Kind { kGeneral, kText, kFixed } kind = Kind::kGeneral;
  int decimals = 0;
  bool grouped = false;
  bool percent = false;
};

numberFormat parseFormatCode(std::string_view code) {
  numberFormat f;
  if (code == "@") {
    f.kind = numberFormat::Kind::kText;
    return f;
  }
  std::string_view c = code;
  bool grouped = false;
  if (c.substr(0, 4) == "#,##") {
    grouped = true;
    c.remove_prefix(4);
  }
  if (c.empty() || c[0] != '0') return f;
  c.remove_prefix(1);
  int decimals = 0;
  if (!c.empty() && c[0] == '.') {
    c.remove_prefix(1);
    while (!c.empty() && c[0] == '0') {
      ++decimals;
      c.remove_prefix(1);
    }
    if (decimals == 0) return f;
  }
  bool percent = false;
  if (c == "%") {
    percent = true;
    c.remove_prefix(1);
  }
  if (!c.empty()) return f;
  f.kind = numberFormat::Kind::kFixed;
  f.decimals = decimals;
  f.grouped = grouped;
  f.percent = percent;
  return f;
}

numberFormat builtinFormat(long id) {
  switch (id) {
    case 1:
      return parseFormatCode("0");
    case 2:
      return parseFormatCode("0.00");
    case 3:
      return parseFormatCode("#,##0");
    case 4:
      return parseFormatCode("#,##0.00");
    case 9:
      return parseFormatCode("0%");
    case 10:
      return parseFormatCode("0.00%");
    case 49:
      return parseFormatCode("@");
    default:
      return numberFormat{};
  }
}

class stylesHandler : public xmlHandler {
 public:
  void start(std::string_view name, const XML_Char** attrs) override {
    if (name == "numFmt") {
      const XML_Char* id = attribute(attrs, "numFmtId");
      const XML_Char* code = attribute(attrs, "formatCode");
      if (id != nullptr && code != nullptr)
        custom_[std::strtol(id, nullptr, 10)] = code;
    } else if (name == "cellXfs") {
      inCellXfs_ = true;
    } else if (name == "xf" && inCellXfs_) {
      const XML_Char* id = attribute(attrs, "numFmtId");
      xfFormat.push_back(id == nullptr ? 0 : std::strtol(id, nullptr, 10));
    }
  }
  void end(std::string_view name) override {
    if (name == "cellXfs") inCellXfs_ = false;
  }

  // The format of each cell style, by style index.
  std::vector<numberFormat> formats() const {
    std::vector<numberFormat> out;
    out.reserve(xfFormat.size());
    for (long id : xfFormat) {
      auto it = custom_.find(id);
      out.push_back(it != custom_.end() ? parseFormatCode(it->second)
                                        : builtinFormat(id));
    }
    return out;
  }

 private:
  bool inCellXfs_ = false;
  std::vector<long> xfFormat;
  std::map<long, std::string> custom_;
};

// Integral numbers print as their digits: a stored plain integer is taken as
// written, so long codes keep every digit.
bool isPlainInteger(std::string_view raw) {
  if (!raw.empty() && raw[0] == '-') raw.remove_prefix(1);
  if (raw.empty()) return false;
  for (char c : raw) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string formatGeneral(double v, std::string_view raw) {
  char buf[64];
  if (v == std::trunc(v) && std::fabs(v) < 1e21) {
    if (isPlainInteger(raw)) {
      bool negative = raw[0] == '-';
      std::string_view digits = raw.substr(negative ? 1 : 0);
      size_t first = digits.find_first_not_of('0');
      if (first == std::string_view::npos) return "0";
      return (negative ? "-" : "") + std::string(digits.substr(first));
    }
    std::snprintf(buf, sizeof buf, "%.0f", v);
    return std::strcmp(buf, "-0") == 0 ? "0" : buf;
  }
  std::snprintf(buf, sizeof buf, "%.15g", v);
  std::string s(buf);
  // "1.5e-07" shows as "1.5E-07".
  size_t e = s.find('e');
  if (e != std::string::npos) s[e] = 'E';
  return s;
}

std::string formatFixed(double v, const numberFormat& f) {
  if (f.percent) v *= 100;
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", f.decimals, v);
  std::string s(buf);
  if (s[0] == '-' && s.find_first_not_of("-0.") == std::string::npos)
    s.erase(0, 1);
  if (f.grouped) {
    size_t begin = s[0] == '-' ? 1 : 0;
    size_t end = s.find('.');
    if (end == std::string::npos) end = s.size();
    for (size_t i = end; i > begin + 3; i -= 3) s.insert(i - 3, ",");
  }
  if (f.percent) s += '%';
  return s;
}

// Column number (1-based) of a cell reference such as "AB12"; 0 when the
// reference is malformed or beyond the last column.
size_t columnOf(std::string_view ref) {
  size_t col = 0;
  size_t i = 0;
  for (; i < ref.size() && std::isalpha(static_cast<unsigned char>(ref[i]));
       ++i) {
    col = col * 26 +
          static_cast<size_t>(std::toupper(static_cast<unsigned char>(ref[i])) -
                              'A' + 1);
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

}  // namespace

struct workbookState {
  zipHandle zip;
  std::vector<sheetEntry> sheets;
  std::vector<std::string>
      sheetParts;  // resolved part of each sheet, "" when unknown
  std::vector<std::string> sharedStrings;
  std::vector<numberFormat> formats;
};

namespace {

// One parsed row waiting to be yielded.
struct parsedRow {
  size_t number = 0;
  std::vector<std::string> cells;
  std::optional<errors::Error> error;
};

// The kinds of cell value: the "t" attribute.
enum class cellType {
  kNumber,
  kShared,
  kInline,
  kFormulaText,
  kBool,
  kAsStored
};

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
    } else if (inCell_ && name == "t" && phonetic_ == 0 &&
               type_ == cellType::kInline) {
      collecting_ = true;
    }
  }

  void end(std::string_view name) override {
    if (done || !inData_) return;
    if (name == "sheetData") {
      // Nothing after the cells matters to a reader.
      done = true;
      XML_StopParser(parser_, XML_FALSE);
    } else if (name == "row" && inRow_) {
      queuedCells += std::max<size_t>(1, row_.cells.size());
      rows.push_back(std::move(row_));
      row_ = parsedRow{};
      inRow_ = false;
      if (queuedCells >= kMaxQueuedCells) XML_StopParser(parser_, XML_TRUE);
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

  std::deque<parsedRow> rows;
  size_t queuedCells = 0;  // cells (at least one a row) of the rows queued
  bool done = false;

 private:
  void startRow(const XML_Char* r) {
    size_t number = lastRow_ + 1;
    if (r != nullptr) {
      number = parseRowNumber(r);
      if (number == 0)
        return fail("row number " + text::Quote(r) + " is invalid");
    }
    if (number > kMaxRow)
      return fail("more than " + std::to_string(kMaxRow) + " rows");
    if (number <= lastRow_) {
      return fail("row " + std::to_string(number) + " follows row " +
                  std::to_string(lastRow_));
    }
    lastRow_ = number;
    lastColumn_ = 0;
    inRow_ = true;
    row_ = parsedRow{};
    row_.number = number;
  }

  void startCell(const XML_Char** attrs) {
    inCell_ = true;
    collecting_ = false;
    tooLong_ = false;
    phonetic_ = 0;
    value_.clear();
    const XML_Char* t = attribute(attrs, "t");
    type_ = t == nullptr                       ? cellType::kNumber
            : std::strcmp(t, "s") == 0         ? cellType::kShared
            : std::strcmp(t, "inlineStr") == 0 ? cellType::kInline
            : std::strcmp(t, "str") == 0       ? cellType::kFormulaText
            : std::strcmp(t, "b") == 0         ? cellType::kBool
            : std::strcmp(t, "e") == 0 || std::strcmp(t, "d") == 0
                ? cellType::kAsStored
                : cellType::kNumber;
    const XML_Char* s = attribute(attrs, "s");
    style_ = s == nullptr ? 0 : std::strtoul(s, nullptr, 10);
    const XML_Char* r = attribute(attrs, "r");
    if (r == nullptr) {
      column_ = lastColumn_ + 1;
      if (column_ > kMaxColumn) column_ = 0;
    } else {
      column_ = columnOf(r);
    }
    if (column_ == 0) {
      std::string ref =
          r == nullptr ? columnName(kMaxColumn + 1) : std::string(r);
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
      rowError("cell " + columnName(column_) + std::to_string(row_.number) +
               ": text longer than " + std::to_string(kMaxCellText) + " bytes");
      return;
    }
    auto cell = display();
    if (!cell) {
      rowError("cell " + columnName(column_) + std::to_string(row_.number) +
               ": " + cell.error().Text());
      return;
    }
    if (row_.cells.size() < column_) row_.cells.resize(column_);
    row_.cells[column_ - 1] = std::move(*cell);
  }

  errors::Result<std::string> display() {
    if (type_ == cellType::kShared) {
      std::string_view v = text::TrimSpace(value_);
      size_t index = 0;
      bool ok = !v.empty() && v.size() < 10;
      for (char c : v) {
        ok = ok && c >= '0' && c <= '9';
        if (ok) index = index * 10 + static_cast<size_t>(c - '0');
      }
      if (!ok || index >= book_.sharedStrings.size()) {
        return errors::Error::New("shared string " + text::Quote(value_) +
                                  " does not exist");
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
    std::string copy(raw);
    char* end = nullptr;
    double v = std::strtod(copy.c_str(), &end);
    if (copy.empty() || end != copy.c_str() + copy.size() ||
        !std::isfinite(v)) {
      return errors::Error::New("invalid number " + text::Quote(value_));
    }
    if (format.kind == numberFormat::Kind::kFixed)
      return formatFixed(v, format);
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
  size_t column_ = 0;
  unsigned long style_ = 0;
  cellType type_ = cellType::kNumber;
  std::string value_;
  parsedRow row_;
};

}  // namespace

// The streaming state of one sheet: the part is fed to the parser a chunk
// at a time, only as far as needed for the next row.
struct rowStream {
  explicit rowStream(const workbookState& book, partReader r)
      : reader(std::move(r)), handler(book) {}

  partReader reader;
  sheetHandler handler;
  parserHandle parser;
  bool finished = false;   // the part is read to its end (or its rows are)
  bool suspended = false;  // the parser paused inside the current chunk
  bool lastChunk = false;
  std::optional<errors::Error> error;
  parsedRow current;

  // Reads more of the part until a row is ready or nothing is left.
  void fill() {
    while (handler.rows.empty() && !finished) {
      XML_Status status;
      if (suspended) {
        // The handler paused with rows queued: go on in the same chunk.
        suspended = false;
        status = XML_ResumeParser(parser.get());
      } else {
        void* buf = XML_GetBuffer(parser.get(), static_cast<int>(kChunkSize));
        if (buf == nullptr)
          return stop(errors::Error::New(reader.Name() + ": out of memory"));
        auto n = reader.Read(static_cast<char*>(buf), kChunkSize);
        if (!n) return stop(n.error());
        lastChunk = *n == 0;
        status = XML_ParseBuffer(parser.get(), static_cast<int>(*n), lastChunk);
      }
      if (handler.done) {
        finished = true;
      } else if (status == XML_STATUS_SUSPENDED) {
        suspended = true;
      } else if (status == XML_STATUS_ERROR) {
        return stop(parseFailure(parser.get(), handler, reader.Name()));
      } else if (lastChunk) {
        finished = true;
      }
    }
  }

  void stop(errors::Error e) {
    error = std::move(e);
    finished = true;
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
  return stream_->error ? &*stream_->error : nullptr;
}

Workbook::Workbook(std::unique_ptr<workbookState> state)
    : state_(std::move(state)) {}
Workbook::Workbook(Workbook&&) noexcept = default;
Workbook& Workbook::operator=(Workbook&&) noexcept = default;
Workbook::~Workbook() = default;

errors::Result<Workbook> Workbook::Open(const std::string& path) {
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (z == nullptr) {
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    std::string message = lowerFirst(zip_error_strerror(&e));
    zip_error_fini(&e);
    return errors::Error::New(message);
  }
  auto state = std::make_unique<workbookState>();
  state->zip.reset(z);

  // The package relationships name the workbook part; the usual place is
  // the fallback for archives without them.
  std::string workbookPart = "xl/workbook.xml";
  if (locate(z, "_rels/.rels") >= 0) {
    auto root = readRels(z, "_rels/.rels", "");
    if (!root) return root.error();
    auto it = root->byType.find("officeDocument");
    if (it != root->byType.end()) workbookPart = it->second;
  }
  const std::string base = folderOf(workbookPart);

  workbookHandler wh;
  auto parsed = parsePart(z, workbookPart, wh);
  if (!parsed) return parsed.error();
  state->sheets = std::move(wh.sheets);

  relationships rels;
  std::string relsPart =
      base + "_rels/" + workbookPart.substr(base.size()) + ".rels";
  if (locate(z, relsPart) >= 0) {
    auto r = readRels(z, relsPart, base);
    if (!r) return r.error();
    rels = std::move(*r);
  }
  for (const auto& s : state->sheets) {
    auto it = rels.byID.find(s.relID);
    state->sheetParts.push_back(it == rels.byID.end() ? std::string()
                                                      : it->second);
  }

  auto partOf = [&](const char* type, const char* fallback) {
    auto it = rels.byType.find(type);
    if (it != rels.byType.end()) return it->second;
    return base + fallback;
  };
  std::string sharedPart = partOf("sharedStrings", "sharedStrings.xml");
  if (locate(z, sharedPart) >= 0) {
    sharedStringsHandler h;
    auto done = parsePart(z, sharedPart, h);
    if (!done) return done.error();
    state->sharedStrings = std::move(h.strings);
  }
  std::string stylesPart = partOf("styles", "styles.xml");
  if (locate(z, stylesPart) >= 0) {
    stylesHandler h;
    auto done = parsePart(z, stylesPart, h);
    if (!done) return done.error();
    state->formats = h.formats();
  }
  return Workbook(std::move(state));
}

std::vector<std::string> Workbook::SheetNames() const {
  std::vector<std::string> names;
  for (const auto& s : state_->sheets) names.push_back(s.name);
  return names;
}

errors::Result<Rows> Workbook::OpenRows(size_t sheet) const {
  if (sheet >= state_->sheets.size()) {
    return errors::Error::New("sheet " + std::to_string(sheet + 1) +
                              " does not exist");
  }
  const std::string& part = state_->sheetParts[sheet];
  if (part.empty()) {
    return errors::Error::New(
        "sheet " + text::Quote(state_->sheets[sheet].name) + " has no part");
  }
  auto reader = partReader::Open(state_->zip.get(), part, kMaxSheetSize);
  if (!reader) return reader.error();
  auto stream = std::make_unique<rowStream>(*state_, std::move(*reader));
  stream->parser = newParser(stream->handler);
  if (!stream->parser) return errors::Error::New("out of memory");
  return Rows(std::move(stream));
}

}  // namespace xlsx
