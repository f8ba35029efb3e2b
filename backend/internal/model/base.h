#pragma once

// Base is the common head of every persisted record: the row id and the
// creation and update times. Its three columns (id, created_at, updated_at)
// are the first three of every table.

#include <cstdint>
#include <optional>

#include "internal/model/value.h"

namespace model {

struct Base {
  // Assigned by the database on insert and copied back into the record.
  uint64_t ID = 0;
  // Filled by the data layer on insert when absent.
  std::optional<Time> CreatedAt;
  // Set by the data layer to the current time on every insert and update.
  std::optional<Time> UpdatedAt;
};

}  // namespace model
