#pragma once

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

#include "support/temp_dir.h"

namespace halvern::logging::testing {

// Fixes the process's local time zone (a POSIX TZ rule such as "XST-10" for UTC+10).
inline void SetTimeZone(const char* tz) {
  ::setenv("TZ", tz, 1);
  ::tzset();
}

// The moment of a local wall-clock time in the current zone.
inline std::chrono::system_clock::time_point LocalTimePoint(int y, int mon, int d, int h, int min, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = min;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

using halvern::testing::ReadFile;
using halvern::testing::TempDir;
using halvern::testing::WriteFile;

}  // namespace halvern::logging::testing
