#pragma once

// The values that cross between records and the database: what a column
// holds when it is bound to a statement or read from a row.

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

namespace model {

// A point in time with millisecond precision. The data layer writes it as
// the process's local wall-clock time and reads it back the same way.
using Time = std::chrono::sys_time<std::chrono::milliseconds>;

// std::monostate is SQL NULL. JSON documents travel as their compact text.
using Value = std::variant<std::monostate, int64_t, uint64_t, bool, std::string, Time>;

}  // namespace model
