#pragma once

// Access to the parts of the workbook archive: a part is read in chunks
// and refused beyond a size limit, so that a crafted archive cannot exhaust
// memory or time, and its size and checksum are checked once it has been
// read to its end.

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

struct inflater;

// A part of the archive read in chunks, refusing to go beyond a size limit.
// Deflated parts (nearly every part a spreadsheet program writes) are
// decompressed and checksummed here, faster than the archive library does;
// stored parts and other methods are left to the library.
class partReader {
 public:
  // Errors: "<name>: part is missing", or the archive's complaint.
  static errors::Result<partReader> Open(zip_t* z, const std::string& name, zip_uint64_t limit);

  partReader(partReader&&) noexcept;
  partReader& operator=(partReader&&) noexcept;
  ~partReader();

  const std::string& Name() const { return name_; }

  // Reads up to size bytes; 0 at the end of the part, once its size and
  // checksum have been found right. Errors name the part:
  // "xl/worksheets/sheet1.xml: part is larger than 1024 MiB",
  // "xl/worksheets/sheet1.xml: checksum mismatch: the archive is damaged".
  errors::Result<size_t> Read(char* buf, size_t size);

  // Reads what is left of the part, so that a part whose reader stopped
  // early (nothing after a sheet's cells matters) is checked whole all the
  // same. The errors of Read.
  errors::Result<> Finish();

 private:
  partReader(std::string name, zipFileHandle file, zip_uint64_t limit,
             std::unique_ptr<inflater> inflate);

  // Counts n more bytes read and refuses them beyond the limit.
  errors::Result<size_t> counted(size_t n);

  std::string name_;
  zipFileHandle file_;
  zip_uint64_t limit_;
  zip_uint64_t total_ = 0;
  std::unique_ptr<inflater> inflate_;  // null: the library decompresses and checks
};

}  // namespace xlsx
