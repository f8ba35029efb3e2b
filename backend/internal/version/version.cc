/*
 * Joins release and commit, leaving out the parentheses when Commit() is empty.
 */
#include "internal/version/version.h"

namespace version {

std::string Text() {
  std::string text(Release());
  if (!Commit().empty()) text += " (" + std::string(Commit()) + ")";
  return text;
}

}  // namespace version
