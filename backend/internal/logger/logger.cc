#include "internal/logger/logger.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <mutex>
#include <unordered_map>

#include "internal/text/text.h"
#include "internal/wallclock/wallclock.h"

namespace logger {

Field String(std::string key, std::string value) {
  return Field(Field::Type::kString, std::move(key), std::move(value), 0);
}

Field Int64(std::string key, int64_t value) {
  return Field(Field::Type::kInt64, std::move(key), "", value);
}

Field Duration(std::string key, std::chrono::nanoseconds value) {
  return Field(Field::Type::kDuration, std::move(key), "", value.count());
}

Field NamedError(std::string key, const errors::Error& error) {
  return Field(Field::Type::kError, std::move(key), error.Text(), 0);
}

namespace {

enum class Preset { kProduction, kDevelopment };

constexpr std::string_view kLowerNames[] = {"debug",  "info",  "warn", "error",
                                            "dpanic", "panic", "fatal"};
constexpr std::string_view kCapitalNames[] = {"DEBUG",  "INFO",  "WARN", "ERROR",
                                              "DPANIC", "PANIC", "FATAL"};
constexpr int kColours[] = {35, 34, 33, 31, 31, 31, 31};

constexpr int64_t kSampleTick = 1'000'000'000;  // ns
constexpr uint64_t kSampleFirst = 100;
constexpr uint64_t kSampleThereafter = 100;
// Messages are nearly always literals, so the table stays small; expired
// counters are swept once it grows past this, to bound memory if callers
// ever log formatted messages.
constexpr size_t kSampleSweepAt = 4096;

size_t index(Level level) { return static_cast<size_t>(level); }

std::string describeErrno(int err) { return errors::FromErrno(err).Text(); }

// A sink over an already open file descriptor (standard output or error).
class FDSink : public Sink {
 public:
  FDSink(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

  errors::Result<> Write(std::string_view bytes) override {
    // A reader that went away must not kill the process with SIGPIPE: block
    // the signal on this thread for the write and discard it if raised.
    sigset_t pipeSet, oldSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    sigset_t pendingBefore;
    sigpending(&pendingBefore);
    const bool wasPending = sigismember(&pendingBefore, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);

    int failure = 0;
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        failure = errno;
        break;
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }

    if (failure == EPIPE && !wasPending) {
      const timespec zero{0, 0};
      while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);
    if (failure != 0) {
      return errors::Error::New(fmt::format("write {}: {}", name_, describeErrno(failure)));
    }
    return {};
  }

  errors::Result<> Sync() override {
    if (::fsync(fd_) != 0) {
      return errors::Error::New(fmt::format("sync {}: {}", name_, describeErrno(errno)));
    }
    return {};
  }

 private:
  int fd_;
  std::string name_;
};

// "dir/file.cc:123": the last directory and the file name are enough to find
// the line and keep lines short.
std::string callerText(const std::source_location& loc) {
  std::string_view path = loc.file_name();
  size_t last = path.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    size_t before = path.rfind('/', last - 1);
    if (before != std::string_view::npos) path.remove_prefix(before + 1);
  }
  return fmt::format("{}:{}", path, loc.line());
}

// Local time with milliseconds and the zone offset: "2024-05-01T08:30:00.123+0800",
// or "...Z" where the offset is zero.
std::string timeText(std::chrono::system_clock::time_point tp) {
  wallclock::Fields f = wallclock::Of(tp);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}{}", f.year, f.month, f.day,
                     f.hour, f.minute, f.second, f.millisecond,
                     wallclock::OffsetText(f.offsetSeconds, wallclock::OffsetStyle::kCompact));
}

// Duration text: "0s", "750ns", "1.5µs", "1.5ms", "2s", "1m30s", "2h0m0.5s".
std::string durationText(int64_t ns) {
  uint64_t u = ns < 0 ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string rev;  // built backwards, reversed at the end
  auto frac = [&rev](uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      const auto digit = static_cast<char>(v % 10);
      print = print || digit != 0;
      if (print) rev += static_cast<char>('0' + digit);
      v /= 10;
    }
    if (print) rev += '.';
    return v;
  };
  auto integer = [&rev](uint64_t v) {
    do {
      rev += static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v > 0);
  };
  rev += 's';
  if (u < 1'000'000'000) {
    if (u == 0) return "0s";
    int prec;
    if (u < 1'000) {
      prec = 0;
      rev += 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      rev += "\xB5\xC2";  // U+00B5, reversed
    } else {
      prec = 6;
      rev += 'm';
    }
    integer(frac(u, prec));
  } else {
    u = frac(u, 9);
    integer(u % 60);
    u /= 60;
    if (u > 0) {
      rev += 'm';
      integer(u % 60);
      u /= 60;
      if (u > 0) {
        rev += 'h';
        integer(u);
      }
    }
  }
  if (ns < 0) rev += '-';
  return std::string(rev.rbegin(), rev.rend());
}

// Seconds with a fraction, in the shortest form that reads back exactly.
std::string secondsText(int64_t ns) {
  char buf[64];
  const double seconds = static_cast<double>(ns) / 1e9;
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

constexpr char kHex[] = "0123456789abcdef";

// Appends s as the inside of a JSON string. Control characters are escaped
// and bytes that are not valid UTF-8 become U+FFFD, so any text yields a
// valid line.
void appendEscaped(std::string& out, std::string_view s) {
  while (!s.empty()) {
    const auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (b < 0x20) {
            out += "\\u00";
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
          } else {
            out += static_cast<char>(b);
          }
      }
      s.remove_prefix(1);
      continue;
    }
    const text::Rune r = text::DecodeRune(s);
    if (r.value == text::kInvalid && r.width == 1) {
      out += "\\ufffd";
    } else {
      out.append(s.substr(0, static_cast<size_t>(r.width)));
    }
    s.remove_prefix(static_cast<size_t>(r.width));
  }
}

void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  appendEscaped(out, s);
  out += '"';
}

// Appends `"key":value` (or `"key": value` when spaced) for one field.
void appendField(std::string& out, const Field& f, Preset preset) {
  const bool spaced = preset == Preset::kDevelopment;
  appendQuoted(out, f.key());
  out += spaced ? ": " : ":";
  switch (f.type()) {
    case Field::Type::kString:
    case Field::Type::kError:
      appendQuoted(out, f.text());
      break;
    case Field::Type::kInt64:
      fmt::format_to(std::back_inserter(out), "{}", f.integer());
      break;
    case Field::Type::kDuration:
      if (preset == Preset::kProduction) {
        out += secondsText(f.integer());
      } else {
        appendQuoted(out, durationText(f.integer()));
      }
      break;
  }
}

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

bool isLoggerFrame(std::string_view function) {
  return function.starts_with("logger::Logger::") || function.starts_with("logger::Core::") ||
         function.starts_with("logger::(anonymous namespace)::");
}

// The call stack, one frame per line, starting at the code that logged:
// "function+0x1f (module)". Frames inside the logger are left out.
[[gnu::noinline]] std::string captureStack() {
  void* frames[64];
  const int n = backtrace(frames, 64);
  std::unique_ptr<char*, FreeDeleter> symbols(backtrace_symbols(frames, n));
  if (!symbols) return "";
  struct Frame {
    std::string function, offset, module, line;
  };
  std::vector<Frame> parsed;
  for (int i = 1; i < n; ++i) {  // frame 0 is this function
    std::string_view line = symbols.get()[i];
    // The form is "module(symbol+0xoffset) [0xaddress]"; symbol may be empty.
    Frame f{"", "", std::string(line), std::string(line)};
    const size_t open = line.find('(');
    const size_t close = line.find(')', open == std::string_view::npos ? 0 : open);
    if (open != std::string_view::npos && close != std::string_view::npos) {
      f.module = std::string(line.substr(0, open));
      std::string_view inside = line.substr(open + 1, close - open - 1);
      const size_t plus = inside.rfind('+');
      std::string mangled(inside.substr(0, plus));
      if (plus != std::string_view::npos) f.offset = std::string(inside.substr(plus));
      if (!mangled.empty()) {
        int status = 0;
        std::unique_ptr<char, FreeDeleter> demangled(
            abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status));
        f.function = status == 0 && demangled ? std::string(demangled.get()) : mangled;
      }
    }
    parsed.push_back(std::move(f));
  }
  // The logger's own frames lead; unnamed ones among them are its
  // internal helpers (not inlined in every build). The trace starts after
  // the last of them.
  size_t start = 0;
  for (size_t i = 0; i < parsed.size(); ++i) {
    if (isLoggerFrame(parsed[i].function)) {
      start = i + 1;
    } else if (!parsed[i].function.empty()) {
      break;
    }
  }
  std::string out;
  for (size_t i = start; i < parsed.size(); ++i) {
    const Frame& f = parsed[i];
    if (!out.empty()) out += '\n';
    if (f.function.empty()) {
      out += f.line;
    } else {
      fmt::format_to(std::back_inserter(out), "{}{} ({})", f.function, f.offset, f.module);
    }
  }
  return out;
}

}  // namespace

// The state all copies and children of one logger share: preset, outputs,
// clock and the sampling counters.
class Core {
 public:
  Core(Preset preset, Options options) : preset_(preset), options_(std::move(options)) {
    if (!options_.out) options_.out = std::make_shared<FDSink>(STDOUT_FILENO, "standard output");
    if (!options_.errorOut) {
      options_.errorOut = std::make_shared<FDSink>(STDERR_FILENO, "standard error");
    }
    if (!options_.clock) options_.clock = [] { return std::chrono::system_clock::now(); };
    if (!options_.exit) options_.exit = [](int status) { std::exit(status); };
    // NO_COLOR set to any text but the empty one turns the colour codes off.
    const char* noColour = std::getenv("NO_COLOR");
    colour_ = noColour == nullptr || *noColour == '\0';
  }

  Preset preset() const { return preset_; }
  Level minimum() const { return preset_ == Preset::kProduction ? Level::kInfo : Level::kDebug; }
  Level stackFrom() const { return preset_ == Preset::kProduction ? Level::kError : Level::kWarn; }

  void Write(Level level, std::string_view msg, const std::string& name,
             const Logger::Fields& context, const Logger::Fields& fields,
             const std::source_location& caller, bool withStack) {
    const auto now = options_.clock();
    if (preset_ == Preset::kProduction && !sample(level, msg, now)) return;
    const std::string stack = withStack && level >= stackFrom() ? captureStack() : std::string();
    const std::string time = timeText(now);
    const std::string line =
        preset_ == Preset::kProduction
            ? encodeJSON(level, time, msg, name, context, fields, caller, stack)
            : encodeConsole(level, time, msg, name, context, fields, caller, stack);
    std::lock_guard<std::mutex> lock(writeMu_);
    auto written = options_.out->Write(line);
    if (!written) {
      // The caller carries on; the failure is only reported.
      (void)options_.errorOut->Write(
          fmt::format("{} write error: {}\n", time, written.error().Text()));
      (void)options_.errorOut->Sync();
    }
    // Entries that may end the process are pushed out at once.
    if (level > Level::kError) (void)options_.out->Sync();
  }

  errors::Result<> Sync() {
    std::lock_guard<std::mutex> lock(writeMu_);
    return options_.out->Sync();
  }

  void Exit(int status) { options_.exit(status); }

 private:
  struct Counter {
    int64_t resetAt = 0;
    uint64_t count = 0;
  };

  // True if the entry is kept: per level and message, the first kSampleFirst
  // entries of each tick and every kSampleThereafter-th after them.
  bool sample(Level level, std::string_view msg, std::chrono::system_clock::time_point now) {
    const int64_t tn =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    std::string key;
    key.reserve(msg.size() + 1);
    key += static_cast<char>('0' + static_cast<int>(level));
    key.append(msg);
    std::lock_guard<std::mutex> lock(sampleMu_);
    if (counters_.size() >= kSampleSweepAt) {
      std::erase_if(counters_, [tn](const auto& kv) { return kv.second.resetAt <= tn; });
    }
    Counter& c = counters_[key];
    if (c.resetAt > tn) {
      ++c.count;
    } else {
      c.count = 1;
      c.resetAt = tn + kSampleTick;
    }
    return c.count <= kSampleFirst || (c.count - kSampleFirst) % kSampleThereafter == 0;
  }

  std::string encodeJSON(Level level, const std::string& time, std::string_view msg,
                         const std::string& name, const Logger::Fields& context,
                         const Logger::Fields& fields, const std::source_location& caller,
                         const std::string& stack) const {
    std::string out = "{\"level\":";
    appendQuoted(out, kLowerNames[index(level)]);
    out += ",\"time\":";
    appendQuoted(out, time);
    if (!name.empty()) {
      out += ",\"logger\":";
      appendQuoted(out, name);
    }
    out += ",\"caller\":";
    appendQuoted(out, callerText(caller));
    out += ",\"msg\":";
    appendQuoted(out, msg);
    for (const auto* list : {&context, &fields}) {
      for (const Field& f : *list) {
        out += ',';
        appendField(out, f, preset_);
      }
    }
    if (!stack.empty()) {
      out += ",\"stacktrace\":";
      appendQuoted(out, stack);
    }
    out += "}\n";
    return out;
  }

  std::string encodeConsole(Level level, const std::string& time, std::string_view msg,
                            const std::string& name, const Logger::Fields& context,
                            const Logger::Fields& fields, const std::source_location& caller,
                            const std::string& stack) const {
    std::string out = time;
    if (colour_) {
      fmt::format_to(std::back_inserter(out), "\t\x1b[{}m{}\x1b[0m", kColours[index(level)],
                     kCapitalNames[index(level)]);
    } else {
      out += '\t';
      out += kCapitalNames[index(level)];
    }
    if (!name.empty()) {
      out += '\t';
      out += name;
    }
    out += '\t';
    out += callerText(caller);
    out += '\t';
    out.append(msg);
    if (!context.empty() || !fields.empty()) {
      out += "\t{";
      bool first = true;
      for (const auto* list : {&context, &fields}) {
        for (const Field& f : *list) {
          if (!first) out += ", ";
          first = false;
          appendField(out, f, preset_);
        }
      }
      out += '}';
    }
    if (!stack.empty()) {
      out += '\n';
      out += stack;
    }
    out += '\n';
    return out;
  }

  const Preset preset_;
  Options options_;
  bool colour_ = true;  // console lines: the level name in a terminal colour
  std::mutex writeMu_;
  std::mutex sampleMu_;
  std::unordered_map<std::string, Counter> counters_;
};

void Logger::Log(Level level, std::string_view msg, Fields fields,
                 std::source_location caller) const {
  if (!Enabled(level)) return;
  core_->Write(level, msg, name_, fields_, fields, caller, stack_);
}

void Logger::Fatal(std::string_view msg, Fields fields, std::source_location caller) const {
  Log(Level::kFatal, msg, std::move(fields), caller);
  (void)Flush();
  core_->Exit(1);
  // An exit function that returns would break the promise never to return.
  std::abort();
}

bool Logger::Enabled(Level level) const { return level >= core_->minimum(); }

Logger Logger::Named(std::string_view name) const {
  if (name.empty()) return *this;
  Logger child = *this;
  if (child.name_.empty()) {
    child.name_ = std::string(name);
  } else {
    child.name_ += '.';
    child.name_.append(name);
  }
  return child;
}

Logger Logger::With(Fields fields) const {
  Logger child = *this;
  child.fields_.insert(child.fields_.end(), std::make_move_iterator(fields.begin()),
                       std::make_move_iterator(fields.end()));
  return child;
}

Logger Logger::WithoutStack() const {
  Logger child = *this;
  child.stack_ = false;
  return child;
}

errors::Result<> Logger::Flush() const { return core_->Sync(); }

errors::Result<Logger> New(std::string_view environment, std::string_view service) {
  return NewWithOptions(environment, service, Options{});
}

errors::Result<Logger> NewWithOptions(std::string_view environment, std::string_view service,
                                      Options options) {
  const Preset preset = IsProduction(environment) ? Preset::kProduction : Preset::kDevelopment;
  // Local time is read through localtime_r, which does not itself pick up
  // the TZ variable.
  tzset();
  Logger log(std::make_shared<Core>(preset, std::move(options)));
  log.fields_ = {String("service", std::string(service)), String("env", std::string(environment))};
  return log;
}

bool IsProduction(std::string_view environment) {
  auto equalFold = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      char c = a[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != b[i]) return false;
    }
    return true;
  };
  return equalFold(environment, "prod") || equalFold(environment, "production");
}

}  // namespace logger
