/*
 * Converts between instants and compact calendar date-time text, and fills in DTSTAMP where it is
 * absent. FormatUtcDateTime writes a UTC instant; ReadDateTimeFields goes the other way only as
 * far as checked fields, leaving the time zone to its caller. SupplyMissingDtstamp formats the
 * given instant once, so the components it completes in one call share the same stamp.
 */
#include <chrono>
#include <cstdio>
#include <vector>

#include "ics/ics.h"

namespace orrery {

std::string FormatUtcDateTime(std::chrono::sys_seconds t) {
  using namespace std::chrono;
  // floor rounds towards the past even before 1970, so t - day is never negative.
  const sys_days day = floor<days>(t);
  const year_month_day ymd(day);
  const hh_mm_ss hms(t - day);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02u%02uT%02d%02d%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

std::optional<DateTimeFields> ReadDateTimeFields(std::string_view v) {
  // The length picks the form: 8 for 20240229, 15 for 20240229T101500, 16 for the same with a
  // final Z.
  if (v.size() != 8 && v.size() != 15 && v.size() != 16) return std::nullopt;
  // Gives -1 on a non-digit, which no run of digits can yield, so one sign check below covers the
  // fields.
  auto digits = [&](size_t from, size_t n) -> int {
    int out = 0;
    for (size_t i = from; i < from + n; ++i) {
      if (v[i] < '0' || v[i] > '9') return -1;
      out = out * 10 + (v[i] - '0');
    }
    return out;
  };
  DateTimeFields t;
  t.year = digits(0, 4);
  t.month = digits(4, 2);
  t.day = digits(6, 2);
  if (v.size() == 8) {
    t.isDate = true;
  } else {
    if (v[8] != 'T' || (v.size() == 16 && v[15] != 'Z')) return std::nullopt;
    t.hour = digits(9, 2);
    t.minute = digits(11, 2);
    t.second = digits(13, 2);
    t.utc = v.size() == 16;
  }
  if (t.year < 0 || t.month < 0 || t.day < 0 || t.hour < 0 || t.minute < 0 || t.second < 0) {
    return std::nullopt;
  }
  using namespace std::chrono;
  const year_month_day ymd{year{t.year}, month{static_cast<unsigned>(t.month)},
                           day{static_cast<unsigned>(t.day)}};
  // ok() refuses days such as 20230229; second 60 passes because UTC has leap seconds.
  if (!ymd.ok() || t.hour > 23 || t.minute > 59 || t.second > 60) return std::nullopt;
  return t;
}

void SupplyMissingDtstamp(IcsComponent& calendar, std::chrono::sys_seconds now) {
  const std::string stamp = FormatUtcDateTime(now);
  // Walked with a stack: the reader accepts trees of any depth.
  std::vector<IcsComponent*> pending{&calendar};
  while (!pending.empty()) {
    IcsComponent* c = pending.back();
    pending.pop_back();
    if (c->name == "VEVENT" || c->name == "VTODO" || c->name == "VJOURNAL") {
      auto& stamps = c->props["DTSTAMP"];
      if (stamps.empty()) stamps.push_back(IcsProperty{"DTSTAMP", {}, stamp});
    }
    // These pointers stay valid because the walk changes properties only and never resizes a
    // children list.
    for (IcsComponent& child : c->children) pending.push_back(&child);
  }
}

}  // namespace orrery
