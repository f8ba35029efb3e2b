#pragma once

// Suggestions for names that resolve to nothing: the known name the staff
// most likely meant, by edit distance over characters (code points).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace knowledge {

// The number of single-character insertions, deletions and substitutions
// that turn a into b, counting characters (code points), not bytes, when it
// is at most limit; limit + 1 when it is greater (found without computing
// it whole).
size_t EditDistance(std::string_view a, std::string_view b, size_t limit = SIZE_MAX);

// The index in candidates of the name most likely meant by name, or nullopt
// when none is close enough. One edit is always close enough; two only when
// name has five characters or more; more never. Among the close ones, a
// candidate of the same length that differs in one character comes first,
// then other single edits, then double ones; ties go to the earlier
// candidate (callers list them in file order). A candidate equal to name is
// never suggested.
std::optional<size_t> Suggest(std::string_view name, const std::vector<std::string>& candidates);

}  // namespace knowledge
