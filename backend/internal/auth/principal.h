#pragma once

// The acting user of an audited change.

#include <cstdint>
#include <string>
#include <vector>

namespace auth {

// Principal is who acts: the user, the tenant the user acts in, and what the
// user may do there. The seed command fills only the two ids.
struct Principal {
  uint64_t UserID = 0;
  uint64_t TenantID = 0;
  std::string RoleCode;
  std::vector<std::string> Permissions;
  std::string Username;
  std::string DisplayName;
};

}  // namespace auth
