#include <chrono>
#include <cstdio>
#include <vector>

#include "ics/ics.h"

namespace orrery {

std::string FormatUtcDateTime(std::chrono::sys_seconds t) {
  using namespace std::chrono;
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
    for (IcsComponent& child : c->children) pending.push_back(&child);
  }
}

}  // namespace orrery
