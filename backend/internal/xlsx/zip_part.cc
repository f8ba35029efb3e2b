/*
 * Reads one zip entry in chunks of decompressed bytes and counts them against a limit. Open picks
 * one of two paths: an unencrypted deflated entry with a complete directory record is fetched raw
 * from libzip and inflated here, while other entries come already decoded from libzip. Read serves
 * both, and on the first path keeps a running size and CRC to compare with the directory once the
 * stream ends. Finish drives Read to that end, so a caller that stops early learns of damage
 * further on by calling it.
 */
#include "internal/xlsx/zip_part.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "internal/text/text.h"

namespace xlsx {

zip_int64_t locate(zip_t* z, const std::string& name) {
  zip_int64_t index = zip_name_locate(z, name.c_str(), 0);
  // The exact name is tried first, so it wins when two entries differ just in case.
  if (index < 0) index = zip_name_locate(z, name.c_str(), ZIP_FL_NOCASE);
  return index;
}

// The decompression of one deflated part, fed with its raw bytes. The
// checksum is libdeflate's: several times faster than zlib's, which the
// archive library would use.
struct inflater {
  explicit inflater(const zip_stat_t& st) : expected(st) {}
  ~inflater() {
    if (started) inflateEnd(&stream);
  }
  // zlib's internal state points back at its z_stream, so the struct must stay at one address;
  // partReader moves the pointer to it instead.
  inflater(const inflater&) = delete;
  inflater& operator=(const inflater&) = delete;

  static constexpr size_t kInput = 64 << 10;

  zip_stat_t expected;  // size and crc from the archive's directory
  z_stream stream{};
  bool started = false;
  bool inputEnded = false;
  bool ended = false;  // the part's end was reached and checked
  uint32_t crc = 0;
  zip_uint64_t produced = 0;
  std::unique_ptr<unsigned char[]> input = std::make_unique<unsigned char[]>(kInput);
};

errors::Result<partReader> partReader::Open(zip_t* z, const std::string& name, zip_uint64_t limit) {
  zip_int64_t index = locate(z, name);
  if (index < 0) return errors::Error::New(name + ": part is missing");
  const auto at = static_cast<zip_uint64_t>(index);
  zip_stat_t st;
  zip_stat_init(&st);
  std::unique_ptr<inflater> inflating;
  constexpr zip_uint64_t kKnown =
      ZIP_STAT_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
  // Size and CRC must both be known, because Read compares them at the end.
  if (zip_stat_index(z, at, 0, &st) == 0 && (st.valid & kKnown) == kKnown &&
      st.encryption_method == ZIP_EM_NONE && st.comp_method == ZIP_CM_DEFLATE) {
    inflating = std::make_unique<inflater>(st);
  }
  zip_file_t* f = zip_fopen_index(z, at, inflating ? ZIP_FL_COMPRESSED : 0);
  if (f == nullptr) {
    return errors::Error::New(name + ": " + text::LowerFirst(zip_strerror(z)));
  }
  if (inflating) {
    // Negative window bits select raw deflate, which has no zlib header or checksum. No handle
    // owns f yet, so the failure path closes it by hand.
    if (inflateInit2(&inflating->stream, -MAX_WBITS) != Z_OK) {
      zip_fclose(f);
      return errors::Error::New(name + ": out of memory");
    }
    inflating->started = true;
  }
  return partReader(name, zipFileHandle(f), limit, std::move(inflating));
}

partReader::partReader(std::string name, zipFileHandle file, zip_uint64_t limit,
                       std::unique_ptr<inflater> inflate)
    : name_(std::move(name)), file_(std::move(file)), limit_(limit), inflate_(std::move(inflate)) {}
// Defaulted here because destroying the unique_ptr needs the complete inflater type.
partReader::partReader(partReader&&) noexcept = default;
partReader& partReader::operator=(partReader&&) noexcept = default;
partReader::~partReader() = default;

errors::Result<size_t> partReader::counted(size_t n) {
  total_ += n;
  // Exactly limit_ bytes pass; the message shows whole MiB, so 1 << 30 prints as 1024.
  if (total_ > limit_) {
    return errors::Error::New(name_ + ": part is larger than " + std::to_string(limit_ >> 20) +
                              " MiB");
  }
  return n;
}

errors::Result<size_t> partReader::Read(char* buf, size_t size) {
  auto damaged = [&](std::string_view what) {
    return errors::Error::New(name_ + ": " + std::string(what) + ": the archive is damaged");
  };
  auto readFailed = [&] {
    if (zip_error_code_zip(zip_file_get_error(file_.get())) == ZIP_ER_CRC) {
      return damaged("checksum mismatch");
    }
    return errors::Error::New(name_ + ": " + text::LowerFirst(zip_file_strerror(file_.get())));
  };
  if (!inflate_) {
    zip_int64_t n = zip_fread(file_.get(), buf, size);
    if (n < 0) return readFailed();
    return counted(static_cast<size_t>(n));
  }
  inflater& in = *inflate_;
  // With size 0 inflate could never output a byte and the loop could spin.
  if (in.ended || size == 0) return size_t{0};
  size_t n = 0;
  bool atEnd = false;
  z_stream& s = in.stream;
  // One inflate call may consume input without producing output; returning that 0 would look like
  // the end of the part.
  while (n == 0 && !atEnd) {
    if (s.avail_in == 0 && !in.inputEnded) {
      zip_int64_t got = zip_fread(file_.get(), in.input.get(), inflater::kInput);
      if (got < 0) return readFailed();
      in.inputEnded = got == 0;
      s.next_in = in.input.get();
      s.avail_in = static_cast<uInt>(got);
    }
    s.next_out = reinterpret_cast<Bytef*>(buf);
    s.avail_out = static_cast<uInt>(std::min<size_t>(size, UINT32_MAX));
    const int status = inflate(&s, Z_NO_FLUSH);
    n = static_cast<size_t>(reinterpret_cast<char*>(s.next_out) - buf);
    // Z_BUF_ERROR means no progress was possible, which is fatal only once the input has run out.
    if (status == Z_STREAM_END) {
      atEnd = true;
    } else if (status == Z_BUF_ERROR && in.inputEnded) {
      return damaged("compressed data ends early");
    } else if (status != Z_OK && status != Z_BUF_ERROR) {
      return damaged(std::string("compressed data is invalid (") +
                     (s.msg != nullptr ? s.msg : zError(status)) + ")");
    }
  }
  in.crc = libdeflate_crc32(in.crc, buf, n);
  in.produced += n;
  auto took = counted(n);
  if (!took) return took;
  if (atEnd) {
    // A mismatch leaves ended false, so a later Read does not report a good end.
    if (in.produced != in.expected.size) return damaged("size mismatch");
    if (in.crc != in.expected.crc) return damaged("checksum mismatch");
    in.ended = true;
    // What the last call of inflate produced is returned now, the end at
    // the next call.
  }
  return n;
}

errors::Result<> partReader::Finish() {
  char rest[16 << 10];
  for (;;) {
    auto n = Read(rest, sizeof rest);
    if (!n) return n.error();
    if (*n == 0) return {};
  }
}

}  // namespace xlsx
