#pragma once

// Small text helpers shared by every package: UTF-8 decoding, Unicode white
// space trimming, lower case, the quoted form used in messages ("%q"),
// lexical path cleaning and reading a whole file.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/errors/result.h"

namespace text {

// One decoded code point and the number of bytes it took. An invalid or
// truncated sequence decodes as kInvalid with width 1.
struct Rune {
  char32_t value;
  int width;
};
inline constexpr char32_t kInvalid = 0xFFFD;

// Decodes the code point that starts at s[0]; s must not be empty.
Rune DecodeRune(std::string_view s);
// Whether s starts with a three-byte character led by 0xE1..0xEC or 0xEE
// (U+1000..U+CFFF and U+E000..U+EFFF, Chinese among them). For these leads
// any two continuation bytes make a valid character, one XML allows too,
// so checks that meet mostly Chinese text pass them without decoding.
inline bool StartsWithPlainThreeByte(std::string_view s) {
  if (s.size() < 3) return false;
  const auto lead = static_cast<unsigned char>(s[0]);
  return ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE) &&
         (static_cast<unsigned char>(s[1]) & 0xC0) == 0x80 &&
         (static_cast<unsigned char>(s[2]) & 0xC0) == 0x80;
}
// Appends the UTF-8 encoding of r.
void AppendRune(std::string& out, char32_t r);
// True if s is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF. Runs of ASCII and of common three-byte
// characters take a short path.
bool IsValidUTF8(std::string_view s);

// Unicode white space: tab, line feed, vertical tab, form feed, carriage
// return, space, U+0085, U+00A0 and the space separators (U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool IsSpace(char32_t r);
// s without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

// True for code points that print as themselves: letters, marks, numbers,
// punctuation, symbols and the ASCII space. Control, format and separator
// characters other than the ASCII space are not printable.
bool IsPrint(char32_t r);

// s in double quotes: printable characters (Chinese included) stay as they
// are; double quotes and backslashes get a backslash; \a \b \f \n \r \t \v
// are written so; other non-printable characters become \xNN (invalid
// bytes and code points below 0x80), \uNNNN or \UNNNNNNNN.
std::string Quote(std::string_view s);
// s with its non-printable characters written as Quote writes them, double
// quotes and backslashes as they are: a text from a file shown on a
// terminal, which an escape sequence in it could otherwise retitle or clear.
std::string EscapeNonPrintable(std::string_view s);

// s with every letter in lower case, non-ASCII letters included ("ÉTÉ" and
// "ＰＲＯＤ" read as "été" and "ｐｒｏｄ"). Bytes that are not UTF-8 become
// U+FFFD.
std::string ToLower(std::string_view s);
// s with its first byte in lower case when that is an ASCII capital: the
// form of a library's sentence ("Not a zip archive") inside an error chain.
std::string LowerFirst(std::string s);

// The lexically shortest path equal to path, by rules alone (no file system
// access): repeated and trailing separators go, "." elements go, ".." takes
// away the element before it; a relative path keeps the ".." that climb
// above its start, a rooted one drops them ("/.." is "/"). The empty path
// is ".". Separators are "/" only.
std::string CleanPath(std::string_view path);

// A descriptor of an open file, closed when the File is destroyed.
class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  File& operator=(File&&) = delete;
  ~File();

  int fd() const { return fd_; }
  // Gives the descriptor up to the caller, who closes it from then on.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// OpenRegularFile opens path for reading. It never blocks: a named pipe
// opens at once (and is then refused). Only a regular file (or a symbolic
// link to one) of at most maxBytes bytes is accepted; errors, without the
// path: the system's message ("no such file or directory", "is a
// directory"), "not a regular file but a named pipe" (a character device,
// a block device, a socket), "larger than the limit of <maxBytes> bytes
// (<size> bytes)".
errors::Result<File> OpenRegularFile(const std::string& path, uint64_t maxBytes);

// The whole content of the regular file at path, at most maxBytes bytes.
// Errors: OpenRegularFile's, wrapped as "open <path>" when the file cannot
// be opened and "read <path>" when it is not a regular file, is too large
// or cannot be read ("read <path>: is a directory").
errors::Result<std::string> ReadFile(const std::string& path, uint64_t maxBytes);

}  // namespace text
