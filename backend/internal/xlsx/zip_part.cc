#include "internal/xlsx/zip_part.h"

#include <utility>

#include "internal/text/text.h"

namespace xlsx {

zip_int64_t locate(zip_t* z, const std::string& name) {
  zip_int64_t index = zip_name_locate(z, name.c_str(), 0);
  if (index < 0) index = zip_name_locate(z, name.c_str(), ZIP_FL_NOCASE);
  return index;
}

errors::Result<partReader> partReader::Open(zip_t* z, const std::string& name, zip_uint64_t limit) {
  zip_int64_t index = locate(z, name);
  if (index < 0) return errors::Error::New(name + ": part is missing");
  zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(index), 0);
  if (f == nullptr) {
    return errors::Error::New(name + ": " + text::LowerFirst(zip_strerror(z)));
  }
  return partReader(name, zipFileHandle(f), limit);
}

errors::Result<size_t> partReader::Read(char* buf, size_t size) {
  zip_int64_t n = zip_fread(file_.get(), buf, size);
  if (n < 0)
    return errors::Error::New(name_ + ": " + text::LowerFirst(zip_file_strerror(file_.get())));
  total_ += static_cast<zip_uint64_t>(n);
  if (total_ > limit_) {
    return errors::Error::New(name_ + ": part is larger than " + std::to_string(limit_ >> 20) +
                              " MiB");
  }
  return static_cast<size_t>(n);
}

}  // namespace xlsx
