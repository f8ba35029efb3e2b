/*
 * Handles UTF-8 text, slash-separated paths and size-limited file reading. Trimming, escaping and
 * lower-casing step through their input with DecodeRune, which reports a malformed byte as
 * kInvalid with width 1, so they advance on bad input too. IsValidUTF8 skips runs of ASCII in
 * blocks and decodes only where it must. Both file functions go through openRegular, which refuses
 * anything but a regular file within the limit; they differ in how they report errors and in
 * whether they hand back the descriptor or the content.
 */
#include "internal/text/text.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace text {

// Decodes the first code point of s, which must not be empty. The lead byte fixes how many
// continuation bytes follow, and each of those adds six bits. E4 BD A0 gives 4, then 0x13D, then
// 0x4F60, with width 3. Failures have width 1, so a caller resumes at the very next byte.
Rune DecodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  int need;
  char32_t value;
  char32_t min;
  // C0 and C1 are left out because they could only start an overlong form of an ASCII character.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, value = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, value = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, value = b0 & 0x07, min = 0x10000;
  } else {
    return {kInvalid, 1};
  }
  if (s.size() < static_cast<size_t>(need) + 1) return {kInvalid, 1};
  for (int i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {kInvalid, 1};
    value = (value << 6) | (b & 0x3F);
  }
  // Rejects overlong forms, surrogates and values past the end of Unicode. E0 80 80, for example,
  // has the right shape but decodes to 0, below the minimum of 0x800 for three bytes.
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return {kInvalid, 1};
  }
  return {value, need + 1};
}

// The inverse of DecodeRune: U+3000 becomes E3 80 80. The value is not checked, so surrogates and
// values above 0x10FFFF must be kept out by the caller.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// The first bad byte of a word is its lowest set byte only where the first
// byte in memory is the least significant one.
static_assert(std::endian::native == std::endian::little,
              "IsValidUTF8 reads words as little-endian");

bool IsValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
#if defined(__SSE2__)
    if (s.size() - i >= 16) {
      // Sixteen ASCII bytes at a time.
      const auto mask = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i))));
      if (mask == 0) {
        i += 16;
        continue;
      }
      // The mask has one bit per byte, so its trailing zeros count the ASCII bytes before the
      // first non-ASCII one.
      i += static_cast<size_t>(std::countr_zero(mask));
    }
#endif
    if (s.size() - i >= 8) {
      // Eight at a time: many texts are short keys and codes.
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      // Keeps the top bit of each byte, which is set only outside ASCII. If the third byte is the
      // first such one, the lowest set bit is 23, and 23 / 8 skips two bytes.
      const uint64_t high = w & 0x8080808080808080;
      if (high == 0) {
        i += 8;
        continue;
      }
      i += static_cast<size_t>(std::countr_zero(high) / 8);
    }
    const std::string_view rest = s.substr(i);
    // Reached with an ASCII byte only when fewer than eight bytes are left, since the block steps
    // stop at a non-ASCII one.
    if (static_cast<unsigned char>(rest[0]) < 0x80) {
      ++i;
    } else if (StartsWithPlainThreeByte(rest)) {
      i += 3;
    } else {
      // Past ASCII an invalid sequence decodes with width 1.
      const Rune r = DecodeRune(rest);
      if (r.width == 1) return false;
      i += static_cast<size_t>(r.width);
    }
  }
  return true;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Returns a view into the caller's bytes, so it lives no longer than they do. A malformed byte at
// either end stops the trimming there.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    if (!IsSpace(r.value) || (r.value == kInvalid)) break;
    s.remove_prefix(static_cast<size_t>(r.width));
  }
  while (!s.empty()) {
    // Step back to the start of the last code point.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    Rune r = DecodeRune(s.substr(start));
    // The decoded code point must end exactly at the end of s. With a trailing E3 80 80, start
    // moves back two bytes and width 3 fits; a stray continuation byte after a complete character
    // does not fit and is kept.
    if (start + static_cast<size_t>(r.width) != s.size() || !IsSpace(r.value)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

bool IsPrint(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r < 0xA0)) return false;  // C0, DEL, C1
  if (r == 0xAD) return false;                            // soft hyphen
  if (r >= 0xD800 && r <= 0xDFFF) return false;           // surrogates
  if (r > 0x10FFFF) return false;
  // Of the spaces only U+0020 counts as printable, so a no-break or ideographic space shows up as
  // an escape.
  if (r != ' ' && IsSpace(r)) return false;
  if ((r >= 0x200B && r <= 0x200F) || (r >= 0x202A && r <= 0x202E) ||
      (r >= 0x2060 && r <= 0x206F) || r == 0xFEFF || r == 0x061C || r == 0x180E ||
      (r >= 0xFFF9 && r <= 0xFFFB)) {
    return false;  // format characters
  }
  // Noncharacters: the FDD0 block and the last two code points of each plane, as in 0x1FFFF &
  // 0xFFFE == 0xFFFE.
  if ((r >= 0xFDD0 && r <= 0xFDEF) || (r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xF0000) return false;                // private use planes
  return true;
}

namespace {

// Writes exactly the given number of lower-case digits, highest first and padded with zeros: 0xB
// with 4 digits gives 000b.
void appendHex(std::string& out, char32_t v, int digits) {
  static constexpr std::array<char, 16> kHex = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out += kHex[(v >> shift) & 0xF];
  }
}

// Appends s with its non-printable characters escaped, and with double
// quotes and backslashes too when quoted.
enum class quoteMarks { escaped, asTheyAre };
void appendEscaped(std::string& out, std::string_view s, quoteMarks marks) {
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    // The width is tested as well, so that a well-formed sequence that decodes to the value of
    // kInvalid is not taken for a broken byte. A broken byte is shown by its own value, as in
    // \xff.
    if (r.value == kInvalid && r.width == 1) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else if (marks == quoteMarks::escaped && (r.value == '"' || r.value == '\\')) {
      out += '\\';
      out += static_cast<char>(r.value);
    } else if (IsPrint(r.value)) {
      out.append(s.substr(0, static_cast<size_t>(r.width)));
    } else {
      switch (r.value) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r.value < 0x80) {
            out += "\\x";
            appendHex(out, r.value, 2);
          } else if (r.value < 0x10000) {
            out += "\\u";
            appendHex(out, r.value, 4);
          } else {
            out += "\\U";
            appendHex(out, r.value, 8);
          }
      }
    }
    s.remove_prefix(static_cast<size_t>(r.width));
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  appendEscaped(out, s, quoteMarks::escaped);
  out += '"';
  return out;
}

std::string EscapeNonPrintable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendEscaped(out, s, quoteMarks::asTheyAre);
  return out;
}

// Maps one code point to one code point, so the byte length may change but no character expands
// into several. A malformed byte is not copied through: it enters the mapping as kInvalid.
std::string ToLower(std::string_view s) {
  // The C.UTF-8 character classes carry the Unicode case mappings; should
  // that locale be missing, only ASCII letters change.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const Rune r = DecodeRune(s);
    s.remove_prefix(static_cast<size_t>(r.width));
    char32_t c = r.value;
    if (utf8 != locale_t{}) {
      c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8));
    } else if (c >= U'A' && c <= U'Z') {
      c += U'a' - U'A';
    }
    AppendRune(out, c);
  }
  return out;
}

// Changes an ASCII capital only; a first character outside ASCII stays as it is.
std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Works on the text alone and never looks at the file system, so symbolic links are not resolved.
// For "a/./b//../c" the dot and the empty part are skipped and ".." removes b, giving "a/c".
// "/../x" gives "/x", as nothing lies above the root, while "../../a" is kept whole.
std::string CleanPath(std::string_view path) {
  const bool rooted = path.starts_with('/');
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path may climb above its start
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  // Nothing left of a relative path, as with "" or "a/..", means the current directory.
  return out.empty() ? "." : out;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// The error of a file that opened but is not to be read, marked so that
// ReadFile reports it under "read".
errors::Error tooLarge(uint64_t maxBytes, uint64_t size) {
  return errors::Error::New("larger than the limit of " + std::to_string(maxBytes) + " bytes (" +
                            std::to_string(size) + " bytes)");
}

const char* kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return nullptr;  // the system's own "is a directory"
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "something else";
}

// Exactly one of file, openError and readError is set when openRegular returns. The two errors are
// kept apart so that ReadFile can name the step that failed.
struct Opened {
  std::optional<File> file;
  uint64_t size = 0;
  std::optional<errors::Error> openError;  // the open itself failed
  std::optional<errors::Error> readError;  // opened, but not to be read
};

Opened openRegular(const std::string& path, uint64_t maxBytes) {
  Opened out;
  // O_NONBLOCK: opening a named pipe would otherwise wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    out.openError = errors::FromErrno(errno);
    return out;
  }
  // Owns the descriptor from here on, so the early returns below close it.
  File file(fd);
  struct stat info {};
  // Asks about the open descriptor rather than the path, so the answer holds for the file that
  // will be read even if the path is replaced meanwhile.
  if (::fstat(fd, &info) != 0) {
    out.readError = errors::FromErrno(errno);
    return out;
  }
  if (!S_ISREG(info.st_mode)) {
    const char* kind = kindOf(info.st_mode);
    out.readError = kind == nullptr
                        ? errors::FromErrno(EISDIR)
                        : errors::Error::New(std::string("not a regular file but ") + kind);
    return out;
  }
  const auto size = static_cast<uint64_t>(info.st_size);
  if (size > maxBytes) {
    out.readError = tooLarge(maxBytes, size);
    return out;
  }
  // Reads of a regular file never wait; blocking mode is what readers of
  // the descriptor expect.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  out.size = size;
  out.file.emplace(std::move(file));
  return out;
}

}  // namespace

// Returns the errors without the path or the step; a caller that wants them in the message has to
// add them.
errors::Result<File> OpenRegularFile(const std::string& path, uint64_t maxBytes) {
  Opened o = openRegular(path, maxBytes);
  if (o.openError) return *o.openError;
  if (o.readError) return *o.readError;
  return std::move(*o.file);
}

errors::Result<std::string> ReadFile(const std::string& path, uint64_t maxBytes) {
  Opened o = openRegular(path, maxBytes);
  if (o.openError) return errors::Wrap(*o.openError, "open " + path);
  if (o.readError) return errors::Wrap(*o.readError, "read " + path);
  const int fd = o.file->fd();
  std::string content;
  // The size only saves reallocations. Reading goes on to the end of the file, whatever size was
  // reported.
  content.reserve(o.size);
  std::array<char, 1 << 16> buffer;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply tried again.
      if (errno == EINTR) continue;
      return errors::Wrap(errors::FromErrno(errno), "read " + path);
    }
    if (n == 0) break;
    content.append(buffer.data(), static_cast<size_t>(n));
    // A file that grows while it is read is held to the same limit.
    if (content.size() > maxBytes)
      return errors::Wrap(tooLarge(maxBytes, content.size()), "read " + path);
  }
  return content;
}

}  // namespace text
