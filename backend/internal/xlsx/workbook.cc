
#include <memory>
#include <utility>

#include "internal/text/text.h"
#include "internal/xlsx/relationships.h"
#include "internal/xlsx/shared_strings.h"
#include "internal/xlsx/workbook_state.h"
#include "internal/xlsx/xlsx.h"
#include "internal/xlsx/xml_part.h"

namespace xlsx {

namespace {

class workbookHandler : public xmlHandler {
 public:
  void start(std::string_view name, const XML_Char** attrs) override {
    if (name != "sheet") return;
    sheetEntry s;
    if (const XML_Char* n = attribute(attrs, "name")) s.name = n;
    // The relationship id is the prefixed "id" attribute (r:id).
    for (size_t i = 0; attrs[i] != nullptr; i += 2) {
      if (hasNamespace(attrs[i]) && localName(attrs[i]) == "id") s.relID = attrs[i + 1];
    }
    sheets.push_back(std::move(s));
  }
  void end(std::string_view) override {}

  std::vector<sheetEntry> sheets;
};

// The archive library's message, as the readers word errors.
std::string zipMessage(zip_error_t* e) { return text::LowerFirst(zip_error_strerror(e)); }

// Reads the sheet list, shared strings and number formats of an open
// archive: what Open and OpenBytes share.
errors::Result<std::unique_ptr<workbookState>> readArchive(zipHandle archive, Parsers parsers) {
  zip_t* z = archive.get();
  auto state = std::make_unique<workbookState>();
  state->parsers = parsers;
  state->zip = std::move(archive);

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
  std::string relsPart = base + "_rels/" + workbookPart.substr(base.size()) + ".rels";
  if (locate(z, relsPart) >= 0) {
    auto r = readRels(z, relsPart, base);
    if (!r) return r.error();
    rels = std::move(*r);
  }
  for (const auto& s : state->sheets) {
    auto it = rels.byID.find(s.relID);
    state->sheetParts.push_back(it == rels.byID.end() ? std::string() : it->second);
  }

  auto partOf = [&](const char* type, const char* fallback) {
    auto it = rels.byType.find(type);
    if (it != rels.byType.end()) return it->second;
    return base + fallback;
  };
  std::string sharedPart = partOf("sharedStrings", "sharedStrings.xml");
  if (locate(z, sharedPart) >= 0) {
    auto strings = readSharedStrings(z, sharedPart);
    if (!strings) return strings.error();
    state->sharedStrings = std::move(*strings);
  }
  std::string stylesPart = partOf("styles", "styles.xml");
  if (locate(z, stylesPart) >= 0) {
    auto formats = readNumberFormats(z, stylesPart);
    if (!formats) return formats.error();
    state->formats = std::move(*formats);
  }
  return state;
}

}  // namespace

Workbook::Workbook(std::unique_ptr<workbookState> state) : state_(std::move(state)) {}
Workbook::Workbook(Workbook&&) noexcept = default;
Workbook& Workbook::operator=(Workbook&&) noexcept = default;
Workbook::~Workbook() = default;

errors::Result<Workbook> Workbook::Open(const std::string& path, Parsers parsers,
                                        uint64_t maxBytes) {
  // Opening the file first reports a missing or unreadable file in the
  // system's words, as every other knowledge file is reported; a named
  // pipe or a device is refused without waiting on it.
  auto file = text::OpenRegularFile(path, maxBytes);
  if (!file) return file.error();
  int code = 0;
  zip_t* z = zip_fdopen(file->fd(), ZIP_RDONLY, &code);
  if (z != nullptr) (void)file->Release();  // the archive closes it now
  if (z == nullptr) {
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    std::string message = zipMessage(&e);
    zip_error_fini(&e);
    return errors::Error::New(message);
  }
  auto state = readArchive(zipHandle(z), parsers);
  if (!state) return state.error();
  return Workbook(std::move(*state));
}

errors::Result<Workbook> Workbook::OpenBytes(std::string_view bytes, Parsers parsers) {
  zip_error_t e;
  zip_error_init(&e);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &e);
  zip_t* z = source == nullptr ? nullptr : zip_open_from_source(source, ZIP_RDONLY, &e);
  if (z == nullptr) {
    if (source != nullptr) zip_source_free(source);
    std::string message = zipMessage(&e);
    zip_error_fini(&e);
    return errors::Error::New(message);
  }
  zip_error_fini(&e);
  auto state = readArchive(zipHandle(z), parsers);
  if (!state) return state.error();
  return Workbook(std::move(*state));
}

std::vector<std::string> Workbook::SheetNames() const {
  std::vector<std::string> names;
  for (const auto& s : state_->sheets) names.push_back(s.name);
  return names;
}

}  // namespace xlsx
