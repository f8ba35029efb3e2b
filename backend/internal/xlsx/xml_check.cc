#include "internal/xlsx/xml_check.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "internal/text/text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace xlsx {

bool isXMLChar(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

namespace {

// Whether s[at] ('&') starts a reference expat accepts: a predefined entity
// or the number of a character XML allows. Sets end past the ';'.
bool validReference(std::string_view s, size_t at, size_t& end) {
  size_t semi = s.find(';', at + 1);
  if (semi == std::string_view::npos || semi - at > 12) return false;
  std::string_view ref = s.substr(at + 1, semi - at - 1);
  end = semi + 1;
  if (ref == "amp" || ref == "lt" || ref == "gt" || ref == "quot" || ref == "apos") return true;
  if (ref.size() < 2 || ref[0] != '#') return false;
  bool hex = ref[1] == 'x';
  std::string_view digits = ref.substr(hex ? 2 : 1);
  if (digits.empty()) return false;
  char32_t c = 0;
  for (char d : digits) {
    int v = d >= '0' && d <= '9'          ? d - '0'
            : hex && d >= 'a' && d <= 'f' ? d - 'a' + 10
            : hex && d >= 'A' && d <= 'F' ? d - 'A' + 10
                                          : -1;
    if (v < 0) return false;
    c = c * (hex ? 16 : 10) + static_cast<char32_t>(v);
    if (c > 0x10FFFF) return false;
  }
  return isXMLChar(c);
}

}  // namespace

bool isPlainXML(std::string_view s, size_t* lines) {
  size_t breaks = 0;
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHighs = 0x8080808080808080;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  size_t i = 0;
  while (i < n) {
#if defined(__SSE2__)
    if (n - i >= 16) {
      // Sixteen at a time: compared as signed bytes, the ones of 0x80 and
      // more are below 0x20 like the control characters. Skip to the first
      // byte that is either, or '&'.
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      const __m128i special = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
                                           _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
      const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special));
      if (mask == 0) {
        i += 16;
        continue;
      }
      i += static_cast<size_t>(std::countr_zero(mask));
    }
#endif
    if (n - i >= 8) {
      // Eight ASCII bytes, none a control character or '&': skip them.
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      uint64_t amp = w ^ (kOnes * '&');
      uint64_t special = (w & kHighs) | ((w - kOnes * 0x20) & ~w) | ((amp - kOnes) & ~amp);
      if ((special & kHighs) == 0) {
        i += 8;
        continue;
      }
    }
    unsigned char c = p[i];
    if (c < 0x80) {
      if (!isXMLChar(c)) return false;
      if (c == '\n' || (c == '\r' && (i + 1 == n || p[i + 1] != '\n'))) ++breaks;
      if (c == '&') {
        size_t end = 0;
        if (!validReference(s, i, end)) return false;
        i = end;
        continue;
      }
      ++i;
      continue;
    }
    // Most text past ASCII is Chinese: three bytes led by 0xE1..0xEC or
    // 0xEE always encode a character XML allows (U+1000..U+CFFF,
    // U+E000..U+EFFF) when two continuation bytes follow. The leads with
    // exceptions (overlong forms, surrogates, U+FFFE) take the full decode.
    if (text::StartsWithPlainThreeByte(s.substr(i))) {
      i += 3;
      continue;
    }
    // Past ASCII a byte of 0x80 or more starts a sequence of two to four;
    // an invalid one decodes with width 1.
    const text::Rune r = text::DecodeRune(s.substr(i));
    if (r.width == 1 || !isXMLChar(r.value)) return false;
    i += static_cast<size_t>(r.width);
  }
  if (lines != nullptr) *lines += breaks;
  return true;
}

}  // namespace xlsx
