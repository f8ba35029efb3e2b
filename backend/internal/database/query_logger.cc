/*
 * Filters the data layer's messages by level_ and passes the ones that qualify to log_. Trace
 * handles finished statements and builds their text itself, while the other methods forward a
 * message that is ready. The caller's source location travels through unchanged.
 */
#include "internal/database/query_logger.h"

namespace database {

void queryLogger::Trace(std::chrono::steady_clock::time_point begin, const Describe& describe,
                        const errors::Error* err, std::source_location caller) const {
  if (level_ == LogLevel::kSilent) return;
  // A not-found error counts as success: at kInfo it becomes a plain "query" entry without the
  // error, and at kWarn or kError it is dropped.
  bool failed = err != nullptr && !err->IsNotFound();
  if (failed ? level_ < LogLevel::kError : level_ != LogLevel::kInfo) return;
  // Measured before describe() runs, so building the display text doesn't inflate the duration.
  auto elapsed = std::chrono::steady_clock::now() - begin;
  auto [sql, rows] = describe();
  logger::Logger::Fields fields{
      logger::Duration("duration", std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)),
      logger::Int64("rows", rows),
      logger::String("sql", std::move(sql)),
  };
  if (failed) {
    // Dereferencing is sound because failed implies a non-null err.
    fields.push_back(logger::Error(*err));
    log_.Log(logger::Level::kError, "query failed", std::move(fields), caller);
    return;
  }
  log_.Log(logger::Level::kDebug, "query", std::move(fields), caller);
}

void queryLogger::Info(std::string_view message, std::source_location caller) const {
  if (level_ == LogLevel::kInfo) log_.Log(logger::Level::kInfo, message, {}, caller);
}

void queryLogger::Warn(std::string_view message, std::source_location caller) const {
  // Relies on the declaration order of LogLevel; reordering the enumerators would change what
  // passes.
  if (level_ >= LogLevel::kWarn) log_.Log(logger::Level::kWarn, message, {}, caller);
}

void queryLogger::Warn(std::string_view message, logger::Logger::Fields fields,
                       std::source_location caller) const {
  if (level_ >= LogLevel::kWarn) log_.Log(logger::Level::kWarn, message, std::move(fields), caller);
}

void queryLogger::Error(std::string_view message, std::source_location caller) const {
  if (level_ != LogLevel::kSilent) log_.Log(logger::Level::kError, message, {}, caller);
}

void queryLogger::Progress(std::string_view message, logger::Logger::Fields fields,
                           std::source_location caller) const {
  if (level_ != LogLevel::kSilent)
    log_.Log(logger::Level::kInfo, message, std::move(fields), caller);
}

}  // namespace database
