// Fuzzes the workbook reader, differentially: every workbook is read
// through the fast paths and through expat alone, and any difference in the
// rows or the errors aborts. An input that starts like a zip archive is
// read as the workbook file itself; any other input is cut at "\n--\n"
// into the parts of a workbook (sheet, shared strings, styles, workbook,
// workbook relationships, in that order, missing ones filled with working
// defaults) and zipped, so that the XML handling is reached on most runs.

#include <unistd.h>
#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/knowledge/readers.h"
#include "internal/xlsx/xlsx.h"

namespace {

const std::string& scratchFile() {
  static const std::string path = "/tmp/xlsx_fuzz." + std::to_string(getpid()) + ".xlsx";
  return path;
}

bool writeRaw(const std::string& path, std::string_view data) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
  return true;
}

bool writeParts(const std::string& path, std::string_view data) {
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    size_t cut = data.find("\n--\n", start);
    parts.emplace_back(data.substr(start, cut == std::string_view::npos ? cut : cut - start));
    if (cut == std::string_view::npos) break;
    start = cut + 4;
  }
  static const char* kDefaults[] = {
      "<worksheet><sheetData/></worksheet>",
      "<sst/>",
      "<styleSheet/>",
      R"(<workbook xmlns:r="r"><sheets><sheet name="a" r:id="rId1"/></sheets></workbook>)",
      R"(<Relationships><Relationship Id="rId1" Type="t/worksheet" Target="worksheets/sheet1.xml"/>)"
      R"(<Relationship Id="rId2" Type="t/sharedStrings" Target="sharedStrings.xml"/>)"
      R"(<Relationship Id="rId3" Type="t/styles" Target="/xl/styles.xml"/></Relationships>)",
  };
  static const char* kNames[] = {"xl/worksheets/sheet1.xml", "xl/sharedStrings.xml",
                                 "xl/styles.xml", "xl/workbook.xml", "xl/_rels/workbook.xml.rels"};
  while (parts.size() < 5) parts.emplace_back(kDefaults[parts.size()]);
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (z == nullptr) return false;
  for (size_t i = 0; i < 5; ++i) {
    zip_source_t* src = zip_source_buffer(z, parts[i].data(), parts[i].size(), 0);
    if (src == nullptr || zip_file_add(z, kNames[i], src, 0) < 0) {
      zip_source_free(src);
      zip_discard(z);
      return false;
    }
  }
  return zip_close(z) == 0;
}

// Every sheet's rows as "<number>:<cell>|<cell>..." lines, a failed row with
// its error, a broken sheet with "error: ...".
std::string render(const std::string& path, xlsx::Parsers parsers) {
  auto book = xlsx::Workbook::Open(path, parsers);
  if (!book) return "open: " + book.error().Text();
  std::string out;
  for (size_t i = 0; i < book->SheetNames().size(); ++i) {
    out += "sheet " + book->SheetNames()[i] + "\n";
    auto rows = book->OpenRows(i);
    if (!rows) {
      out += "rows: " + rows.error().Text() + "\n";
      continue;
    }
    while (rows->Next()) {
      out += std::to_string(rows->Number()) + ":";
      auto cells = rows->Cells();
      if (!cells) {
        out += " " + cells.error().Text() + "\n";
        continue;
      }
      for (size_t c = 0; c < cells->size(); ++c) out += (c ? "|" : "") + (*cells)[c];
      out += "\n";
    }
    if (rows->Err()) out += "error: " + rows->Err()->Text() + "\n";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string& path = scratchFile();
  bool written = input.substr(0, 2) == "PK" ? writeRaw(path, input) : writeParts(path, input);
  if (!written) {
    std::remove(path.c_str());
    return 0;
  }
  const std::string fast = render(path, xlsx::Parsers::kFast);
  const std::string strict = render(path, xlsx::Parsers::kExpatOnly);
  if (fast != strict) {
    std::fprintf(stderr, "the fast paths read:\n%s\nexpat alone reads:\n%s\n", fast.c_str(),
                 strict.c_str());
    std::abort();
  }
  (void)knowledge::readPetKnowledge(path);
  std::remove(path.c_str());
  return 0;
}
