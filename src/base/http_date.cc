/*
 * Formats a time as an HTTP date by splitting it into a UTC day and the time within that day.
 * Names come from fixed English tables, so the locale plays no part.
 */
#include "base/http_date.h"

#include <cstdio>

namespace orrery {

std::string HttpDate(std::chrono::system_clock::time_point t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  using namespace std::chrono;
  // Calendar arithmetic rather than gmtime: no time zone state, any thread.
  const sys_seconds secs = floor<seconds>(t);
  // floor goes to the earlier day even before 1970, so the rest is never negative: one second
  // before the epoch gives 23:59:59 on 31 December.
  const sys_days day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{secs - day};
  char buf[64];
  // c_encoding counts from Sunday as 0, which fixes the order of kDays.
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[weekday{day}.c_encoding()],
                static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  return buf;
}

}  // namespace orrery
