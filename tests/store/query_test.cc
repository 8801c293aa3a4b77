// calendar-query filters evaluated on component trees, as the owner and as
// a grantee sees them, and the pre-selection values that must never rule
// out an object the filter would keep.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "ics/ics.h"
#include "store/db/internal.h"
#include "store/db/query.h"

namespace orrery {
namespace {

using std::chrono::sys_days;

IcsComponent parse(const std::string& body) {
  const std::string text = "BEGIN:VCALENDAR\r\nPRODID:p\r\nVERSION:2.0\r\n" + body + "END:VCALENDAR\r\n";
  StringSource src(text);
  auto tree = ReadCalendarText(src);
  EXPECT_TRUE(tree) << tree.error().Message();
  return tree ? std::move(tree).value() : IcsComponent{};
}

std::string event(const std::string& uid, const std::string& body) {
  return "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20240101T000000Z\r\n" + body + "END:VEVENT\r\n";
}

const char* kBerlin =
    "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\n"
    "BEGIN:DAYLIGHT\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nTZNAME:CEST\r\n"
    "DTSTART:19700329T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\n"
    "BEGIN:STANDARD\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nTZNAME:CET\r\n"
    "DTSTART:19701025T030000\r\nRRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\n"
    "END:VTIMEZONE\r\n";

// The fixture calendar: one object per name.
const std::map<std::string, std::string>& fixture() {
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

UtcTime at(const char* text) {
  // YYYYMMDDTHHMMSSZ
  std::string s(text);
  auto n = [&](size_t from, size_t len) { return std::stoi(s.substr(from, len)); };
  using namespace std::chrono;
  return sys_days{year{n(0, 4)} / n(4, 2) / n(6, 2)} + hours{n(9, 2)} + minutes{n(11, 2)} +
         seconds{n(13, 2)};
}

ComponentFilter comp(std::string name) {
  ComponentFilter f;
  f.name = std::move(name);
  return f;
}
ComponentFilter ranged(std::string name, const char* start, const char* end) {
  ComponentFilter f = comp(std::move(name));
  if (start != nullptr) f.start = at(start);
  if (end != nullptr) f.end = at(end);
  return f;
}
ComponentFilter within(ComponentFilter inner) {
  ComponentFilter top = comp("VCALENDAR");
  top.comps.push_back(std::move(inner));
  return top;
}
ComponentFilter withProp(ComponentFilter f, PropertyFilter p) {
  f.props.push_back(std::move(p));
  return f;
}
PropertyFilter textProp(std::string name, std::string text, bool negate = false,
                        std::string collation = "") {
  PropertyFilter p;
  p.name = std::move(name);
  p.textMatch = TextCondition{std::move(text), negate, std::move(collation)};
  return p;
}

using Names = std::set<std::string>;

Names matching(const ComponentFilter& filter, bool asGrantee) {
  Names out;
  for (const auto& [name, body] : fixture()) {
    IcsComponent tree = parse(body);
    if (asGrantee) {
      auto view = filterForOtherReader(std::move(tree), "Busy");
      if (!view) continue;
      tree = std::move(*view);
    }
    if (matchesFilter(filter, tree)) out.insert(name);
  }
  return out;
}

const Names kEvents = {"single", "weekly", "allday", "zoned", "exdate",
                       "moved",  "duration", "confidential", "private"};

struct Case {
  const char* label;
  ComponentFilter filter;
  Names owner;
  std::optional<Names> grantee;  // unset: the owner's set less "private"
};

std::vector<Case> cases() {
  PropertyFilter accepted;
  accepted.name = "ATTENDEE";
  accepted.params.push_back(ParameterFilter{"PARTSTAT", false, TextCondition{"accepted", false, ""}});
  PropertyFilter declined = accepted;
  declined.params[0].textMatch->text = "DECLINED";
  PropertyFilter noAttendee;
  noAttendee.name = "ATTENDEE";
  noAttendee.isNotDefined = true;
  ComponentFilter noTodo = comp("VTODO");
  noTodo.isNotDefined = true;
  ComponentFilter alarm = comp("VEVENT");
  alarm.comps.push_back(ranged("VALARM", "20240110T094000Z", "20240110T095000Z"));
  PropertyFilter startIn;
  startIn.name = "DTSTART";
  startIn.start = at("20240215T000000Z");
  startIn.end = at("20240216T000000Z");
  Names allButTodos = kEvents;
  allButTodos.insert("journal");

  return {
      {"no filter", ComponentFilter{}, Names{}, std::nullopt},  // filled in below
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

TEST(QueryFilter, FixtureTable) {
  std::vector<Case> table = cases();
  for (const auto& [name, body] : fixture()) table[0].owner.insert(name);
  for (const Case& c : table) {
    Names grantee = c.grantee ? *c.grantee : c.owner;
    if (!c.grantee) grantee.erase("private");
    EXPECT_EQ(matching(c.filter, false), c.owner) << c.label << " (owner)";
    EXPECT_EQ(matching(c.filter, true), grantee) << c.label << " (grantee)";
  }
}

// What cannot be read or known counts as a match, never as a miss.
TEST(QueryFilter, ConservativeWhereUnsure) {
  const ComponentFilter in2030 = within(ranged("VEVENT", "20300101T000000Z", "20300102T000000Z"));
  struct Unsure {
    const char* label;
    std::string body;
    bool matches;
  };
  const Unsure cases[] = {
      {"malformed start", event("a", "DTSTART:2024-01-10\r\n"), true},
      {"time zone not in the object", event("b", "DTSTART;TZID=Mars/Olympus:20240110T100000\r\n"),
       true},
      {"rule the library refuses", event("c", "DTSTART:20240110T100000Z\r\nRRULE:FREQ=SOMETIMES\r\n"),
       true},
      {"more instances than the bound before the range",
       event("d", "DTSTART:19900101T000000Z\r\nRRULE:FREQ=DAILY\r\n"), true},
      {"unbounded rule that reaches the range",
       event("e", "DTSTART:20290101T000000Z\r\nRRULE:FREQ=DAILY\r\n"), true},
      {"bounded rule that ends before it",
       event("f", "DTSTART:20290101T000000Z\r\nRRULE:FREQ=DAILY;COUNT=10\r\n"), false},
      {"unbounded weekly rule that skips the day",
       event("g", "DTSTART:20291230T120000Z\r\nDTEND:20291230T130000Z\r\nRRULE:FREQ=WEEKLY\r\n"),
       false},
  };
  for (const Unsure& c : cases) {
    EXPECT_EQ(matchesFilter(in2030, parse(c.body)), c.matches) << c.label;
  }
}

TEST(QueryFilter, CollationsNamed) {
  ComponentFilter f = within(withProp(comp("VEVENT"), textProp("SUMMARY", "x", false, "i;octet")));
  EXPECT_EQ(unsupportedCollation(f), std::nullopt);
  f.comps[0].props.push_back(textProp("LOCATION", "x", false, "i;unicode-casemap"));
  EXPECT_EQ(unsupportedCollation(f), std::optional<std::string>("i;unicode-casemap"));
}

TEST(Preselection, ValuesOfATree) {
  auto pre = preselectionOf(parse(fixture().at("weekly")));
  EXPECT_EQ(pre.componentTypes, std::vector<std::string>{"VEVENT"});
  EXPECT_EQ(pre.first, at("20240101T090000Z"));
  EXPECT_EQ(pre.last, at("20240129T100000Z"));

  pre = preselectionOf(parse(fixture().at("zoned")));
  EXPECT_EQ(pre.componentTypes, (std::vector<std::string>{"VEVENT", "VTIMEZONE"}));
  EXPECT_EQ(pre.first, at("20240229T233000Z"));
  EXPECT_EQ(pre.last, at("20240301T003000Z"));

  pre = preselectionOf(parse(event("e", "DTSTART:20240101T000000Z\r\nRRULE:FREQ=DAILY\r\n")));
  EXPECT_EQ(pre.first, at("20240101T000000Z"));
  EXPECT_EQ(pre.last, std::nullopt);

  pre = preselectionOf(parse(fixture().at("todo-open")));
  EXPECT_EQ(pre.first, std::nullopt);
  EXPECT_EQ(pre.last, std::nullopt);
}

// The database may only narrow: whatever the filter keeps, the candidate
// test on the stored values must keep too.
TEST(Preselection, NeverRulesOutAMatch) {
  auto overlaps = [](const Preselection& p, const CandidateTest& t) {
    for (const std::string& type : t.componentTypes) {
      if (!std::binary_search(p.componentTypes.begin(), p.componentTypes.end(), type)) return false;
    }
    if (!t.hasRange) return true;
    if (t.end && p.first && *p.first > *t.end) return false;
    if (t.start && p.last && *p.last < *t.start) return false;
    return true;
  };
  for (const Case& c : cases()) {
    const CandidateTest test = candidateTestOf(c.filter);
    for (const auto& [name, body] : fixture()) {
      IcsComponent tree = parse(body);
      const Preselection pre = preselectionOf(tree);
      if (matchesFilter(c.filter, tree)) {
        EXPECT_TRUE(overlaps(pre, test)) << c.label << ": " << name;
      }
    }
  }
  EXPECT_TRUE(candidateTestOf(within(ranged("VEVENT", "20240101T000000Z", nullptr))).hasRange);
  EXPECT_FALSE(candidateTestOf(ComponentFilter{}).narrows());
}

}  // namespace
}  // namespace orrery
