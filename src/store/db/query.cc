/*
 * Evaluates calendar-query filters against a parsed calendar object, and derives the coarse types
 * and time span by which rows can be narrowed before that exact test. matchesFilter makes one
 * Evaluation and walks filter and component tree in step; a time range goes through rangeHolds,
 * which reads the timing properties as instants, walks the recurrence instances and tests each
 * one. preselectionOf runs the same walk but collects spans instead of testing, so instanceSpan
 * and instanceHolds must change together. Timing data that cannot be read counts as a possible
 * match in range tests, so doubt keeps an object in the result rather than dropping it.
 */
#include "store/db/query.h"

#include <libical/ical.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

namespace orrery {
namespace {

// Seconds since the epoch, UTC. The open bounds stay far from overflow
// when durations are added to them.
using Instant = int64_t;
constexpr Instant kDay = 86400;
constexpr Instant kOpenStart = std::numeric_limits<int64_t>::min() / 4;
// It also serves as a marker: the walks compare their limit with it to tell an unbounded range
// from a finite one, and boundTime turns it back into no bound. Callers therefore pass it on
// unchanged instead of adding slack to it.
constexpr Instant kOpenEnd = std::numeric_limits<int64_t>::max() / 4;

struct TimezoneFree {
  // The second argument frees the zone structure itself as well as its contents, which fits zones
  // made by icaltimezone_new.
  void operator()(icaltimezone* zone) const { icaltimezone_free(zone, 1); }
};
using TimezoneHandle = std::shared_ptr<icaltimezone>;
struct ComponentFree {
  void operator()(icalcomponent* component) const { icalcomponent_free(component); }
};
using ComponentHandle = std::unique_ptr<icalcomponent, ComponentFree>;
struct IteratorFree {
  void operator()(icalrecur_iterator* it) const { icalrecur_iterator_free(it); }
};
using IteratorHandle = std::unique_ptr<icalrecur_iterator, IteratorFree>;

// A library fault must come back as a value, never end the process.
void quietLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    icalerror_set_errors_are_fatal(0);
    // Built on first use; build it here, once, before threads share it.
    (void)icaltimezone_get_utc_timezone();
  });
}

char asciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string upperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiUpper(c);
  return out;
}

// The returned pointer refers into the component, so it lasts only as long as the component does.
// A name that is present with an empty list counts as absent, and further properties of the same
// name are ignored.
const IcsProperty* firstProp(const IcsComponent& c, std::string_view name) {
  auto it = c.props.find(name);
  if (it == c.props.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

const std::string* firstParam(const IcsProperty& p, std::string_view name) {
  auto it = p.params.find(name);
  if (it == p.params.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

// The views refer into the given text, which must outlive them. An empty text gives one empty
// item, and "a,,b" gives three, so a caller sees a gap as an unreadable item and not as a shorter
// list. Quotes and escapes have no effect on the split.
std::vector<std::string_view> splitList(std::string_view value) {
  std::vector<std::string_view> out;
  size_t from = 0;
  while (true) {
    size_t comma = value.find(',', from);
    out.push_back(value.substr(from, comma == std::string_view::npos ? std::string_view::npos
                                                                    : comma - from));
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
  return out;
}

// A DATE or DATE-TIME value as written: wall-clock fields, maybe UTC.
using LocalTime = DateTimeFields;

std::optional<LocalTime> parseLocalTime(std::string_view v) {
  std::optional<LocalTime> t = ReadDateTimeFields(v);
  if (t && t->second == 60) t->second = 59;  // a leap second names the moment before
  return t;
}

// Whole days since the epoch times 86400, plus the time of day: 1970-01-02 01:00:00 gives 86400 +
// 3600 = 90000. No zone is applied, so a value with a usable TZID must go through zonedInstant
// instead.
Instant civilInstant(const LocalTime& t) {
  using namespace std::chrono;
  const sys_days days{year_month_day{year{t.year}, month{static_cast<unsigned>(t.month)},
                                     day{static_cast<unsigned>(t.day)}}};
  return days.time_since_epoch().count() * kDay + t.hour * 3600 + t.minute * 60 + t.second;
}

icaltimetype libraryTime(const LocalTime& t, const icaltimezone* zone) {
  icaltimetype out = icaltime_null_time();
  out.year = t.year;
  out.month = t.month;
  out.day = t.day;
  out.hour = t.hour;
  out.minute = t.minute;
  out.second = t.second;
  out.is_date = t.isDate ? 1 : 0;
  out.zone = zone;
  return out;
}

// The copy gives the library the terminated string it needs, which a view does not promise. The
// result may be negative, as in a trigger before the start; a text the library rejects gives no
// value, and callers treat that as unreadable.
std::optional<Instant> durationSeconds(std::string_view text) {
  std::string value(text);
  icaldurationtype d = icaldurationtype_from_string(value.c_str());
  if (icaldurationtype_is_bad_duration(d)) return std::nullopt;
  return static_cast<Instant>(icaldurationtype_as_int(d));
}

// A component as text, for the library's own reader.
void appendText(const IcsComponent& c, std::string& out) {
  out += "BEGIN:" + c.name + "\r\n";
  for (const auto& [name, list] : c.props) {
    for (const IcsProperty& p : list) {
      out += name;
      for (const auto& [param, values] : p.params) {
        out += ";" + param + "=";
        for (size_t i = 0; i < values.size(); ++i) {
          if (i > 0) out += ",";
          // A parameter value holding one of these characters would be cut short when the library
          // reads the text back, so it is put in quotes.
          const bool quote = values[i].find_first_of(";:,") != std::string::npos;
          out += quote ? "\"" + values[i] + "\"" : values[i];
        }
      }
      out += ":" + p.value + "\r\n";
    }
  }
  for (const IcsComponent& child : c.children) appendText(child, out);
  out += "END:" + c.name + "\r\n";
}

// The per-object state of one evaluation: the calendar and the time zones
// built from its VTIMEZONE components, each at most once.
class Evaluation {
 public:
  explicit Evaluation(const IcsComponent& calendar) : calendar_(calendar) { quietLibrary(); }

  const IcsComponent& calendar() const { return calendar_; }

  // The zone the TZID names in this object; nullptr when none can be built.
  const icaltimezone* zone(const std::string& tzid) {
    // Failures are stored too, as null handles, so a missing or broken definition is looked for
    // once per evaluation. The raw pointer handed out stays valid for the life of the Evaluation
    // because zones_ keeps a share of the handle.
    auto it = zones_.find(tzid);
    if (it != zones_.end()) return it->second.get();
    TimezoneHandle built = findZone(tzid);
    const icaltimezone* out = built.get();
    zones_.emplace(tzid, std::move(built));
    return out;
  }

  // The instant of a DATE or DATE-TIME value of the property; floating
  // times and dates are taken as UTC.
  std::optional<Instant> instant(const IcsProperty& p, std::string_view value, bool* isDate) {
    auto t = parseLocalTime(value);
    if (!t) return std::nullopt;
    if (isDate != nullptr) *isDate = t->isDate;
    const std::string* tzid = firstParam(p, "TZID");
    // A UTC value wins over any TZID, and a date has no zone. A TZID whose zone cannot be built
    // gives no value at all; falling back to UTC could move the instant by hours and lose a match.
    if (t->utc || t->isDate || tzid == nullptr) return civilInstant(*t);
    return zonedInstant(*t, *tzid);
  }
  std::optional<Instant> instant(const IcsProperty& p, bool* isDate = nullptr) {
    return instant(p, p.value, isDate);
  }

  std::optional<Instant> zonedInstant(const LocalTime& t, const std::string& tzid) {
    const icaltimezone* z = zone(tzid);
    if (z == nullptr) return std::nullopt;
    return static_cast<Instant>(
        icaltime_as_timet_with_zone(libraryTime(t, z), const_cast<icaltimezone*>(z)));
  }

 private:
  // The first VTIMEZONE with this TZID decides: if it cannot be built, a later one with the same
  // name is not tried.
  TimezoneHandle findZone(const std::string& tzid) const {
    for (const IcsComponent& child : calendar_.children) {
      if (child.name != "VTIMEZONE") continue;
      const IcsProperty* id = firstProp(child, "TZID");
      if (id == nullptr || id->value != tzid) continue;
      std::string text;
      appendText(child, text);
      return cachedZone(text);
    }
    return nullptr;
  }

  // Building a zone costs the library its expansion of every change since
  // 1970, far more than the rest of an evaluation, while most objects carry
  // the same few definitions. So each thread keeps the zones it built, by
  // their exact text; a zone is never shared between threads, since the
  // library extends it as it is used.
  static TimezoneHandle cachedZone(const std::string& text) {
    // When the cache is full it is emptied whole. Evaluations that still use a zone hold their own
    // shared handle, so clearing frees only zones nobody uses. Since those handles come from the
    // cache of the current thread, an Evaluation must stay on the thread that created it.
    constexpr size_t kZonesPerThread = 32;
    thread_local std::map<std::string, TimezoneHandle, std::less<>> cache;
    auto it = cache.find(text);
    if (it != cache.end()) return it->second;
    TimezoneHandle zone = buildZone(text);
    if (cache.size() >= kZonesPerThread) cache.clear();
    cache.emplace(text, zone);
    return zone;
  }

  static TimezoneHandle buildZone(const std::string& text) {
    // Until the release below, the parsed component belongs to this handle, so each early return
    // frees it. Without that release the component would be freed twice, once here and once by the
    // zone.
    ComponentHandle parsed(icalparser_parse_string(text.c_str()));
    if (!parsed || icalcomponent_isa(parsed.get()) != ICAL_VTIMEZONE_COMPONENT) return nullptr;
    icaltimezone* made = icaltimezone_new();
    if (made == nullptr) return nullptr;
    TimezoneHandle zone(made, TimezoneFree());
    // On success the zone owns the component.
    if (icaltimezone_set_component(zone.get(), parsed.get()) == 0) return nullptr;
    parsed.release();
    return zone;
  }

  const IcsComponent& calendar_;
  std::map<std::string, TimezoneHandle, std::less<>> zones_;
};

enum class Kind { Event, Todo, Journal, FreeBusy, Alarm, Other };

Kind kindOf(std::string_view name) {
  if (name == "VEVENT") return Kind::Event;
  if (name == "VTODO") return Kind::Todo;
  if (name == "VJOURNAL") return Kind::Journal;
  if (name == "VFREEBUSY") return Kind::FreeBusy;
  if (name == "VALARM") return Kind::Alarm;
  return Kind::Other;
}

// The timing properties of one component, as instants.
struct Fields {
  std::optional<Instant> dtstart, dtend, due, duration, completed, created;
  bool startIsDate = false;
  // Set when a timing property is present but gives no instant. An absent property leaves its
  // field empty and this flag false, so callers can tell the two cases apart.
  bool unreadable = false;
};

Fields readFields(const IcsComponent& c, Evaluation& ev) {
  Fields f;
  auto read = [&](const char* name, std::optional<Instant>& out, bool* isDate) {
    const IcsProperty* p = firstProp(c, name);
    if (p == nullptr) return;
    out = ev.instant(*p, isDate);
    if (!out) f.unreadable = true;
  };
  read("DTSTART", f.dtstart, &f.startIsDate);
  read("DTEND", f.dtend, nullptr);
  read("DUE", f.due, nullptr);
  read("COMPLETED", f.completed, nullptr);
  read("CREATED", f.created, nullptr);
  if (const IcsProperty* p = firstProp(c, "DURATION")) {
    f.duration = durationSeconds(p->value);
    if (!f.duration) f.unreadable = true;
  }
  return f;
}

// One instance: the fields moved by the instance's offset from DTSTART
// (completion and creation stay put), and the end an RDATE period gives.
struct Instance {
  Fields f;
  std::optional<Instant> periodEnd;
};

// Moves DTEND and DUE by the distance between this instance and DTSTART: with DTSTART 100, DTEND
// 160 and start 500, the offset is 400 and the end becomes 560. A DURATION is relative already and
// needs no change. Without a DTSTART there is nothing to measure from, and the fields stay as they
// are.
Instance shifted(const Fields& base, Instant start, std::optional<Instant> periodEnd) {
  Instance in{base, periodEnd};
  if (!base.dtstart) return in;
  const Instant by = start - *base.dtstart;
  in.f.dtstart = start;
  if (in.f.dtend) *in.f.dtend += by;
  if (in.f.due) *in.f.due += by;
  return in;
}

// The end of a VEVENT instance; its start when it has no length.
Instant eventEnd(const Instance& in) {
  const Fields& f = in.f;
  if (in.periodEnd) return *in.periodEnd;
  if (f.dtend) return *f.dtend;
  if (f.duration) return *f.dtstart + std::max<Instant>(*f.duration, 0);
  if (f.startIsDate) return *f.dtstart + kDay;
  return *f.dtstart;
}

// The time-range tables for one instance, start s and end e.
bool instanceHolds(Kind kind, const Instance& in, Instant s, Instant e) {
  const Fields& f = in.f;
  switch (kind) {
    case Kind::Event: {
      if (!f.dtstart) return true;  // nothing places it: keep it
      const Instant st = *f.dtstart;
      if (in.periodEnd || f.dtend || (f.duration && *f.duration > 0) ||
          (!f.duration && f.startIsDate)) {
        // An event with length overlaps by open comparison: one from 100 to 200 does not meet a
        // range that starts at 200. One without length uses the test below, which includes the
        // start of the range: at 100 it meets [100, 200) but not [50, 100).
        return s < eventEnd(in) && e > st;
      }
      return s <= st && e > st;
    }
    case Kind::Todo: {
      // The cases run from the most to the least specific set of properties, and the first that
      // applies decides. instanceSpan repeats the same order; if the two differed, the stored span
      // could exclude a row that this test would accept.
      if (f.dtstart && (f.duration || in.periodEnd)) {
        const Instant end = in.periodEnd ? *in.periodEnd : *f.dtstart + *f.duration;
        return s <= end && (e > *f.dtstart || e >= end);
      }
      if (f.dtstart && f.due) return (s < *f.due || s <= *f.dtstart) && (e > *f.dtstart || e >= *f.due);
      if (f.dtstart) return s <= *f.dtstart && e > *f.dtstart;
      // A task with only a DUE belongs to the time leading up to it, so the end of the range is
      // included and the start is not: DUE 500 meets [400, 500) but not [500, 600).
      if (f.due) return s < *f.due && e >= *f.due;
      if (f.completed && f.created) {
        return (s <= *f.created || s <= *f.completed) && (e >= *f.created || e >= *f.completed);
      }
      if (f.completed) return s <= *f.completed && e >= *f.completed;
      if (f.created) return e > *f.created;
      return true;
    }
    case Kind::Journal:
      if (!f.dtstart) return false;
      if (f.startIsDate) return s < *f.dtstart + kDay && e > *f.dtstart;
      return s <= *f.dtstart && e > *f.dtstart;
    default:
      return true;
  }
}

struct Span {
  Instant lo, hi;
};

// Where an instance can meet a range at all: every range [s, e) it meets
// has s <= hi and e >= lo. None when it meets no range.
std::optional<Span> instanceSpan(Kind kind, const Instance& in) {
  const Fields& f = in.f;
  switch (kind) {
    case Kind::Event:
      if (!f.dtstart) return Span{kOpenStart, kOpenEnd};
      return Span{*f.dtstart, std::max(*f.dtstart, eventEnd(in))};
    case Kind::Todo: {
      if (f.dtstart && (f.duration || in.periodEnd)) {
        const Instant end = in.periodEnd ? *in.periodEnd : *f.dtstart + *f.duration;
        return Span{std::min(*f.dtstart, end), std::max(*f.dtstart, end)};
      }
      if (f.dtstart && f.due) return Span{std::min(*f.dtstart, *f.due), std::max(*f.dtstart, *f.due)};
      if (f.dtstart) return Span{*f.dtstart, *f.dtstart};
      if (f.due) return Span{*f.due, *f.due};
      if (f.completed && f.created) {
        return Span{std::min(*f.completed, *f.created), std::max(*f.completed, *f.created)};
      }
      if (f.completed) return Span{*f.completed, *f.completed};
      // A task known only by its creation meets every range that ends after it, so its span has no
      // upper end.
      if (f.created) return Span{*f.created, kOpenEnd};
      return Span{kOpenStart, kOpenEnd};
    }
    case Kind::Journal:
      if (!f.dtstart) return std::nullopt;
      return Span{*f.dtstart, *f.dtstart + (f.startIsDate ? kDay : 0)};
    default:
      return Span{kOpenStart, kOpenEnd};
  }
}

// How a walk over the instances ended.
enum class Walk {
  Complete,   // every instance up to the limit was visited
  Stopped,    // the visitor asked to stop
  Truncated,  // more instances follow than were visited; all later ones
  Unsure,     // the instances cannot be known
};

// The flag is written only when the property exists, so the caller must set it to false
// beforehand. No value comes back both when the property is absent and when it cannot be read.
std::optional<Instant> recurrenceIdOf(const IcsComponent& c, Evaluation& ev, bool* thisAndFuture) {
  const IcsProperty* rid = firstProp(c, "RECURRENCE-ID");
  if (rid == nullptr) return std::nullopt;
  const std::string* range = firstParam(*rid, "RANGE");
  *thisAndFuture = range != nullptr && upperAscii(*range) == "THISANDFUTURE";
  return ev.instant(*rid);
}

// Visits the instances of c that start at or before `until`: DTSTART,
// RDATEs, then the RRULE's, less EXDATEs and the instances that components
// with the same UID and a RECURRENCE-ID replace. visit returns true to stop.
Walk forEachInstance(const IcsComponent& c, const Fields& base, Evaluation& ev, Instant until,
                     const std::function<bool(const Instance&)>& visit) {
  auto rrules = c.props.find("RRULE");
  auto rdates = c.props.find("RDATE");
  const bool recurs = (rrules != c.props.end() && !rrules->second.empty()) ||
                      (rdates != c.props.end() && !rdates->second.empty());
  // A component with a RECURRENCE-ID is itself one replaced instance, so it is visited once even
  // if it carries a rule. This path does not look at until; the visitor has to judge the instance
  // by itself.
  if (!recurs || firstProp(c, "RECURRENCE-ID") != nullptr) {
    return visit(Instance{base, std::nullopt}) ? Walk::Stopped : Walk::Complete;
  }
  const IcsProperty* dtstart = firstProp(c, "DTSTART");
  if (dtstart == nullptr || !base.dtstart) return Walk::Unsure;

  std::vector<Instant> excluded;
  if (auto ex = c.props.find("EXDATE"); ex != c.props.end()) {
    for (const IcsProperty& p : ex->second) {
      for (std::string_view v : splitList(p.value)) {
        // An EXDATE we cannot read removes nothing.
        if (auto t = ev.instant(p, v, nullptr)) excluded.push_back(*t);
      }
    }
  }
  // Replaced instances are left out here because their replacements are separate children of the
  // calendar and are tested in their own right. Without this, an event moved away from a day would
  // still match at its old time.
  if (const IcsProperty* uid = firstProp(c, "UID")) {
    for (const IcsComponent& other : ev.calendar().children) {
      if (&other == &c || other.name != c.name) continue;
      const IcsProperty* otherUid = firstProp(other, "UID");
      if (otherUid == nullptr || otherUid->value != uid->value) continue;
      bool future = false;
      auto rid = recurrenceIdOf(other, ev, &future);
      // A replacement for this and later instances hides nothing: keep them.
      if (rid && !future) excluded.push_back(*rid);
    }
  }
  // An excluded start returns false, which means carry on and not stop. Exclusion compares
  // instants, so an EXDATE in UTC removes an instance written in a local zone when both name the
  // same moment.
  auto emit = [&](Instant start, std::optional<Instant> periodEnd) {
    if (std::find(excluded.begin(), excluded.end(), start) != excluded.end()) return false;
    return visit(shifted(base, start, periodEnd));
  };

  if (emit(*base.dtstart, std::nullopt)) return Walk::Stopped;
  if (rdates != c.props.end()) {
    for (const IcsProperty& p : rdates->second) {
      const std::string* type = firstParam(p, "VALUE");
      const bool period = type != nullptr && upperAscii(*type) == "PERIOD";
      for (std::string_view v : splitList(p.value)) {
        std::optional<Instant> start, end;
        if (period) {
          const size_t slash = v.find('/');
          if (slash == std::string_view::npos) return Walk::Unsure;
          start = ev.instant(p, v.substr(0, slash), nullptr);
          std::string_view tail = v.substr(slash + 1);
          if (!tail.empty() && (tail[0] == 'P' || tail[0] == '+' || tail[0] == '-')) {
            auto d = durationSeconds(tail);
            if (d && start) end = *start + *d;
          } else {
            end = ev.instant(p, tail, nullptr);
          }
          if (!start || !end) return Walk::Unsure;
        } else {
          start = ev.instant(p, v, nullptr);
          if (!start) return Walk::Unsure;
        }
        // RDATEs need not be in order, so one past the limit is skipped and does not end the loop.
        // One equal to DTSTART was visited already. An RDATE that a rule also yields is visited
        // twice, which is harmless while visitors only test or widen.
        if (*start > until || *start == *base.dtstart) continue;
        if (emit(*start, end)) return Walk::Stopped;
      }
    }
  }
  if (rrules == c.props.end()) return Walk::Complete;

  auto local = parseLocalTime(dtstart->value);
  if (!local) return Walk::Unsure;
  const std::string* tzid = firstParam(*dtstart, "TZID");
  const icaltimezone* zone = nullptr;
  // The zone stays null for dates and floating times, whose instances are then converted as if in
  // UTC, just as Evaluation::instant converts DTSTART. Both must agree, or the comparisons with
  // DTSTART and the excluded instants would miss.
  if (local->utc) {
    zone = icaltimezone_get_utc_timezone();
  } else if (tzid != nullptr && !local->isDate) {
    zone = ev.zone(*tzid);
    if (zone == nullptr) return Walk::Unsure;
  }
  Walk result = Walk::Complete;
  for (const IcsProperty& p : rrules->second) {
    icalrecurrencetype rule = icalrecurrencetype_from_string(p.value.c_str());
    if (rule.freq == ICAL_NO_RECURRENCE) return Walk::Unsure;
    // An endless rule needs no walk to know that it goes on past any limit.
    if (until >= kOpenEnd && rule.count == 0 && icaltime_is_null_time(rule.until)) {
      result = Walk::Truncated;
      // Only this rule is skipped. Further rules still go through the loop, and one that cannot be
      // read still turns the answer into Unsure.
      continue;
    }
    IteratorHandle it(icalrecur_iterator_new(rule, libraryTime(*local, zone)));
    if (!it) return Walk::Unsure;
    int seen = 0;
    bool passed = false;
    while (true) {
      icaltimetype next = icalrecur_iterator_next(it.get());
      if (icaltime_is_null_time(next)) break;
      // The cap counts everything the rule yields, including DTSTART and excluded instances, so
      // the work per rule is bounded even if nothing is emitted. A rule that yields exactly the
      // cap ends on the null time above and stays Complete; one more makes the walk Truncated.
      if (++seen > kMaxExpandedInstances) break;
      LocalTime t{next.year, next.month, next.day, next.hour, next.minute, next.second,
                  next.is_date != 0, local->utc};
      // The rule steps in wall-clock time and each result is converted separately. A daily 09:00
      // instance thus stays at 09:00 across a clock change, while its instant moves by the change
      // in offset.
      const Instant start =
          zone != nullptr && !local->utc
              ? static_cast<Instant>(icaltime_as_timet_with_zone(next, const_cast<icaltimezone*>(zone)))
              : civilInstant(t);
      // The iterator yields starts in ascending order, so the first one past the limit ends this
      // rule, and the walk still counts as complete up to the limit.
      if (start > until) {
        passed = true;
        break;
      }
      if (start == *base.dtstart) continue;
      if (emit(start, std::nullopt)) return Walk::Stopped;
    }
    if (seen > kMaxExpandedInstances && !passed) result = Walk::Truncated;
  }
  return result;
}

// A VFREEBUSY by its start and end or by its FREEBUSY periods. span, when
// given, is widened to all of them; a period that cannot be read opens it
// and counts as matching.
bool freeBusyHolds(const IcsComponent& c, const Fields& f, Evaluation& ev, Instant s, Instant e,
                   Span* span) {
  auto widen = [&](Instant lo, Instant hi) {
    if (span == nullptr) return;
    span->lo = std::min(span->lo, lo);
    span->hi = std::max(span->hi, hi);
  };
  bool holds = false;
  if (f.dtstart && f.dtend) {
    widen(*f.dtstart, *f.dtend);
    holds = s <= *f.dtend && e > *f.dtstart;
  }
  auto fb = c.props.find("FREEBUSY");
  if (fb == c.props.end()) return holds;
  // Start and end alone do not settle the answer: the periods are read as well, and either source
  // can make the component match.
  for (const IcsProperty& p : fb->second) {
    for (std::string_view v : splitList(p.value)) {
      const size_t slash = v.find('/');
      std::optional<Instant> start, end;
      if (slash != std::string_view::npos) {
        start = ev.instant(p, v.substr(0, slash), nullptr);
        std::string_view tail = v.substr(slash + 1);
        if (!tail.empty() && (tail[0] == 'P' || tail[0] == '+')) {
          auto d = durationSeconds(tail);
          if (d && start) end = *start + *d;
        } else {
          end = ev.instant(p, tail, nullptr);
        }
      }
      if (!start || !end) {
        if (span != nullptr) *span = Span{kOpenStart, kOpenEnd};
        return true;
      }
      widen(*start, *end);
      // The loop goes on after a hit because span has to take in the later periods too.
      holds = holds || (s < *end && e > *start);
    }
  }
  return holds;
}

// A VALARM by its trigger, for each instance of the component it belongs to.
bool alarmHolds(const IcsComponent& alarm, const IcsComponent* parent, Evaluation& ev, Instant s,
                Instant e) {
  const IcsProperty* trigger = firstProp(alarm, "TRIGGER");
  if (trigger == nullptr) return true;
  std::vector<Instant> offsets{0};
  if (const IcsProperty* repeat = firstProp(alarm, "REPEAT")) {
    const IcsProperty* every = firstProp(alarm, "DURATION");
    int count = 0;
    for (char ch : repeat->value) {
      // The cap is tested before each multiplication, so a long run of digits cannot overflow
      // count. Anything but digits makes the repetition unknown, and the alarm is kept.
      if (ch < '0' || ch > '9' || count > kMaxExpandedInstances) return true;
      count = count * 10 + (ch - '0');
    }
    if (count > kMaxExpandedInstances) return true;
    if (count > 0) {
      if (every == nullptr) return true;
      auto step = durationSeconds(every->value);
      if (!step) return true;
      // Each repetition adds one step to the first ring: REPEAT 2 with a DURATION of 300 seconds
      // gives the offsets 0, 300 and 600.
      for (int k = 1; k <= count; ++k) offsets.push_back(*step * k);
    }
  }
  auto hits = [&](Instant at) {
    for (Instant off : offsets) {
      if (s <= at + off && e > at + off) return true;
    }
    return false;
  };
  const std::string* type = firstParam(*trigger, "VALUE");
  // An absolute trigger rings at one fixed time, so neither the parent nor its recurrence matters.
  if (type != nullptr && upperAscii(*type) == "DATE-TIME") {
    auto at = ev.instant(*trigger);
    return !at || hits(*at);
  }
  auto lead = durationSeconds(trigger->value);
  if (!lead) return true;
  if (parent == nullptr) return true;
  const Kind parentKind = kindOf(parent->name);
  Fields f = readFields(*parent, ev);
  if (f.unreadable || !f.dtstart) return true;
  const std::string* related = firstParam(*trigger, "RELATED");
  const bool fromEnd = related != nullptr && upperAscii(*related) == "END";
  // An alarm that rings before its anchor lets an instance starting after the range still ring
  // inside it. With a lead of -900 and offsets 0 and 300, earliest is -900 and the walk runs to e
  // + 900. A positive value does not shorten the walk.
  const Instant earliest = *lead + *std::min_element(offsets.begin(), offsets.end());
  bool found = false, unsure = false;
  Walk w = forEachInstance(*parent, f, ev, e >= kOpenEnd ? kOpenEnd : e - std::min<Instant>(earliest, 0),
                           [&](const Instance& in) {
                             Instant anchor = *in.f.dtstart;
                             if (fromEnd) {
                               if (parentKind == Kind::Event) {
                                 anchor = eventEnd(in);
                               } else if (in.f.due) {
                                 anchor = *in.f.due;
                               } else if (in.f.duration) {
                                 anchor = *in.f.dtstart + *in.f.duration;
                               } else {
                                 // The trigger counts from an end that this parent does not state.
                                 // Returning true only stops the walk; the flag then makes the
                                 // alarm match.
                                 unsure = true;
                                 return true;
                               }
                             }
                             found = hits(anchor + *lead);
                             return found;
                           });
  if (found || unsure) return true;
  // No hit among the visited instances proves nothing if more follow or if they could not be
  // listed, so both outcomes count as a match.
  return w == Walk::Truncated || w == Walk::Unsure;
}

bool rangeHolds(const IcsComponent& c, const IcsComponent* parent, Evaluation& ev, Instant s,
                Instant e) {
  const Kind kind = kindOf(c.name);
  if (kind == Kind::Alarm) return alarmHolds(c, parent, ev, s, e);
  if (kind == Kind::Other) return true;
  Fields f = readFields(c, ev);
  if (f.unreadable) return true;
  if (kind == Kind::FreeBusy) return freeBusyHolds(c, f, ev, s, e, nullptr);
  // An instance that starts after the range can still meet it only by a
  // DUE before its start.
  Instant slack = 0;
  // With DTSTART 500 and DUE 300 the slack is 200. For a range ending at 350 the walk then runs to
  // 550, reaches the instance at 500, and finds that its DUE lies inside the range.
  if (f.due && f.dtstart && *f.due < *f.dtstart) slack = *f.dtstart - *f.due;
  bool found = false;
  Walk w = forEachInstance(c, f, ev, e >= kOpenEnd ? kOpenEnd : e + slack,
                           [&](const Instance& in) { return found = instanceHolds(kind, in, s, e); });
  if (found) return true;
  return w == Walk::Truncated || w == Walk::Unsure;
}

std::string unescapeText(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    // A backslash as the very last character has nothing to escape and is kept. Apart from n and
    // N, which become a line break, an escaped character stands for itself.
    if (v[i] == '\\' && i + 1 < v.size()) {
      const char n = v[++i];
      out += (n == 'n' || n == 'N') ? '\n' : n;
    } else {
      out += v[i];
    }
  }
  return out;
}

bool containsText(std::string_view hay, std::string_view needle, bool foldCase) {
  if (!foldCase) return hay.find(needle) != std::string_view::npos;
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(),
                        [](char a, char b) { return asciiLower(a) == asciiLower(b); });
  // An empty needle is found in every text. The extra test is for an empty hay, where the search
  // result equals the end even though the needle was found.
  return it != hay.end() || needle.empty();
}

bool textHolds(const TextCondition& cond, std::string_view value) {
  // Every collation except i;octet folds ASCII case, including the empty one. Names outside the
  // supported set are not rejected here; unsupportedCollation reports them.
  const bool found = containsText(value, cond.text, cond.collation != "i;octet");
  return cond.negate ? !found : found;
}

bool paramHolds(const ParameterFilter& filter, const IcsProperty& p) {
  auto it = p.params.find(upperAscii(filter.name));
  const bool present = it != p.params.end();
  if (filter.isNotDefined) return !present;
  if (!present) return false;
  if (!filter.textMatch) return true;
  // One value is enough. With a negated condition this means that some value lacks the text, not
  // that all of them do.
  for (const std::string& v : it->second) {
    if (textHolds(*filter.textMatch, v)) return true;
  }
  return false;
}

bool propRangeHolds(const IcsProperty& p, Evaluation& ev, Instant s, Instant e) {
  for (std::string_view v : splitList(p.value)) {
    bool isDate = false;
    auto t = ev.instant(p, v, &isDate);
    if (!t) return true;
    // A date covers its whole day, while a time is a single moment: for a range starting at noon,
    // that day's date still matches but a 09:00 value does not.
    if (isDate ? (s < *t + kDay && e > *t) : (s <= *t && e > *t)) return true;
  }
  return false;
}

bool propHolds(const PropertyFilter& filter, const IcsComponent& c, Evaluation& ev) {
  auto it = c.props.find(upperAscii(filter.name));
  const bool present = it != c.props.end() && !it->second.empty();
  if (filter.isNotDefined) return !present;
  if (!present) return false;
  const bool ranged = filter.start || filter.end;
  const Instant s = filter.start ? filter.start->time_since_epoch().count() : kOpenStart;
  const Instant e = filter.end ? filter.end->time_since_epoch().count() : kOpenEnd;
  // The range, the text and the parameters must all hold on the same property. Two ATTENDEE lines,
  // one with the right text and the other with the right parameter, do not match together.
  for (const IcsProperty& p : it->second) {
    if (ranged && !propRangeHolds(p, ev, s, e)) continue;
    if (filter.textMatch && !textHolds(*filter.textMatch, unescapeText(p.value))) continue;
    bool params = true;
    for (const ParameterFilter& pf : filter.params) {
      if (!paramHolds(pf, p)) {
        params = false;
        break;
      }
    }
    if (params) return true;
  }
  return false;
}

// Declared ahead because it and componentHolds call each other. Each round goes one level down the
// filter, so the depth follows the nesting of the filter and not that of the calendar.
bool anyChildHolds(const ComponentFilter& filter, const IcsComponent& parent, Evaluation& ev);

bool componentHolds(const ComponentFilter& filter, const IcsComponent& c, const IcsComponent* parent,
                    Evaluation& ev) {
  if (filter.start || filter.end) {
    const Instant s = filter.start ? filter.start->time_since_epoch().count() : kOpenStart;
    const Instant e = filter.end ? filter.end->time_since_epoch().count() : kOpenEnd;
    // A range placed on the calendar itself or on an unknown component type excludes nothing,
    // since rangeHolds accepts those kinds.
    if (!rangeHolds(c, parent, ev, s, e)) return false;
  }
  for (const PropertyFilter& pf : filter.props) {
    if (!propHolds(pf, c, ev)) return false;
  }
  for (const ComponentFilter& sub : filter.comps) {
    if (!anyChildHolds(sub, c, ev)) return false;
  }
  return true;
}

bool anyChildHolds(const ComponentFilter& filter, const IcsComponent& parent, Evaluation& ev) {
  const std::string name = upperAscii(filter.name);
  bool any = false;
  for (const IcsComponent& child : parent.children) {
    if (child.name != name) continue;
    any = true;
    if (filter.isNotDefined) return false;
    // The parent is passed on for alarms, whose trigger may be relative to it. The calendar object
    // has no times of its own, so its direct children get none.
    if (componentHolds(filter, child, parent.name == "VCALENDAR" ? nullptr : &parent, ev)) {
      return true;
    }
  }
  return filter.isNotDefined && !any;
}

std::optional<UtcTime> boundTime(Instant t) {
  if (t <= kOpenStart || t >= kOpenEnd) return std::nullopt;
  return UtcTime(std::chrono::seconds(t));
}

// The collected pointers refer into the filter, which must stay alive and unchanged while they are
// used.
void collations(const ComponentFilter& f, std::vector<const TextCondition*>& out) {
  for (const PropertyFilter& p : f.props) {
    if (p.textMatch) out.push_back(&*p.textMatch);
    for (const ParameterFilter& q : p.params) {
      if (q.textMatch) out.push_back(&*q.textMatch);
    }
  }
  for (const ComponentFilter& c : f.comps) collations(c, out);
}

}  // namespace

bool supportedCollation(std::string_view collation) {
  return collation.empty() || collation == "i;ascii-casemap" || collation == "i;octet";
}

std::optional<std::string> unsupportedCollation(const ComponentFilter& filter) {
  std::vector<const TextCondition*> all;
  collations(filter, all);
  for (const TextCondition* t : all) {
    if (!supportedCollation(t->collation)) return t->collation;
  }
  return std::nullopt;
}

bool matchesFilter(const ComponentFilter& filter, const IcsComponent& calendar) {
  // The top filter stands for the calendar object whatever name it gives.
  if (filter.isNotDefined) return false;
  Evaluation ev(calendar);
  return componentHolds(filter, calendar, nullptr, ev);
}

Preselection preselectionOf(const IcsComponent& calendar) {
  Preselection out;
  for (const IcsComponent& child : calendar.children) out.componentTypes.push_back(child.name);
  std::sort(out.componentTypes.begin(), out.componentTypes.end());
  out.componentTypes.erase(std::unique(out.componentTypes.begin(), out.componentTypes.end()),
                           out.componentTypes.end());

  Evaluation ev(calendar);
  // The bounds start crossed over, so the first widening sets both, and lo > hi afterwards means
  // that no component added a span.
  Span all{kOpenEnd, kOpenStart};
  auto widen = [&](const Span& s) {
    all.lo = std::min(all.lo, s.lo);
    all.hi = std::max(all.hi, s.hi);
  };
  for (const IcsComponent& child : calendar.children) {
    const Kind kind = kindOf(child.name);
    // Time zones, unknown types and alarms add no span. That is consistent because candidateTestOf
    // takes a range only from the four kinds handled here.
    if (kind == Kind::Alarm || kind == Kind::Other) continue;
    Fields f = readFields(child, ev);
    if (f.unreadable) {
      widen(Span{kOpenStart, kOpenEnd});
      continue;
    }
    if (kind == Kind::FreeBusy) {
      Span fb{kOpenEnd, kOpenStart};
      // Called only for its effect on fb; the result is not needed. A component without start and
      // end and without periods leaves fb crossed over and adds nothing.
      freeBusyHolds(child, f, ev, kOpenStart, kOpenEnd, &fb);
      if (fb.lo <= fb.hi) widen(fb);
      continue;
    }
    Span seen{kOpenEnd, kOpenStart};
    Walk w = forEachInstance(child, f, ev, kOpenEnd, [&](const Instance& in) {
      if (auto s = instanceSpan(kind, in)) {
        seen.lo = std::min(seen.lo, s->lo);
        seen.hi = std::max(seen.hi, s->hi);
      }
      return false;
    });
    if (w == Walk::Unsure) {
      seen = Span{kOpenStart, kOpenEnd};
    } else if (w == Walk::Truncated) {
      // More instances follow than were walked, so no finite end would be right. A weekly rule
      // without COUNT or UNTIL ends up with no last bound, which is written to the row as
      // infinity.
      seen.hi = kOpenEnd;
      if (seen.lo > seen.hi) seen.lo = kOpenStart;
    }
    if (seen.lo <= seen.hi) widen(seen);
  }
  // Nothing that a range can meet: no narrowing by time at all.
  if (all.lo > all.hi) return out;
  // An open side becomes an empty bound, so a single unreadable component leaves the whole object
  // without limits in time.
  out.first = boundTime(all.lo);
  out.last = boundTime(all.hi);
  return out;
}

CandidateTest candidateTestOf(const ComponentFilter& filter) {
  CandidateTest test;
  if (filter.isNotDefined) return test;
  auto plain = [](const ComponentFilter& f) {
    return !f.isNotDefined && !f.start && !f.end && f.props.empty();
  };
  // True only when the filter asks for nothing but the presence of component types directly under
  // the calendar. A range, a property, a deeper level or a demand for absence needs the object
  // itself to be read.
  test.typesDecide = plain(filter) && std::all_of(filter.comps.begin(), filter.comps.end(),
                                                  [&](const ComponentFilter& sub) {
                                                    return plain(sub) && sub.comps.empty();
                                                  });
  for (const ComponentFilter& sub : filter.comps) {
    // A demand for absence must not add its type, or the rows that satisfy it would be the ones
    // left out. The types that are added must all be present, because componentHolds requires
    // every sub-filter to hold.
    if (sub.isNotDefined) continue;
    const std::string name = upperAscii(sub.name);
    test.componentTypes.push_back(name);
    const Kind kind = kindOf(name);
    const bool spanned = kind == Kind::Event || kind == Kind::Todo || kind == Kind::Journal ||
                         kind == Kind::FreeBusy;
    // The first usable range is taken and later ones are ignored here. Since every sub-filter must
    // hold, narrowing by one of them loses no match, and matchesFilter still tests the rest.
    if (!test.hasRange && spanned && (sub.start || sub.end)) {
      test.hasRange = true;
      test.start = sub.start;
      test.end = sub.end;
    }
  }
  std::sort(test.componentTypes.begin(), test.componentTypes.end());
  test.componentTypes.erase(std::unique(test.componentTypes.begin(), test.componentTypes.end()),
                            test.componentTypes.end());
  return test;
}

}  // namespace orrery
