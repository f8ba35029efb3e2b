#pragma once

// Parts of package audit that its tests reach.

#include <string_view>

namespace audit {

// True exactly for the (resource, action) pairs that are queued for the
// multi-table service. Both texts are compared byte for byte: no case
// folding, no trimming.
bool isProjected(std::string_view resource, std::string_view action);

}  // namespace audit
