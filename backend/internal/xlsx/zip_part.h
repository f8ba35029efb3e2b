#pragma once

// Access to the parts of the workbook archive: a part is read in chunks
// and refused beyond a size limit, so that a crafted archive cannot exhaust
// memory or time.

#include <zip.h>

#include <cstddef>
#include <memory>
#include <string>

#include "internal/errors/result.h"

namespace xlsx {

// Decompressed size limits: a workbook part beyond them is refused rather
// than read. A sheet of 100,000 rows is about 15 MiB of XML.
constexpr zip_uint64_t kMaxPartSize = zip_uint64_t{256} << 20;
constexpr zip_uint64_t kMaxSheetSize = zip_uint64_t{1} << 30;

struct zipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct zipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using zipHandle = std::unique_ptr<zip_t, zipCloser>;
using zipFileHandle = std::unique_ptr<zip_file_t, zipFileCloser>;

// The index of the part with the given name, matched exactly or else
// without regard to case; negative when there is none.
zip_int64_t locate(zip_t* z, const std::string& name);

// A part of the archive read in chunks, refusing to go beyond a size limit.
class partReader {
 public:
  // Errors: "<name>: part is missing", or the archive's complaint.
  static errors::Result<partReader> Open(zip_t* z, const std::string& name, zip_uint64_t limit);

  const std::string& Name() const { return name_; }

  // Reads up to size bytes; 0 at the end of the part. Errors name the part:
  // "xl/worksheets/sheet1.xml: part is larger than 1024 MiB".
  errors::Result<size_t> Read(char* buf, size_t size);

 private:
  partReader(std::string name, zipFileHandle file, zip_uint64_t limit)
      : name_(std::move(name)), file_(std::move(file)), limit_(limit) {}

  std::string name_;
  zipFileHandle file_;
  zip_uint64_t limit_;
  zip_uint64_t total_ = 0;
};

}  // namespace xlsx
