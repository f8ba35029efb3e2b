#include "internal/knowledge/suggest.h"

#include <algorithm>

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

size_t distance(const std::u32string& a, const std::u32string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

size_t EditDistance(std::string_view a, std::string_view b) { return distance(runes(a), runes(b)); }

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
    if (lengthGap > reach) continue;  // cannot be close: skip the full distance
    const size_t d = distance(want, have);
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
