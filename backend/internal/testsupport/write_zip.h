#pragma once

// Writes an archive from hand-written parts, as a workbook producer other
// than ours would. Tests that include this link libzip.

#include <gtest/gtest.h>
#include <zip.h>

#include <string>
#include <utility>
#include <vector>

namespace testsupport {

using ZipParts = std::vector<std::pair<std::string, std::string>>;

// Fails the calling test (non-fatally for the caller: check
// HasFatalFailure) when the archive cannot be written. Parts are deflated,
// or stored as they are.
inline void WriteZip(const std::string& path, const ZipParts& parts, bool stored = false) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(nullptr, z) << "zip_open " << path << ": " << err;
  for (const auto& [name, content] : parts) {
    zip_source_t* src = zip_source_buffer(z, content.data(), content.size(), 0);
    ASSERT_NE(nullptr, src);
    const zip_int64_t index = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(index, 0) << name;
    if (stored) {
      ASSERT_EQ(0, zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0));
    }
  }
  ASSERT_EQ(0, zip_close(z)) << path;
}

// The parts of a workbook of one sheet whose rows are given as XML (the
// children of sheetData) and whose shared strings are the texts given.
inline ZipParts SheetWorkbook(const std::string& rows, const std::vector<std::string>& strings) {
  std::string sst = "<sst>";
  for (const std::string& s : strings) sst += "<si><t>" + s + "</t></si>";
  sst += "</sst>";
  return {
      {"xl/workbook.xml",
       R"(<workbook xmlns:r="r"><sheets><sheet name="S1" r:id="rId1"/></sheets></workbook>)"},
      {"xl/_rels/workbook.xml.rels",
       R"(<Relationships><Relationship Id="rId1" Type="t/worksheet" Target="worksheets/sheet1.xml"/>)"
       R"(<Relationship Id="rId2" Type="t/sharedStrings" Target="sharedStrings.xml"/></Relationships>)"},
      {"xl/sharedStrings.xml", sst},
      {"xl/worksheets/sheet1.xml", "<worksheet><sheetData>" + rows + "</sheetData></worksheet>"},
  };
}

// A workbook of a few tens of kilobytes whose one row of cells all name one
// long shared string: text, named by each of cells cells.
inline void WriteRepeatedStringWorkbook(const std::string& path, const std::string& text,
                                        size_t cells) {
  std::string row = "<row r=\"1\">";
  for (size_t i = 0; i < cells; ++i) row += "<c t=\"s\"><v>0</v></c>";
  row += "</row>";
  WriteZip(path, SheetWorkbook(row, {text}));
}

}  // namespace testsupport
