// The privacy filter's view for readers other than the owner.
#include <gtest/gtest.h>

#include "ics/ics.h"
#include "store/db/internal.h"

namespace orrery {
namespace {

// The body must bring its own CRLF line ends, since nothing is added between it and the END line.
// An empty body gives a calendar with no children, the input NothingVisibleWithoutChildren needs.
std::string wrap(const std::string& body) {
  return "BEGIN:VCALENDAR\r\nPRODID:p\r\nVERSION:2.0\r\n" + body + "END:VCALENDAR\r\n";
}

// A text that does not parse marks the test as failed but does not stop it: the caller goes on
// with an empty component.
IcsComponent parse(const std::string& text) {
  StringSource src(text);
  auto tree = ReadCalendarText(src);
  EXPECT_TRUE(tree) << tree.error().Message();
  return tree ? std::move(tree).value() : IcsComponent{};
}

// The filtered text, "hidden" when nothing is visible.
std::string filtered(const std::string& body, const std::string& redaction = "Busy") {
  // A result without a value means that no item is left for the reader, which is different from a
  // calendar that could not be written.
  auto out = filterForOtherReader(parse(wrap(body)), redaction);
  if (!out) return "hidden";
  auto text = WriteCalendarTextToString(*out);
  return text ? *text : text.error().Message();
}

// Reads and writes the text without filtering it. Expected and filtered text then leave through
// the same writer, so its choice of property order and line layout cannot make a case fail.
std::string canonical(const std::string& body) {
  auto text = WriteCalendarTextToString(parse(wrap(body)));
  return text ? *text : text.error().Message();
}

// Left open on purpose: each case appends its own properties and the END:VEVENT line.
const std::string kEvent = "BEGIN:VEVENT\r\nUID:1\r\nDTSTAMP:20240101T000000Z\r\n";

TEST(PrivacyFilter, ClassDecidesPerItem) {
  struct Case {
    const char* label;
    std::string body;
    std::string want;  // "same", "hidden" or the expected body
  };
  // The class is compared whole after upper-casing, so "private" hides an event while " PRIVATE",
  // with its leading space, counts as an unknown class and leaves it visible. U+0131 upper-cases
  // to a plain I, which turns the dotless spelling into PRIVATE. Hiding is per item: a time zone
  // left alone still makes a visible calendar, and a journal is passed on whatever its class.
  const Case cases[] = {
      {"no class", kEvent + "SUMMARY:s\r\nEND:VEVENT\r\n", "same"},
      {"public", kEvent + "CLASS:PUBLIC\r\nEND:VEVENT\r\n", "same"},
      {"padded private", kEvent + "CLASS: PRIVATE\r\nEND:VEVENT\r\n", "same"},
      {"experimental", kEvent + "CLASS:X-SECRET\r\nEND:VEVENT\r\n", "same"},
      {"empty", kEvent + "CLASS:\r\nEND:VEVENT\r\n", "same"},
      {"private", kEvent + "CLASS:PRIVATE\r\nEND:VEVENT\r\n", "hidden"},
      {"lower case", kEvent + "CLASS:private\r\nEND:VEVENT\r\n", "hidden"},
      {"dotless i upper-cases to I", kEvent + "CLASS:pr\u0131vate\r\nEND:VEVENT\r\n", "hidden"},
      {"first CLASS counts", kEvent + "CLASS:PRIVATE\r\nCLASS:PUBLIC\r\nEND:VEVENT\r\n",
       "hidden"},
      {"private todo",
       "BEGIN:VTODO\r\nUID:t\r\nDTSTAMP:20240101T000000Z\r\nCLASS:PRIVATE\r\nEND:VTODO\r\n",
       "hidden"},
      {"private journal stays",
       "BEGIN:VJOURNAL\r\nUID:j\r\nDTSTAMP:20240101T000000Z\r\nCLASS:PRIVATE\r\nEND:VJOURNAL\r\n",
       "same"},
      {"time zone stays beside a private event",
       "BEGIN:VTIMEZONE\r\nTZID:Z\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
       "TZOFFSETFROM:+0000\r\nTZOFFSETTO:+0000\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n" +
           kEvent + "CLASS:PRIVATE\r\nEND:VEVENT\r\n",
       "BEGIN:VTIMEZONE\r\nTZID:Z\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
       "TZOFFSETFROM:+0000\r\nTZOFFSETTO:+0000\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"},
      {"confidential keeps timing and status only",
       kEvent + "CLASS:confidential\r\nSUMMARY:secret\r\nDESCRIPTION:d\r\nLOCATION:l\r\n"
                "DTSTART;TZID=Z:20240102T100000\r\nDURATION:PT1H\r\nSTATUS:CONFIRMED\r\n"
                "PRIORITY:1\r\nRRULE:FREQ=DAILY\r\nEXDATE:20240103T100000Z\r\n"
                "ATTENDEE:mailto:a@b\r\nX-FOO:bar\r\nCATEGORIES:c\r\n"
                "BEGIN:VALARM\r\nACTION:DISPLAY\r\nEND:VALARM\r\nEND:VEVENT\r\n",
       kEvent + "CLASS:confidential\r\nDTSTART;TZID=Z:20240102T100000\r\nDURATION:PT1H\r\n"
                "STATUS:CONFIRMED\r\nPRIORITY:1\r\nSUMMARY:Busy\r\nEND:VEVENT\r\n"},
      {"confidential todo fields",
       "BEGIN:VTODO\r\nUID:t\r\nDTSTAMP:20240101T000000Z\r\nCLASS:CONFIDENTIAL\r\n"
       "DUE:20240105T000000Z\r\nCOMPLETED:20240104T000000Z\r\nPERCENT-COMPLETE:100\r\n"
       "SUMMARY:x\r\nEND:VTODO\r\n",
       "BEGIN:VTODO\r\nUID:t\r\nDTSTAMP:20240101T000000Z\r\nCLASS:CONFIDENTIAL\r\n"
       "DUE:20240105T000000Z\r\nCOMPLETED:20240104T000000Z\r\nPERCENT-COMPLETE:100\r\n"
       "SUMMARY:Busy\r\nEND:VTODO\r\n"},
      {"order kept, each redacted in place",
       kEvent + "CLASS:CONFIDENTIAL\r\nSUMMARY:a\r\nEND:VEVENT\r\n" + kEvent +
           "SUMMARY:b\r\nEND:VEVENT\r\n" + kEvent + "CLASS:PRIVATE\r\nEND:VEVENT\r\n" + kEvent +
           "CLASS:CONFIDENTIAL\r\nSUMMARY:c\r\nEND:VEVENT\r\n",
       kEvent + "CLASS:CONFIDENTIAL\r\nSUMMARY:Busy\r\nEND:VEVENT\r\n" + kEvent +
           "SUMMARY:b\r\nEND:VEVENT\r\n" + kEvent +
           "CLASS:CONFIDENTIAL\r\nSUMMARY:Busy\r\nEND:VEVENT\r\n"},
  };
  for (const Case& c : cases) {
    // "hidden" is what filtered() returns when nothing is visible, not a calendar body, so it must
    // be compared as it stands and not go through canonical().
    std::string want = c.want == "same" ? canonical(c.body)
                       : c.want == "hidden" ? "hidden"
                                            : canonical(c.want);
    EXPECT_EQ(filtered(c.body), want) << c.label;
  }
}

TEST(PrivacyFilter, RedactionTextIsEscaped) {
  // The redaction text holds a comma, a semicolon, a backslash and a real newline, each of which
  // has to be escaped in a text value. Searching with the CRLF on both sides proves that the value
  // fills exactly one line; an unescaped newline would split it in two.
  std::string out =
      filtered(kEvent + "CLASS:CONFIDENTIAL\r\nSUMMARY:x\r\nEND:VEVENT\r\n", "a,b;c\\d\ne");
  EXPECT_NE(out.find("\r\nSUMMARY:a\\,b\\;c\\\\d\\ne\r\n"), std::string::npos) << out;
}

// The calendar's own properties do not count as something visible: without child components the
// answer is the same as when each item is private.
TEST(PrivacyFilter, NothingVisibleWithoutChildren) {
  EXPECT_EQ(filtered(""), "hidden");
}

// The mapping goes character by character. The long s U+017F becomes a plain S, a character
// without a single upper-case partner stays as it is, and a byte that is not valid UTF-8 comes out
// as U+FFFD.
TEST(UpperCase, UnicodeSimpleMapping) {
  EXPECT_EQ(upperCase("private"), "PRIVATE");
  EXPECT_EQ(upperCase("\u00e9t\u00e9 \u017f"), "\u00c9T\u00c9 S");
  EXPECT_EQ(upperCase("\u00df"), "\u00df");  // no single-character upper case
  EXPECT_EQ(upperCase("a\xff"), "A\uFFFD");
}

}  // namespace
}  // namespace orrery
