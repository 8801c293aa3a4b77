// The fixture calendar of the query tests and its table of filter cases,
// each with the objects the owner and a grantee must get.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ics/ics.h"
#include "store/calendar_store.h"

namespace orrery {
namespace query_cases {

// The body must consist of whole components ending in CRLF, since it is joined directly to the
// calendar's closing line. Text that cannot be read fails the test and gives an empty component,
// because a function that returns a value cannot use a fatal assertion.
inline IcsComponent parse(const std::string& body) {
  const std::string text = "BEGIN:VCALENDAR\r\nPRODID:p\r\nVERSION:2.0\r\n" + body + "END:VCALENDAR\r\n";
  StringSource src(text);
  auto tree = ReadCalendarText(src);
  EXPECT_TRUE(tree) << tree.error().Message();
  return tree ? std::move(tree).value() : IcsComponent{};
}

// The body's lines must each end in CRLF, the last one included, or END:VEVENT would run into it.
// Calling this twice with one uid gives a series and its override, as the "moved" object does.
inline std::string event(const std::string& uid, const std::string& body) {
  return "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20240101T000000Z\r\n" + body + "END:VEVENT\r\n";
}

// Summer time runs from the last Sunday of March to the last Sunday of October. In 2024 it starts
// on 31 March, so the zoned event on 1 March uses +0100.
inline const char* kBerlin =
    "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\n"
    "BEGIN:DAYLIGHT\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nTZNAME:CEST\r\n"
    "DTSTART:19700329T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\n"
    "BEGIN:STANDARD\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nTZNAME:CET\r\n"
    "DTSTART:19701025T030000\r\nRRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\n"
    "END:VTIMEZONE\r\n";

// The fixture calendar: one object per name.
inline const std::map<std::string, std::string>& fixture() {
  // Built once, on the first call, so the returned reference stays valid. The keys serve as object
  // file names in the store tests and as the members of the expected sets, so renaming one means
  // changing the table below too. A new object may also fall into ranges of existing cases.
  static const std::map<std::string, std::string> objects = {
      {"single", event("single",
                       "DTSTART:20240110T100000Z\r\nDTEND:20240110T110000Z\r\n"
                       "SUMMARY:Team Meeting\r\n"
                       "ATTENDEE;PARTSTAT=ACCEPTED:mailto:a@example.com\r\n"
                       "ATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:b@example.com\r\n"
                       "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\n")},
      // Mondays 1, 8, 15, 22 and 29 January.
      {"weekly", event("weekly",
                       "DTSTART:20240101T090000Z\r\nDTEND:20240101T100000Z\r\n"
                       "RRULE:FREQ=WEEKLY;COUNT=5\r\nSUMMARY:Standup\r\n")},
      {"allday", event("allday", "DTSTART;VALUE=DATE:20240215\r\nSUMMARY:Holiday\r\n")},
      // 00:30 to 01:30 in Berlin on 1 March is 23:30 to 00:30 UTC.
      {"zoned", std::string(kBerlin) +
                    event("zoned",
                          "DTSTART;TZID=Europe/Berlin:20240301T003000\r\n"
                          "DTEND;TZID=Europe/Berlin:20240301T013000\r\nSUMMARY:Late\r\n")},
      // 2 and 4 January; the 3rd is excluded.
      {"exdate", event("exdate",
                       "DTSTART:20240102T120000Z\r\nDTEND:20240102T130000Z\r\n"
                       "RRULE:FREQ=DAILY;COUNT=3\r\nEXDATE:20240103T120000Z\r\n")},
      // 5, 6, 7 January, the 6th moved to the 10th.
      {"moved", event("moved",
                      "DTSTART:20240105T150000Z\r\nDTEND:20240105T160000Z\r\n"
                      "RRULE:FREQ=DAILY;COUNT=3\r\n") +
                    event("moved",
                          "RECURRENCE-ID:20240106T150000Z\r\nDTSTART:20240110T150000Z\r\n"
                          "DTEND:20240110T160000Z\r\n")},
      {"todo-due", "BEGIN:VTODO\r\nUID:t1\r\nDTSTAMP:20240101T000000Z\r\n"
                   "DUE:20240120T170000Z\r\nSUMMARY:File taxes\r\nEND:VTODO\r\n"},
      {"todo-open", "BEGIN:VTODO\r\nUID:t2\r\nDTSTAMP:20240101T000000Z\r\n"
                    "SUMMARY:Someday\r\nEND:VTODO\r\n"},
      {"journal", "BEGIN:VJOURNAL\r\nUID:j\r\nDTSTAMP:20240101T000000Z\r\n"
                  "DTSTART;VALUE=DATE:20240125\r\nSUMMARY:Notes\r\nEND:VJOURNAL\r\n"},
      // 12:00 to 14:00 on 1 March.
      {"duration", event("duration", "DTSTART:20240301T120000Z\r\nDURATION:PT2H\r\n")},
      // 12 and 19 March for the owner; a grantee sees no rule, so the 12th only.
      {"confidential", event("confidential",
                             "CLASS:CONFIDENTIAL\r\nSUMMARY:Secret Interview\r\n"
                             "LOCATION:HQ\r\nDTSTART:20240312T100000Z\r\n"
                             "DTEND:20240312T110000Z\r\nRRULE:FREQ=WEEKLY;COUNT=2\r\n")},
      {"private", event("private",
                        "CLASS:PRIVATE\r\nSUMMARY:Doctor\r\nDTSTART:20240313T100000Z\r\n"
                        "DTEND:20240313T110000Z\r\n")},
  };
  return objects;
}

// Reads fixed positions and does not check the T or the Z, so the text must have exactly this
// layout and be in UTC.
inline UtcTime at(const char* text) {
  // YYYYMMDDTHHMMSSZ
  std::string s(text);
  // std::stoi reads base 10 by default, so a field such as "09" gives 9 and is not taken for
  // octal.
  auto n = [&](size_t from, size_t len) { return std::stoi(s.substr(from, len)); };
  using namespace std::chrono;
  // "20240229T234500Z" gives the day 2024-02-29 plus 23 hours, 45 minutes and 0 seconds; offset 9
  // steps over the T.
  return sys_days{year{n(0, 4)} / n(4, 2) / n(6, 2)} + hours{n(9, 2)} + minutes{n(11, 2)} +
         seconds{n(13, 2)};
}

// With only a name set, the filter asks no more than that such a component is present.
inline ComponentFilter comp(std::string name) {
  ComponentFilter f;
  f.name = std::move(name);
  return f;
}
// A null bound leaves that side open. The start is included and the end is not: an event that ends
// at 10:00 is outside a range starting at 10:00, as the case after the last weekly instance shows.
inline ComponentFilter ranged(std::string name, const char* start, const char* end) {
  ComponentFilter f = comp(std::move(name));
  if (start != nullptr) f.start = at(start);
  if (end != nullptr) f.end = at(end);
  return f;
}
// A filter describes the object from its root, so conditions on an event or to-do have to sit one
// level below VCALENDAR.
inline ComponentFilter within(ComponentFilter inner) {
  ComponentFilter top = comp("VCALENDAR");
  top.comps.push_back(std::move(inner));
  return top;
}
// Works on its own copy of the filter and returns it, so calls can be nested inside the table.
inline ComponentFilter withProp(ComponentFilter f, PropertyFilter p) {
  f.props.push_back(std::move(p));
  return f;
}
// The text only has to occur somewhere in the value: "meeting" finds "Team Meeting". Under i;octet
// the bytes are compared, so the lower-case "m" no longer matches. With negate set, the property
// must still be present but must not contain the text.
inline PropertyFilter textProp(std::string name, std::string text, bool negate = false,
                        std::string collation = "") {
  PropertyFilter p;
  p.name = std::move(name);
  p.textMatch = TextCondition{std::move(text), negate, std::move(collation)};
  return p;
}

using Names = std::set<std::string>;

// Kept by hand: a new fixture object with a VEVENT must be added here, or the cases for events and
// for objects without a to-do will fail. The two to-dos and the journal are the objects left out.
inline const Names kEvents = {"single", "weekly", "allday", "zoned", "exdate",
                       "moved",  "duration", "confidential", "private"};

// One filter with the exact sets both users must get. Extra names count as failures just as
// missing ones do.
struct Case {
  const char* label;
  ComponentFilter filter;
  Names owner;
  // Unset and empty differ: an empty set says that the grantee gets nothing. A set is needed where
  // redaction changes the answer, as with "secret", which finds the confidential event for the
  // owner and nothing for the grantee.
  std::optional<Names> grantee;  // unset: the owner's set less "private"

  // For the "events" case the owner's nine names become eight. The confidential event stays in,
  // since a grantee sees it in redacted form. Erasing "private" where it is not in the set does
  // nothing.
  Names forGrantee() const {
    if (grantee) return *grantee;
    Names out = owner;
    out.erase("private");
    return out;
  }
};

inline std::vector<Case> cases() {
  PropertyFilter accepted;
  accepted.name = "ATTENDEE";
  // The fixture stores ACCEPTED in capitals while the filter asks in lower case, so this case also
  // covers matching that ignores case.
  accepted.params.push_back(ParameterFilter{"PARTSTAT", false, TextCondition{"accepted", false, ""}});
  // A copy, so changing its text below leaves the accepted filter as it is. No attendee in the
  // fixture has declined, so it must find nothing.
  PropertyFilter declined = accepted;
  declined.params[0].textMatch->text = "DECLINED";
  PropertyFilter noAttendee;
  noAttendee.name = "ATTENDEE";
  // Turns the condition round: events without any ATTENDEE match. Only "single" has attendees, so
  // the other eight events are expected.
  noAttendee.isNotDefined = true;
  ComponentFilter noTodo = comp("VTODO");
  // Placed directly under VCALENDAR, this selects objects that hold no VTODO at all, which are the
  // events and the journal.
  noTodo.isNotDefined = true;
  ComponentFilter alarm = comp("VEVENT");
  // The trigger fires 15 minutes before the 10:00 start, at 09:45, inside the window from 09:40 to
  // 09:50. The event itself lies outside it, so a match can only come from the alarm.
  alarm.comps.push_back(ranged("VALARM", "20240110T094000Z", "20240110T095000Z"));
  PropertyFilter startIn;
  startIn.name = "DTSTART";
  // Tests the value of DTSTART and not the span of the event. The all-day event on 15 February is
  // the only one that starts on that day.
  startIn.start = at("20240215T000000Z");
  startIn.end = at("20240216T000000Z");
  Names everything;
  // Taken from the fixture, so a new object enters the unfiltered case by itself, unlike the
  // hand-kept sets.
  for (const auto& [name, body] : fixture()) everything.insert(name);
  Names allButTodos = kEvents;
  allButTodos.insert("journal");

  return {
      {"no filter", ComponentFilter{}, everything, std::nullopt},
      {"events", within(comp("VEVENT")), kEvents, std::nullopt},
      {"to-dos", within(comp("VTODO")), {"todo-due", "todo-open"}, std::nullopt},
      {"journals", within(comp("VJOURNAL")), {"journal"}, std::nullopt},
      {"lower-case name", within(comp("vtodo")), {"todo-due", "todo-open"}, std::nullopt},
      {"no to-do in it", within(noTodo), allButTodos, std::nullopt},
      {"weekly instance on the 22nd",
       within(ranged("VEVENT", "20240120T000000Z", "20240123T000000Z")), {"weekly"}, std::nullopt},
      {"after the last weekly instance",
       within(ranged("VEVENT", "20240129T100000Z", "20240201T000000Z")), Names{}, std::nullopt},
      {"February: all-day and the zoned event in UTC",
       within(ranged("VEVENT", "20240201T000000Z", "20240301T000000Z")), {"allday", "zoned"},
       std::nullopt},
      {"zoned by its UTC time", within(ranged("VEVENT", "20240229T230000Z", "20240229T234500Z")),
       {"zoned"}, std::nullopt},
      {"zoned not by its wall clock",
       within(ranged("VEVENT", "20240301T010000Z", "20240301T020000Z")), Names{}, std::nullopt},
      {"excluded date", within(ranged("VEVENT", "20240103T000000Z", "20240104T000000Z")), Names{},
       std::nullopt},
      {"after the excluded date", within(ranged("VEVENT", "20240104T000000Z", "20240105T000000Z")),
       {"exdate"}, std::nullopt},
      {"moved instance's old slot",
       within(ranged("VEVENT", "20240106T000000Z", "20240107T000000Z")), Names{}, std::nullopt},
      {"moved instance's new slot",
       within(ranged("VEVENT", "20240110T150000Z", "20240110T160000Z")), {"moved"}, std::nullopt},
      {"inside a duration", within(ranged("VEVENT", "20240301T130000Z", "20240301T133000Z")),
       {"duration"}, std::nullopt},
      {"just after a duration", within(ranged("VEVENT", "20240301T140000Z", "20240301T150000Z")),
       Names{}, std::nullopt},
      {"open end", within(ranged("VEVENT", "20240312T000000Z", nullptr)),
       {"confidential", "private"}, Names{"confidential"}},
      {"open start", within(ranged("VEVENT", nullptr, "20240101T093000Z")), {"weekly"},
       std::nullopt},
      {"to-dos around a due date", within(ranged("VTODO", "20240120T000000Z", "20240121T000000Z")),
       {"todo-due", "todo-open"}, std::nullopt},
      {"to-dos after the due date", within(ranged("VTODO", "20240201T000000Z", "20240301T000000Z")),
       {"todo-open"}, std::nullopt},
      {"journal day", within(ranged("VJOURNAL", "20240125T120000Z", "20240125T130000Z")),
       {"journal"}, std::nullopt},
      {"alarm trigger", within(alarm), {"single"}, std::nullopt},
      {"property time range", within(withProp(comp("VEVENT"), startIn)), {"allday"}, std::nullopt},
      {"summary, ascii-casemap", within(withProp(comp("VEVENT"), textProp("SUMMARY", "meeting"))),
       {"single"}, std::nullopt},
      {"summary, octet, wrong case",
       within(withProp(comp("VEVENT"), textProp("SUMMARY", "meeting", false, "i;octet"))), Names{},
       std::nullopt},
      {"summary, octet", within(withProp(comp("VEVENT"), textProp("SUMMARY", "Meeting", false, "i;octet"))),
       {"single"}, std::nullopt},
      {"negated: present and not containing",
       within(withProp(comp("VTODO"), textProp("SUMMARY", "taxes", true))), {"todo-open"},
       std::nullopt},
      {"parameter text", within(withProp(comp("VEVENT"), accepted)), {"single"}, std::nullopt},
      {"parameter text absent", within(withProp(comp("VEVENT"), declined)), Names{}, std::nullopt},
      {"property not defined", within(withProp(comp("VEVENT"), noAttendee)),
       {"weekly", "allday", "zoned", "exdate", "moved", "duration", "confidential", "private"},
       std::nullopt},
      {"confidential text only for the owner",
       within(withProp(comp("VEVENT"), textProp("SUMMARY", "secret"))), {"confidential"}, Names{}},
      {"confidential location only for the owner",
       within(withProp(comp("VEVENT"), textProp("LOCATION", "HQ"))), {"confidential"}, Names{}},
      {"redaction text only for the grantee",
       within(withProp(comp("VEVENT"), textProp("SUMMARY", "busy"))), Names{}, Names{"confidential"}},
      {"confidential rule only for the owner",
       within(ranged("VEVENT", "20240319T000000Z", "20240320T000000Z")), {"confidential"}, Names{}},
      {"confidential time kept", within(ranged("VEVENT", "20240312T000000Z", "20240313T000000Z")),
       {"confidential"}, Names{"confidential"}},
      {"private time never for the grantee",
       within(ranged("VEVENT", "20240313T000000Z", "20240314T000000Z")), {"private"}, Names{}},
      {"private text never for the grantee",
       within(withProp(comp("VEVENT"), textProp("SUMMARY", "doctor"))), {"private"}, Names{}},
  };
}

}  // namespace query_cases
}  // namespace orrery
