/*
 * Converts through the C library's local time functions, which know nothing finer than a second,
 * so milliseconds are split off before the call and added back after it.
 */
#include "internal/wallclock/wallclock.h"

#include <fmt/format.h>

#include <ctime>

namespace wallclock {

Fields Of(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
  // Rounding down keeps the millisecond in 0..999 before 1970 too: 1 ms before the epoch becomes
  // second -1 and millisecond 999.
  auto secs = std::chrono::floor<std::chrono::seconds>(ms);
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  Fields f;
  f.year = tm.tm_year + 1900;
  f.month = tm.tm_mon + 1;
  f.day = tm.tm_mday;
  f.hour = tm.tm_hour;
  f.minute = tm.tm_min;
  f.second = tm.tm_sec;
  f.millisecond = static_cast<int>((ms - secs).count());
  f.offsetSeconds = tm.tm_gmtoff;
  return f;
}

TimePoint Instant(const Fields& f) {
  std::tm tm{};
  tm.tm_year = f.year - 1900;
  tm.tm_mon = f.month - 1;
  tm.tm_mday = f.day;
  tm.tm_hour = f.hour;
  tm.tm_min = f.minute;
  tm.tm_sec = f.second;
  tm.tm_isdst = -1;  // let the zone rules decide
  std::time_t tt = std::mktime(&tm);
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(
      std::chrono::system_clock::from_time_t(tt));
  return TimePoint(secs) + std::chrono::milliseconds(f.millisecond);
}

std::string OffsetText(long offsetSeconds, OffsetStyle style) {
  // 28800 gives 480 and "+08:00"; -30 gives 0 and so "Z".
  long minutes = offsetSeconds / 60;  // seconds of an offset are not shown
  if (minutes == 0) return "Z";
  // The sign is taken before the value is made positive, as / and % would otherwise both carry it:
  // -210 becomes "-03:30".
  char sign = minutes < 0 ? '-' : '+';
  if (minutes < 0) minutes = -minutes;
  if (style == OffsetStyle::kColon)
    return fmt::format("{}{:02}:{:02}", sign, minutes / 60, minutes % 60);
  return fmt::format("{}{:02}{:02}", sign, minutes / 60, minutes % 60);
}

}  // namespace wallclock
