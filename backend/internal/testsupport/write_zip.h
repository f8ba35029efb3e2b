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
// HasFatalFailure) when the archive cannot be written.
inline void WriteZip(const std::string& path, const ZipParts& parts) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(nullptr, z) << "zip_open " << path << ": " << err;
  for (const auto& [name, content] : parts) {
    zip_source_t* src = zip_source_buffer(z, content.data(), content.size(), 0);
    ASSERT_NE(nullptr, src);
    ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8), 0) << name;
  }
  ASSERT_EQ(0, zip_close(z)) << path;
}

}  // namespace testsupport
