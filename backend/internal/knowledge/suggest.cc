#include "internal/knowledge/suggest.h"

#include <algorithm>
#include <cstdint>

#include "internal/text/text.h"

namespace knowledge {
namespace {

std::u32string runes(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  while (!s.empty()) {
    text::Rune r = text::DecodeRune(s);
    out.push_back(r.value);
    s.remove_prefix(static_cast<size_t>(r.width));
  }
  return out;
}

// The edit distance of a and b when it is at most limit, else limit + 1.
// Only the cells within limit of the diagonal can hold a distance of at
// most limit; the others count as limit + 1, and the work stops at the
// first row with none at most limit.
size_t distance(const std::u32string& a, const std::u32string& b, size_t limit) {
  const size_t n = a.size();
  const size_t m = b.size();
  limit = std::min(limit, std::max(n, m));
  const size_t over = limit + 1;
  if ((n > m ? n - m : m - n) > limit) return over;
  std::vector<size_t> row(m + 1, over);
  for (size_t j = 0; j <= std::min(m, limit); ++j) row[j] = j;
  for (size_t i = 1; i <= n; ++i) {
    const size_t lo = i > limit ? i - limit : 1;
    const size_t hi = std::min(m, i + limit);
    size_t diagonal = row[lo - 1];
    row[lo - 1] = lo == 1 && i <= limit ? i : over;
    size_t best = row[lo - 1];
    for (size_t j = lo; j <= hi; ++j) {
      const size_t above = row[j];
      const size_t d =
          std::min({above + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1), over});
      row[j] = d;
      diagonal = above;
      best = std::min(best, d);
    }
    if (best > limit) return over;
  }
  return row[m];
}

}  // namespace

size_t EditDistance(std::string_view a, std::string_view b, size_t limit) {
  return distance(runes(a), runes(b), limit);
}

std::optional<size_t> Suggest(std::string_view name, const std::vector<std::string>& candidates) {
  const std::u32string want = runes(name);
  const size_t reach = want.size() >= 5 ? 2 : 1;
  // Rank 0: one substitution; 1: one insertion or deletion; 2: two edits.
  std::optional<size_t> best;
  size_t bestRank = 3;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const std::u32string have = runes(candidates[i]);
    const size_t lengthGap =
        have.size() > want.size() ? have.size() - want.size() : want.size() - have.size();
    if (lengthGap > reach) continue;  // cannot be close
    const size_t d = distance(want, have, reach);
    if (d == 0 || d > reach) continue;
    const size_t rank = d == 2 ? 2 : (have.size() == want.size() ? 0 : 1);
    if (rank < bestRank) {
      best = i;
      bestRank = rank;
    }
  }
  return best;
}

}  // namespace knowledge
