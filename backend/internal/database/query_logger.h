#pragma once

// queryLogger is how the data layer reports what it does: every failed
// statement as one "query failed" entry, and its own warnings and errors.
// Internal to package database; tests reach it through this header.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "internal/errors/error.h"
#include "internal/logger/logger.h"

namespace database {

// The data layer's log levels, in increasing verbosity.
enum class LogLevel { kSilent, kError, kWarn, kInfo };

class queryLogger {
 public:
  queryLogger(logger::Logger log, LogLevel level) : log_(std::move(log)), level_(level) {}

  // What Trace needs to describe a statement: its display text (the SQL
  // with its arguments written in, for reading only) and its row count
  // (-1 where not counted). Only called when an entry is written.
  using Describe = std::function<std::pair<std::string, int64_t>()>;

  // Trace reports one finished statement that started at begin. A failure
  // other than "record not found" is written as "query failed" at level
  // error with "duration", "rows", "sql" and "error" (levels error and
  // more verbose); at level info a success is written as "query" at level
  // debug; nothing else is written.
  void Trace(std::chrono::steady_clock::time_point begin, const Describe& describe,
             const errors::Error* err, std::source_location caller) const;

  // The data layer's own messages, already formatted. Warn writes at level
  // warn when the level is warn or info; Error writes at level error unless
  // silent; Info writes at level info when the level is info.
  void Info(std::string_view message, std::source_location caller) const;
  void Warn(std::string_view message, std::source_location caller) const;
  void Warn(std::string_view message, logger::Logger::Fields fields,
            std::source_location caller) const;
  void Error(std::string_view message, std::source_location caller) const;
  // Progress of a long piece of work the operator waits for (a data step
  // of schema synchronisation): written at level info unless silent.
  void Progress(std::string_view message, logger::Logger::Fields fields,
                std::source_location caller) const;

  // A copy writing at another level.
  queryLogger LogMode(LogLevel level) const { return queryLogger(log_, level); }
  LogLevel level() const { return level_; }

 private:
  logger::Logger log_;
  LogLevel level_;
};

}  // namespace database
