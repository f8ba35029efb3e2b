#pragma once

// Pieces of the package builder that its tests reach directly.

#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/knowledge/package_builder.h"
#include "internal/scriptkit/input.h"

namespace knowledge {

// One dimension's values: its names in order, each with its value key. The
// keys are made when the dimension is, so they can be looked up before or
// after the dimension's record is listed in the package.
class dimension {
 public:
  // Makes one key with dimKey as prefix for each name, in name order (byte
  // order of the UTF-8 text, that is code point order).
  dimension(std::string dimKey, const std::set<std::string>& names, scriptKeyGenerator& keys);

  const std::vector<std::string>& names() const { return names_; }

  // The value key of name, or nullptr when name has no value here.
  const std::string* keyOf(const std::string& name) const;
  // The value key of the i-th name; i must be below names().size().
  const std::string& keyAt(size_t i) const;

  // The dimension's record with one value per name.
  scriptkit::DimensionInput input(std::string name, int64_t sortOrder) const;

 private:
  std::string dimKey_;
  std::vector<std::string> names_;
  std::vector<std::string> valueKeys_;  // parallel to names_
  std::unordered_map<std::string, size_t> positions_;
};

}  // namespace knowledge
