#pragma once

// The structured logger of the back end's processes. Every entry has a level,
// a message and typed fields; every line carries the fields "service" and
// "env". Production ("prod" or "production" in any letter case) writes JSON
// lines from level info, sampled per level and message; every other
// environment writes coloured, tab-separated console lines from level debug
// (without the colour codes when NO_COLOR is set to a non-empty text).
//
// Lines name the caller as the last directory, the file and the line
// ("database/database.cc:120"); entries from error up in production, and
// from warn up in development, carry the call stack, one frame per line.
//
// A Logger is a cheap handle: copies and named children share one output.
// It is safe to use from several threads.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/errors/result.h"

namespace logger {

enum class Level { kDebug, kInfo, kWarn, kError, kDPanic, kPanic, kFatal };

// A typed field of an entry. Build one with the functions below.
class Field {
 public:
  enum class Type { kString, kInt64, kDuration, kError };

  Type type() const { return type_; }
  const std::string& key() const { return key_; }
  const std::string& text() const { return text_; }  // kString, kError
  int64_t integer() const { return integer_; }       // kInt64, kDuration (ns)

  friend Field String(std::string key, std::string value);
  friend Field Int64(std::string key, int64_t value);
  friend Field Duration(std::string key, std::chrono::nanoseconds value);
  friend Field NamedError(std::string key, const errors::Error& error);

 private:
  Field(Type type, std::string key, std::string text, int64_t integer)
      : type_(type), key_(std::move(key)), text_(std::move(text)), integer_(integer) {}
  Type type_;
  std::string key_;
  std::string text_;
  int64_t integer_ = 0;
};

Field String(std::string key, std::string value);
Field Int64(std::string key, int64_t value);
// Written as seconds with a fraction in production, as duration text
// ("1.5ms", "2s") in development.
Field Duration(std::string key, std::chrono::nanoseconds value);
// The error's whole chain as text, under the given key.
Field NamedError(std::string key, const errors::Error& error);
// The error's whole chain as text, under the key "error".
inline Field Error(const errors::Error& error) { return NamedError("error", error); }

// Where entries go. The default writes to standard output and reports its
// own failures on standard error. The logger calls a sink under its own
// lock, one whole line (or report) per Write.
class Sink {
 public:
  virtual ~Sink() = default;
  // Writes all of bytes, or returns the error that stopped it.
  virtual errors::Result<> Write(std::string_view bytes) = 0;
  // Pushes written bytes to the device; terminals and pipes may refuse.
  virtual errors::Result<> Sync() = 0;
};

// Construction options; tests replace the outputs, the clock and the exit.
// An empty member takes its default.
struct Options {
  std::shared_ptr<Sink> out;       // entries; default standard output
  std::shared_ptr<Sink> errorOut;  // the logger's own failures; default standard error
  std::function<std::chrono::system_clock::time_point()> clock;  // default system clock
  // Called by Fatal with 1 after flushing; default std::exit. It must not
  // return (a test's replacement throws); if it does, the process aborts.
  std::function<void(int)> exit;
};

class Core;

class Logger {
 public:
  using Fields = std::vector<Field>;

  void Debug(std::string_view msg, Fields fields = {},
             std::source_location caller = std::source_location::current()) const {
    Log(Level::kDebug, msg, std::move(fields), caller);
  }
  void Info(std::string_view msg, Fields fields = {},
            std::source_location caller = std::source_location::current()) const {
    Log(Level::kInfo, msg, std::move(fields), caller);
  }
  void Warn(std::string_view msg, Fields fields = {},
            std::source_location caller = std::source_location::current()) const {
    Log(Level::kWarn, msg, std::move(fields), caller);
  }
  void Error(std::string_view msg, Fields fields = {},
             std::source_location caller = std::source_location::current()) const {
    Log(Level::kError, msg, std::move(fields), caller);
  }
  // Writes the entry, flushes, and ends the process with status 1.
  [[noreturn]] void Fatal(std::string_view msg, Fields fields = {},
                          std::source_location caller = std::source_location::current()) const;

  // Writes one entry at the given level; caller is the code that logged (a
  // data layer passes its own caller's location). Entries below the preset's
  // minimum level are dropped, and in production entries beyond the sampling
  // limit too. A failed write is reported on the error output and otherwise
  // ignored. Log never ends the process, not even at kFatal; Fatal does.
  void Log(Level level, std::string_view msg, Fields fields, std::source_location caller) const;
  // True if an entry at this level would be written (before sampling).
  bool Enabled(Level level) const;

  // A child whose entries carry the name (children of children join their
  // names with ".").
  Logger Named(std::string_view name) const;
  // A child whose entries carry these fields after the logger's own.
  Logger With(Fields fields) const;
  // A child whose entries never carry the call stack: for a failure the
  // operator is expected to meet, whose line says all there is to say.
  Logger WithoutStack() const;

  // Pushes buffered output to the device.
  errors::Result<> Flush() const;

 private:
  friend errors::Result<Logger> NewWithOptions(std::string_view, std::string_view, Options);
  explicit Logger(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
  std::string name_;
  Fields fields_;
  bool stack_ = true;
};

// New builds the logger for the environment (production for "prod" or
// "production" in any letter case, without trimming; development otherwise)
// with the fields "service" and "env" attached to every entry.
errors::Result<Logger> New(std::string_view environment, std::string_view service);
// The error result is part of the contract; the standard outputs are used
// as they are, so building does not fail today.
errors::Result<Logger> NewWithOptions(std::string_view environment, std::string_view service,
                                      Options options);

// True for "prod" and "production" in any letter case, compared without
// trimming: the environments that get the production format.
bool IsProduction(std::string_view environment);

}  // namespace logger
