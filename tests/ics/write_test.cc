/*
 * Checks the way from a tree to calendar text, and the functions that change a tree before it is
 * written. Most inputs are given as text, read by readText and written by writeOutcome, so the
 * reader has to accept an input before the writer can refuse it. The expected errors also fix the
 * order of the checks: forbidden nested components come before rules that tie properties together,
 * then the exactly-one counts, then the at-most-one counts. The later tests look at the single
 * calls to the output function, the round trip, text escaping and the supply of DTSTAMP.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "ics/dump.h"
#include "ics/ics.h"

namespace orrery {
namespace {

// A read failure is recorded without stopping the test, because the ASSERT macros cannot be used
// in a function that returns a value. The caller then goes on with an empty component.
IcsComponent readText(std::string_view text) {
  StringSource source(text);
  auto tree = ReadCalendarText(source);
  EXPECT_TRUE(tree.ok()) << tree.error().Message();
  return tree.ok() ? std::move(tree).value() : IcsComponent{};
}

std::string writeOutcome(const IcsComponent& tree) {
  auto text = WriteCalendarTextToString(tree);
  return text.ok() ? *text : "error: " + text.error().Message();
}

// Holds the two properties a calendar must have exactly once, already in name order, so the same
// head serves for input and for expected output. Adding another VERSION after it is enough to
// trigger a count error.
const char kHead[] = "BEGIN:VCALENDAR\r\nPRODID:-//x//y//EN\r\nVERSION:2.0\r\n";

// A calendar around one component's text.
std::string calendar(std::string_view inner) {
  // The view is turned into a std::string first so that + applies.
  return kHead + std::string(inner) + "END:VCALENDAR\r\n";
}

// Gives an event its required DTSTAMP and UID and leaves it open: the caller adds further
// properties and the END:VEVENT line.
const char kEventHead[] = "BEGIN:VEVENT\r\nDTSTAMP:20240101T000000Z\r\nUID:1\r\n";

struct WriteCase {
  std::string label, in, want;  // want: the text written, or "error: <message>"
};

// Prints the label in place of the whole calendar when GoogleTest describes the parameter.
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.label; }

class WriteTest : public testing::TestWithParam<WriteCase> {};

TEST_P(WriteTest, Writes) {
  const WriteCase& c = GetParam();
  EXPECT_EQ(writeOutcome(readText(c.in)), c.want);
}

// Properties move ahead of children on writing, so the alarm read in mid-event ends up last.
// Quotes are written only where a value needs them: "a,b" keeps them, "plain" loses them, and the
// empty third value of D survives as a trailing comma. A lone CR can be read but not written. In
// the last case one blank is taken off the continued empty line, leaving a name that starts with a
// tab; written out, that line would read as a continuation of the one before. The small X
// component is there because a calendar without children is refused.
INSTANTIATE_TEST_SUITE_P(
    Lines, WriteTest,
    testing::Values(
        WriteCase{"properties in byte order of names, children after them",
                  calendar("BEGIN:VEVENT\nUID:1\nSUMMARY:s\nDTSTART:20240101T100000Z\n"
                           "BEGIN:VALARM\nACTION:DISPLAY\nEND:VALARM\nDTSTAMP:20240101T000000Z\n"
                           "ATTENDEE:a\nATTENDEE:b\nEND:VEVENT\n"),
                  calendar("BEGIN:VEVENT\r\nATTENDEE:a\r\nATTENDEE:b\r\nDTSTAMP:20240101T000000Z"
                           "\r\nDTSTART:20240101T100000Z\r\nSUMMARY:s\r\nUID:1\r\nBEGIN:VALARM\r\n"
                           "ACTION:DISPLAY\r\nEND:VALARM\r\nEND:VEVENT\r\n")},
        WriteCase{"parameters merged, sorted and quoted as needed",
                  calendar("X;B=\"a,b\";A=1,2;A=3;C=a,b;D=\"x:y\",\"p;q\",;E=\"plain\":v\r\n"
                           "BEGIN:X\r\nEND:X\r\n"),
                  calendar("X;A=1,2,3;B=\"a,b\";C=a,b;D=\"x:y\",\"p;q\",;E=plain:v\r\n"
                           "BEGIN:X\r\nEND:X\r\n")},
        WriteCase{"long values are not folded, names come upper-cased",
                  calendar("x-long:" + std::string(300, 'd') + "\r\nbegin:x\r\nend:X\r\n"),
                  calendar("X-LONG:" + std::string(300, 'd') + "\r\nBEGIN:X\r\nEND:X\r\n")},
        WriteCase{"value with CR", calendar("X:a\rb\r\nBEGIN:X\r\nEND:X\r\n"),
                  "error: ical: failed to encode property value: contains a CR or LF"},
        WriteCase{"name beginning with a tab, from a continued empty line",
                  calendar("X:a\r\n\r\n \tY:b\r\nBEGIN:X\r\nEND:X\r\n"),
                  "error: ical: failed to encode property name: begins with a blank"}),
    [](const auto& info) { return std::to_string(info.index); });

// The component rules, each case one component inside a valid calendar.
INSTANTIATE_TEST_SUITE_P(
    Checks, WriteTest,
    testing::Values(
        WriteCase{"empty calendar", std::string(kHead) + "END:VCALENDAR\r\n",
                  "error: ical: failed to encode VCALENDAR: calendar is empty"},
        WriteCase{"calendar: emptiness before counts", "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n",
                  "error: ical: failed to encode VCALENDAR: calendar is empty"},
        WriteCase{"calendar without PRODID",
                  "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:X\r\nEND:X\r\nEND:VCALENDAR\r\n",
                  "error: ical: failed to encode \"VCALENDAR\": want exactly one \"PRODID\" "
                  "property, got 0"},
        WriteCase{"calendar with two METHODs and two VERSIONs",
                  calendar("METHOD:A\r\nMETHOD:B\r\nVERSION:2.0\r\nBEGIN:X\r\nEND:X\r\n"),
                  "error: ical: failed to encode \"VCALENDAR\": want exactly one \"VERSION\" "
                  "property, got 2"},
        WriteCase{"calendar with two METHODs", calendar("METHOD:A\r\nMETHOD:B\r\nBEGIN:X\r\nEND:X\r\n"),
                  "error: ical: failed to encode \"VCALENDAR\": want at most one \"METHOD\" "
                  "property, got 2"},
        WriteCase{"event with two SUMMARYs",
                  calendar(std::string(kEventHead) + "SUMMARY:a\r\nSUMMARY:b\r\nEND:VEVENT\r\n"),
                  "error: ical: failed to encode \"VEVENT\": want at most one \"SUMMARY\" "
                  "property, got 2"},
        WriteCase{"event: children before extra rules before counts",
                  calendar("BEGIN:VEVENT\r\nDTEND:1\r\nDURATION:PT1H\r\nBEGIN:VTODO\r\nEND:VTODO\r\n"
                           "END:VEVENT\r\n"),
                  "error: ical: failed to encode VEVENT: nested \"VTODO\" components are "
                  "forbidden, only VALARM is allowed"},
        WriteCase{"event: extra rules before counts",
                  calendar("BEGIN:VEVENT\r\nDTEND:1\r\nDURATION:PT1H\r\nEND:VEVENT\r\n"),
                  "error: ical: failed to encode VEVENT: only one of DTEND and DURATION can be "
                  "specified"},
        WriteCase{"event: exactly-one list in order",
                  calendar("BEGIN:VEVENT\r\nSUMMARY:a\r\nSUMMARY:b\r\nEND:VEVENT\r\n"),
                  "error: ical: failed to encode \"VEVENT\": want exactly one \"DTSTAMP\" "
                  "property, got 0"},
        WriteCase{"event with DURATION and no DTSTART is fine",
                  calendar(std::string(kEventHead) + "DURATION:PT1H\r\nEND:VEVENT\r\n"),
                  calendar("BEGIN:VEVENT\r\nDTSTAMP:20240101T000000Z\r\nDURATION:PT1H\r\nUID:1\r\n"
                           "END:VEVENT\r\n")},
        WriteCase{"to-do with DUE and DURATION",
                  calendar("BEGIN:VTODO\r\nDUE:1\r\nDURATION:PT1H\r\nEND:VTODO\r\n"),
                  "error: ical: failed to encode VTODO: only one of DUE and DURATION can be "
                  "specified"},
        WriteCase{"to-do with DURATION and no DTSTART",
                  calendar("BEGIN:VTODO\r\nDURATION:PT1H\r\nEND:VTODO\r\n"),
                  "error: ical: failed to encode VTODO: DTSTART is required when DURATION is "
                  "specified"},
        WriteCase{"to-do with a timezone inside",
                  calendar("BEGIN:VTODO\r\nBEGIN:VALARM\r\nEND:VALARM\r\nBEGIN:VTIMEZONE\r\n"
                           "END:VTIMEZONE\r\nEND:VTODO\r\n"),
                  "error: ical: failed to encode VTODO: nested \"VTIMEZONE\" components are "
                  "forbidden, only VALARM is allowed"},
        WriteCase{"to-do with two PERCENT-COMPLETEs",
                  calendar("BEGIN:VTODO\r\nDTSTAMP:1\r\nUID:1\r\nPERCENT-COMPLETE:1\r\n"
                           "PERCENT-COMPLETE:2\r\nEND:VTODO\r\n"),
                  "error: ical: failed to encode \"VTODO\": want at most one \"PERCENT-COMPLETE\""
                  " property, got 2"},
        WriteCase{"journal with a child",
                  calendar("BEGIN:VJOURNAL\r\nBEGIN:VALARM\r\nEND:VALARM\r\nEND:VJOURNAL\r\n"),
                  "error: ical: failed to encode VJOURNAL: nested components are forbidden"},
        WriteCase{"free/busy with two CONTACTs",
                  calendar("BEGIN:VFREEBUSY\r\nDTSTAMP:1\r\nUID:1\r\nCONTACT:a\r\nCONTACT:b\r\n"
                           "END:VFREEBUSY\r\n"),
                  "error: ical: failed to encode \"VFREEBUSY\": want at most one \"CONTACT\" "
                  "property, got 2"},
        WriteCase{"free/busy with a child",
                  calendar("BEGIN:VFREEBUSY\r\nBEGIN:X\r\nEND:X\r\nEND:VFREEBUSY\r\n"),
                  "error: ical: failed to encode VFREEBUSY: nested components are forbidden"},
        WriteCase{"timezone without rules", calendar("BEGIN:VTIMEZONE\r\nTZID:a\r\nEND:VTIMEZONE\r\n"),
                  "error: ical: failed to encode VTIMEZONE: expected one nested STANDARD or "
                  "DAYLIGHT component"},
        WriteCase{"timezone with another child",
                  calendar("BEGIN:VTIMEZONE\r\nBEGIN:STANDARD\r\nEND:STANDARD\r\nBEGIN:VALARM\r\n"
                           "END:VALARM\r\nEND:VTIMEZONE\r\n"),
                  "error: ical: failed to encode VTIMEZONE: nested \"VALARM\" components are "
                  "forbidden, only STANDARD and DAYLIGHT are allowed"},
        WriteCase{"timezone without TZID",
                  calendar("BEGIN:VTIMEZONE\r\nBEGIN:DAYLIGHT\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n"),
                  "error: ical: failed to encode \"VTIMEZONE\": want exactly one \"TZID\" "
                  "property, got 0"},
        WriteCase{"daylight rule without TZOFFSETTO",
                  calendar("BEGIN:VTIMEZONE\r\nTZID:a\r\nBEGIN:DAYLIGHT\r\nDTSTART:1\r\n"
                           "TZOFFSETFROM:+0100\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n"),
                  "error: ical: failed to encode \"DAYLIGHT\": want exactly one \"TZOFFSETTO\" "
                  "property, got 0"},
        WriteCase{"alarms and unknown components have no rules",
                  calendar("BEGIN:X-THING\r\nBEGIN:VEVENT\r\nEND:VEVENT\r\nEND:X-THING\r\n"
                           "BEGIN:VALARM\r\nEND:VALARM\r\n"),
                  "error: ical: failed to encode \"VEVENT\": want exactly one \"DTSTAMP\" "
                  "property, got 0"}),
    [](const auto& info) { return std::to_string(info.index); });

TEST(WriteCalendarText, OneWritePerLineAndNothingOfAFailingLine) {
  IcsComponent tree = readText(calendar("X-A:1\r\nX-B;P=ok:2\r\nBEGIN:X\r\nEND:X\r\n"));
  std::vector<std::string> lines;
  // Copies each piece into a string, so the list does not depend on how long the view stays valid.
  auto collect = [&](std::string_view line) { lines.emplace_back(line); };
  ASSERT_TRUE(WriteCalendarText(tree, collect).ok());
  // Each call carries one whole line with its CR LF, BEGIN and END lines included.
  EXPECT_EQ(lines, (std::vector<std::string>{"BEGIN:VCALENDAR\r\n", "PRODID:-//x//y//EN\r\n",
                                             "VERSION:2.0\r\n", "X-A:1\r\n", "X-B;P=ok:2\r\n",
                                             "BEGIN:X\r\n", "END:X\r\n", "END:VCALENDAR\r\n"}));

  // A double quote has no written form in a parameter value. P now holds "ok" and then the bad
  // value, so the failure comes after part of the line could have been produced, yet the last line
  // received must still be X-A.
  tree.props["X-B"][0].params["P"].push_back("say \"hi\"");
  // Without this, a run that wrote nothing would leave a line of the run before as the last one.
  lines.clear();
  auto st = WriteCalendarText(tree, collect);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "ical: failed to encode param value: contains a double-quote");
  EXPECT_EQ(lines.back(), "X-A:1\r\n");

  // Removes the first fault, so that the writer gets as far as the child.
  tree.props["X-B"][0].params.clear();
  // The fault now sits in a nested component. Lines before it have already been handed over, so a
  // failed write leaves the receiver with the beginning of a calendar.
  tree.children[0].props["X"].push_back({"X", {}, "a\nb"});
  lines.clear();
  st = WriteCalendarText(tree, collect);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "ical: failed to encode property value: contains a CR or LF");
  EXPECT_EQ(lines.back(), "BEGIN:X\r\n");
}

// A calendar as a client sends it, folded: written back unfolded, and
// writing what was written changes nothing.
TEST(WriteCalendarText, RoundTrip) {
  // The folded DESCRIPTION continues with two spaces: the first marks the fold and is dropped, the
  // second is the gap between "qui" and the next word. The backslashes before the comma and the n
  // are part of the value and must pass through untouched.
  const std::string folded =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Example//Cal 1.0//EN\r\n"
      "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:STANDARD\r\nDTSTART:19701025T030000\r\n"
      "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
      "BEGIN:VEVENT\r\nUID:e1@example.com\r\nDTSTAMP:20240301T120000Z\r\n"
      "DTSTART;TZID=Europe/Berlin:20240315T093000\r\nSUMMARY:R\xc3\xa9union d'\xc3\xa9quipe\r\n"
      "DESCRIPTION:Ordre du jour\\, notes\\n et suite: une tr\xc3\xa8s longue description qui\r\n"
      "  d\xc3\xa9passe la limite\r\n"
      "ATTENDEE;CN=\"Dupont, Marie\";PARTSTAT=ACCEPTED:mailto:m@example.com\r\n"
      "RRULE:FREQ=WEEKLY;BYDAY=MO,WE\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\n"
      "END:VALARM\r\nEND:VEVENT\r\n"
      "BEGIN:VTODO\r\nUID:t1\r\nDTSTAMP:20240301T120000Z\r\nDTSTART:20240301\r\n"
      "DURATION:P1D\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
  // Only properties are sorted. Timezone, event and to-do keep the order in which they were sent,
  // and CN keeps its quotes because of the comma in the name.
  const std::string want =
      "BEGIN:VCALENDAR\r\nPRODID:-//Example//Cal 1.0//EN\r\nVERSION:2.0\r\n"
      "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:STANDARD\r\nDTSTART:19701025T030000\r\n"
      "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
      "BEGIN:VEVENT\r\nATTENDEE;CN=\"Dupont, Marie\";PARTSTAT=ACCEPTED:mailto:m@example.com\r\n"
      "DESCRIPTION:Ordre du jour\\, notes\\n et suite: une tr\xc3\xa8s longue description qui"
      " d\xc3\xa9passe la limite\r\n"
      "DTSTAMP:20240301T120000Z\r\nDTSTART;TZID=Europe/Berlin:20240315T093000\r\n"
      "RRULE:FREQ=WEEKLY;BYDAY=MO,WE\r\nSUMMARY:R\xc3\xa9union d'\xc3\xa9quipe\r\n"
      "UID:e1@example.com\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\n"
      "END:VALARM\r\nEND:VEVENT\r\n"
      "BEGIN:VTODO\r\nDTSTAMP:20240301T120000Z\r\nDTSTART:20240301\r\nDURATION:P1D\r\n"
      "UID:t1\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
  IcsComponent tree = readText(folded);
  EXPECT_EQ(writeOutcome(tree), want);
  EXPECT_EQ(writeOutcome(readText(want)), want);
  // The trees are equal although the texts list the properties in different orders, since
  // properties are grouped by name and only the order within one name counts.
  EXPECT_EQ(readText(want), tree);
}

TEST(SetTextProperty, EscapesAndReplaces) {
  // The event starts with two SUMMARY properties, one of them lower-case and one with a parameter,
  // so the call below must find both and leave a single plain one. The event is copied out before
  // the temporary calendar goes away.
  IcsComponent event = readText(calendar(std::string(kEventHead) +
                                         "summary:old\r\nSUMMARY;LANGUAGE=fr:older\r\nEND:VEVENT\r\n"))
                           .children.at(0);
  // The literal is split after \xff because "caf" consists of hex digits and would otherwise be
  // taken into the escape.
  SetTextProperty(event.props, "summary", "a;b,c\\d\ne\rf\xff" "caf\xc3\xa9");
  // Semicolon, comma and backslash gain a backslash, and LF becomes a backslash and an n. The CR
  // stays as it is, and the invalid byte FF is replaced by U+FFFD, which is EF BF BD in UTF-8.
  // SUMMARY is TEXT by default, so no VALUE parameter appears.
  EXPECT_EQ(Dump(event),
            "VEVENT[DTSTAMP:20240101T000000Z|SUMMARY:a\\;b\\,c\\\\d\\ne\rf\xef\xbf\xbd" "caf\xc3\xa9|UID:1]");

  // Names whose default type is not TEXT, or that have none, say it is TEXT.
  SetTextProperty(event.props, "X-Note", "x");
  // DTSTART defaults to DATE-TIME and X-NOTE has no default, so both need VALUE=TEXT. The lookup
  // by "X-NOTE" also shows that the given name is stored upper-cased.
  SetTextProperty(event.props, "DTSTART", "tomorrow");
  for (const char* name : {"X-NOTE", "DTSTART"}) {
    EXPECT_EQ(event.props.find(name)->second.at(0).params, (IcsParams{{"VALUE", {"TEXT"}}}))
        << name;
  }

  // The CR is not escaped, so the writer refuses the event from now on.
  IcsComponent cal = readText(calendar("BEGIN:X\r\nEND:X\r\n"));
  cal.children.push_back(event);
  EXPECT_EQ(writeOutcome(cal), "error: ical: failed to encode property value: contains a CR or LF");
}

// The lookup is by exact upper-case name: "summary" gives the same empty result as the unknown
// X-FOO, so names must be upper-cased before the call.
TEST(DefaultValueType, Table) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"SUMMARY", "TEXT"},      {"DTSTART", "DATE-TIME"},    {"ATTENDEE", "CAL-ADDRESS"},
      {"GEO", "FLOAT"},         {"FREEBUSY", "PERIOD"},      {"RRULE", "RECUR"},
      {"TRIGGER", "DURATION"},  {"TZOFFSETTO", "UTC-OFFSET"}, {"PRIORITY", "INTEGER"},
      {"URL", "URI"},           {"REQUEST-STATUS", "TEXT"},  {"REFRESH-INTERVAL", "DURATION"},
      {"CONFERENCE", "URI"},    {"COLOR", "TEXT"},           {"X-FOO", ""},
      {"summary", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(DefaultValueType(c.name), c.want) << c.name;
}

TEST(SupplyMissingDtstamp, OnlyWhereMissingAndOnlyWhereRequired) {
  using namespace std::chrono;
  // Date plus hours, minutes and seconds converts to whole seconds without loss, and is written as
  // 20261221T134704Z in the cases below.
  const sys_seconds now = sys_days{2026y / 12 / 21} + 13h + 47min + 4s;
  // An existing DTSTAMP is left alone whatever its form, and two of them are not reduced to one,
  // so the writer still reports the count. VFREEBUSY needs a DTSTAMP to be written but is not
  // given one, which its expected error shows. The X-A case makes sure that components below the
  // first level are reached.
  struct Case {
    const char* label;
    std::string in, want;  // the text after the supply, written
  } cases[] = {
      {"event", calendar("BEGIN:VEVENT\r\nUID:1\r\nEND:VEVENT\r\n"),
       calendar("BEGIN:VEVENT\r\nDTSTAMP:20261221T134704Z\r\nUID:1\r\nEND:VEVENT\r\n")},
      {"to-do and journal, lower case",
       calendar("BEGIN:vtodo\r\nUID:1\r\nEND:VTODO\r\nBEGIN:VJOURNAL\r\nUID:2\r\nEND:VJOURNAL\r\n"),
       calendar("BEGIN:VTODO\r\nDTSTAMP:20261221T134704Z\r\nUID:1\r\nEND:VTODO\r\n"
                "BEGIN:VJOURNAL\r\nDTSTAMP:20261221T134704Z\r\nUID:2\r\nEND:VJOURNAL\r\n")},
      {"present one kept as sent",
       calendar("BEGIN:VEVENT\r\nDTSTAMP;X=1:19990101T000000\r\nUID:1\r\nEND:VEVENT\r\n"),
       calendar("BEGIN:VEVENT\r\nDTSTAMP;X=1:19990101T000000\r\nUID:1\r\nEND:VEVENT\r\n")},
      {"two stay two",
       calendar("BEGIN:VEVENT\r\nDTSTAMP:1\r\nDTSTAMP:2\r\nUID:1\r\nEND:VEVENT\r\n"),
       "error: ical: failed to encode \"VEVENT\": want exactly one \"DTSTAMP\" property, got 2"},
      {"free-busy and alarm untouched",
       calendar("BEGIN:VFREEBUSY\r\nUID:1\r\nEND:VFREEBUSY\r\n"),
       "error: ical: failed to encode \"VFREEBUSY\": want exactly one \"DTSTAMP\" property, got 0"},
      {"alarm inside an event",
       calendar("BEGIN:VEVENT\r\nUID:1\r\nBEGIN:VALARM\r\nACTION:AUDIO\r\nEND:VALARM\r\nEND:VEVENT\r\n"),
       calendar("BEGIN:VEVENT\r\nDTSTAMP:20261221T134704Z\r\nUID:1\r\n"
                "BEGIN:VALARM\r\nACTION:AUDIO\r\nEND:VALARM\r\nEND:VEVENT\r\n")},
      {"nested deeper", calendar("BEGIN:X-A\r\nBEGIN:VTODO\r\nUID:1\r\nEND:VTODO\r\nEND:X-A\r\n"),
       calendar("BEGIN:X-A\r\nBEGIN:VTODO\r\nDTSTAMP:20261221T134704Z\r\nUID:1\r\nEND:VTODO\r\n"
                "END:X-A\r\n")},
  };
  for (const Case& c : cases) {
    IcsComponent tree = readText(c.in);
    // Changes the tree in place; the new property then appears at its sorted position, before UID.
    SupplyMissingDtstamp(tree, now);
    EXPECT_EQ(writeOutcome(tree), c.want) << c.label;
  }
  // A plain date converts to midnight, which must come out with all six time digits. The next line
  // takes a leap day and the last second of a day.
  EXPECT_EQ(FormatUtcDateTime(sys_days{1970y / 1 / 1}), "19700101T000000Z");
  EXPECT_EQ(FormatUtcDateTime(sys_days{2024y / 2 / 29} + 23h + 59min + 59s), "20240229T235959Z");
}

}  // namespace
}  // namespace orrery
