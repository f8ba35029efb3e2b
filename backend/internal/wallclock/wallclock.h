#pragma once

// Package wallclock converts between instants and the process's local
// wall-clock time (the TZ zone): what log lines print, what the JSON form
// of records shows and what DATETIME columns hold.
//
//   wallclock::Fields f = wallclock::Of(now);  // 2024-05-06 15:08:09.123 +08:00
//   auto back = wallclock::Instant(f);           // the same instant

#include <chrono>
#include <cstdint>
#include <string>

namespace wallclock {

using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::milliseconds>;

// A local wall-clock time with millisecond precision and the zone's offset
// from UTC at that instant.
struct Fields {
  int year = 1970, month = 1, day = 1;
  int hour = 0, minute = 0, second = 0, millisecond = 0;
  long offsetSeconds = 0;  // east of UTC
};

// The local wall-clock time of t, which is rounded down to the millisecond
// (also before 1970).
Fields Of(std::chrono::system_clock::time_point t);

// The instant a local wall-clock time names (offsetSeconds is ignored: the
// zone's rules decide, and an hour repeated by a DST change stays
// ambiguous).
TimePoint Instant(const Fields& f);

// "+08:00" (colon) or "+0800" (none); "Z" for UTC.
enum class OffsetStyle { kColon, kCompact };
std::string OffsetText(long offsetSeconds, OffsetStyle style);

}  // namespace wallclock
