// calendar-query filters evaluated on component trees, as the owner and as
// a grantee sees them, and the pre-selection values that must never rule
// out an object the filter would keep.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "ics/ics.h"
#include "store/db/internal.h"
#include "store/db/query.h"
#include "store/query_cases.h"

namespace orrery {
namespace {

using namespace query_cases;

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

TEST(QueryFilter, FixtureTable) {
  for (const Case& c : cases()) {
    EXPECT_EQ(matching(c.filter, false), c.owner) << c.label << " (owner)";
    EXPECT_EQ(matching(c.filter, true), c.forGrantee()) << c.label << " (grantee)";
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

// Instances are expanded on the wall clock of their zone: 09:00 in Berlin is
// 08:00 UTC before the change to summer time and 07:00 UTC after it.
TEST(QueryFilter, RecurrenceKeepsTheWallClockAcrossSummerTime) {
  const IcsComponent weekly = parse(std::string(kBerlin) +
                                    event("w", "DTSTART;TZID=Europe/Berlin:20240320T090000\r\n"
                                               "DTEND;TZID=Europe/Berlin:20240320T093000\r\n"
                                               "RRULE:FREQ=WEEKLY;COUNT=3\r\n"));
  struct Slot {
    const char* start;
    const char* end;
    bool matches;
  };
  const Slot slots[] = {
      {"20240320T080000Z", "20240320T081500Z", true},
      {"20240327T080000Z", "20240327T081500Z", true},
      {"20240403T070000Z", "20240403T071500Z", true},
      {"20240403T080000Z", "20240403T081500Z", false},
      {"20240410T070000Z", "20240410T071500Z", false},  // after COUNT
  };
  for (const Slot& s : slots) {
    EXPECT_EQ(matchesFilter(within(ranged("VEVENT", s.start, s.end)), weekly), s.matches) << s.start;
  }
  EXPECT_EQ(preselectionOf(weekly).last, at("20240403T073000Z"));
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
