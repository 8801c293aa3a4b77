/*
 * Feeds calendar text to ReadCalendarText and compares the resulting tree, or the error message,
 * with what is expected. In the table cases outcome() flattens the result through Dump, so one
 * string comparison covers names, parameters, values and nesting. The tables deal in turn with
 * line splitting and folding, the syntax of a content line, and the matching of BEGIN and END. The
 * separate tests look at what such a string cannot show: how much of the source is consumed,
 * errors raised by the source itself, and very large inputs.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/quote.h"
#include "ics/ics.h"
#include "ics/dump.h"

namespace orrery {
namespace {

// bufferSize is handed to the reader so that a test can choose where the text is cut into chunks.
Result<IcsComponent> readText(std::string_view text, size_t bufferSize = 4096) {
  StringSource source(text);
  return ReadCalendarText(source, bufferSize);
}

// The dump of the tree, or "error: <message>".
std::string outcome(std::string_view text, size_t bufferSize = 4096) {
  auto tree = readText(text, bufferSize);
  if (!tree) return "error: " + tree.error().Message();
  return Dump(*tree);
}

struct ReadCase {
  std::string label, text, want;
};

// GoogleTest finds this by argument-dependent lookup and prints the label instead of the raw text,
// which may hold control bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.label; }

class ReadTest : public testing::TestWithParam<ReadCase> {};

// Every case is read through buffers of several sizes, so that line ends,
// CR LF pairs and continuations fall on buffer boundaries.
TEST_P(ReadTest, Reads) {
  const ReadCase& c = GetParam();
  // With size 1 a CR and its LF never share a buffer, and neither do a line end and the blank that
  // continues it, so the reader has to carry that state from one buffer to the next.
  for (size_t size : {4096, 1, 2, 3, 5, 8}) {
    EXPECT_EQ(outcome(c.text, size), c.want) << "buffer size " << size;
  }
}

// U+FEFF in UTF-8. As a std::string it can be joined to a literal with +.
const std::string kBom = "\xef\xbb\xbf";

// A continuation loses exactly one leading blank: "abc", tab "def", then two spaces and "g" give
// "abcdef g". An empty line can be continued too, so it cannot be dropped before the next byte is
// known. Only the CR directly before LF belongs to the line end: "a\rb\r\r\n" keeps "a\rb\r". A
// missing final line end is accepted, but a lone blank after the final one gives EOF. Tests are
// named by index because the labels hold spaces, which GoogleTest does not allow in names.
INSTANTIATE_TEST_SUITE_P(
    Lines, ReadTest,
    testing::Values(
        ReadCase{"fold with CR LF and space",
                 "BEGIN:VCALENDAR\r\nDESCRIPTION:abc\r\n def\r\nEND:VCALENDAR\r\n",
                 "VCALENDAR[DESCRIPTION:abcdef]"},
        ReadCase{"fold with LF and tab, several continuations",
                 "BEGIN:VCALENDAR\nDESCRIPTION:abc\n\tdef\n  g\nEND:VCALENDAR\n",
                 "VCALENDAR[DESCRIPTION:abcdef g]"},
        ReadCase{"continuation of an empty line, fold inside the name",
                 "BEGIN:VCALENDAR\r\n\r\n SUM\r\n MARY:x\r\nEND:VCALENDAR\r\n",
                 "VCALENDAR[SUMMARY:x]"},
        ReadCase{"blank lines anywhere, LF only",
                 "\n\r\nBEGIN:VCALENDAR\n\n\r\nX:1\n\nEND:VCALENDAR\n",
                 "VCALENDAR[X:1]"},
        ReadCase{"lone CR stays, CR before LF goes",
                 "BEGIN:VCALENDAR\r\nX:a\rb\r\r\nEND:VCALENDAR\r\n",
                 "VCALENDAR[X:a\rb\r]"},
        ReadCase{"last line without line end",
                 "BEGIN:VCALENDAR\r\nX:1\r\nEND:VCALENDAR", "VCALENDAR[X:1]"},
        ReadCase{"blank after the last line end is a continuation",
                 "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n ", "error: EOF"},
        ReadCase{"text ends inside the calendar", "BEGIN:VCALENDAR\r\nX:1\r\n",
                 "error: EOF"},
        ReadCase{"empty text", "", "error: EOF"},
        ReadCase{"garbage after the end is not read",
                 "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n\x01\xff;;\"garbage",
                 "VCALENDAR[]"}),
    [](const auto& info) { return std::to_string(info.index); });

// Names of properties and parameters are upper-cased beyond ASCII, C3 A9 becoming C3 89, while the
// invalid byte FF passes through. "A=" holds one empty value, not none. A parameter name ends only
// at the equal sign, so "a:b;c=d" is one parameter called "A:B;C". The unexpected-character
// message takes a single byte as a code point: byte C3 is shown as U+00C3, which is C3 83 in
// UTF-8, and the control byte 01 is shown escaped.
INSTANTIATE_TEST_SUITE_P(
    ContentLines, ReadTest,
    testing::Values(
        ReadCase{"names upper-cased, value keeps case",
                 "begin:vcalendar\r\nsummary:Hello\r\nEND:VCALENDAR\r\n",
                 "VCALENDAR[SUMMARY:Hello]"},
        ReadCase{"non-ASCII letters upper-cased, invalid bytes kept",
                 "BEGIN:VCALENDAR\r\nx-caf\xc3\xa9-\xce\xb1\xff;n\xc3\xa9=v:\xc3\xa9\r\nEND:VCALENDAR\r\n",
                 "VCALENDAR[X-CAF\xc3\x89-\xce\x91\xff;N\xc3\x89=<v>:\xc3\xa9]"},
        ReadCase{"parameter given twice appends its values",
                 "BEGIN:VCALENDAR\r\nX;A=1,2;A=3:v\r\nEND:VCALENDAR\r\n",
                 "VCALENDAR[X;A=<1>,<2>,<3>:v]"},
        ReadCase{"quoted values hold separators, empty values kept",
                 "BEGIN:VCALENDAR\r\nX;B=\"a:b;c,d\",,\"\";A=:v:w;x\r\nEND:VCALENDAR\r\n",
                 "VCALENDAR[X;A=<>;B=<a:b;c,d>,<>,<>:v:w;x]"},
        ReadCase{"parameter name runs to the first equal sign",
                 "BEGIN:VCALENDAR\r\nX;a:b;c=d:v\r\nEND:VCALENDAR\r\n",
                 "VCALENDAR[X;A:B;C=<d>:v]"},
        ReadCase{"empty value", "BEGIN:VCALENDAR\r\nX:\r\nEND:VCALENDAR\r\n",
                 "VCALENDAR[X:]"},
        ReadCase{"parameters on BEGIN and END are ignored",
                 "BEGIN;A=1:VCALENDAR\r\nEND;B=2:VCALENDAR\r\n", "VCALENDAR[]"},
        ReadCase{"missing colon", "BEGIN:VCALENDAR\r\nX\r\n",
                 "error: ical: malformed content line: missing colon"},
        ReadCase{"empty property name", "BEGIN:VCALENDAR\r\n;A=1:v\r\n",
                 "error: ical: malformed content line: empty property name"},
        ReadCase{"empty property name before colon", ":v\r\n",
                 "error: ical: malformed content line: empty property name"},
        ReadCase{"no equal sign", "BEGIN:VCALENDAR\r\nX;A:v\r\n",
                 "error: ical: malformed param: missing equal sign"},
        ReadCase{"empty parameter name", "BEGIN:VCALENDAR\r\nX;=b:v\r\n",
                 "error: ical: malformed param: empty param name"},
        ReadCase{"unterminated quote", "BEGIN:VCALENDAR\r\nX;A=\"b:v\r\n",
                 "error: ical: malformed param value: unterminated quoted string"},
        ReadCase{"quote inside a bare value", "BEGIN:VCALENDAR\r\nX;A=b\"c\":v\r\n",
                 "error: ical: malformed param value: illegal double-quote"},
        ReadCase{"character after a quoted value", "BEGIN:VCALENDAR\r\nX;A=\"b\"c:v\r\n",
                 "error: ical: unexpected character 'c' after decoding param value"},
        ReadCase{"control byte after a quoted value", "BEGIN:VCALENDAR\r\nX;A=\"b\"\x01:v\r\n",
                 "error: ical: unexpected character '\\x01' after decoding param value"},
        ReadCase{"non-ASCII byte after a quoted value",
                 "BEGIN:VCALENDAR\r\nX;A=\"b\"\xc3\xa9:v\r\n",
                 "error: ical: unexpected character '\xc3\x83' after decoding param value"},
        ReadCase{"line ends after a parameter value", "BEGIN:VCALENDAR\r\nX;A=b\r\n",
                 "error: ical: malformed property: expected colon"},
        ReadCase{"line ends after a quoted value", "BEGIN:VCALENDAR\r\nX;A=\"b\"\r\n",
                 "error: ical: malformed property: expected colon"}),
    [](const auto& info) { return std::to_string(info.index); });

// Dump puts properties before children, so "X:after" leads although it was read last, and B:5
// joins B:1 and B:3 even though a child came between them. END is matched without regard to case,
// but the error quotes its value as sent, "vcalendar". An empty component name is legal below the
// top and dumps as "[]". A byte-order mark is not skipped: it becomes part of the first property
// name.
INSTANTIATE_TEST_SUITE_P(
    Components, ReadTest,
    testing::Values(
        ReadCase{"nesting, order of children kept, END without case",
                 "BEGIN:VCALENDAR\r\nBEGIN:vevent\r\nUID:1\r\nBEGIN:VALARM\r\nX:a\r\nEND:valarm\r\n"
                 "END:VEVENT\r\nBEGIN:VTODO\r\nEND:VTODO\r\nX:after\r\nEND:vcalendar\r\n",
                 "VCALENDAR[X:after|VEVENT[UID:1|VALARM[X:a]]|VTODO[]]"},
        ReadCase{"properties grouped by name in reading order",
                 "BEGIN:VCALENDAR\r\nB:1\r\nA:2\r\nB:3\r\nBEGIN:X\r\nB:4\r\nEND:X\r\nB:5\r\n"
                 "END:VCALENDAR\r\n",
                 "VCALENDAR[A:2|B:1|B:3|B:5|X[B:4]]"},
        ReadCase{"any name at any depth", "BEGIN:VCALENDAR\r\nBEGIN:\r\nEND:\r\nEND:VCALENDAR\r\n",
                 "VCALENDAR[[]]"},
        ReadCase{"first line not BEGIN", "X:1\r\nBEGIN:VCALENDAR\r\n",
                 "error: ical: malformed component: expected BEGIN property, got \"X\""},
        ReadCase{"byte-order mark", kBom + "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n",
                 "error: ical: malformed component: expected BEGIN property, got \"\\ufeffBEGIN\""},
        ReadCase{"END of another component",
                 "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nEND:vcalendar\r\n",
                 "error: ical: malformed component: expected END property for \"VEVENT\", got "
                 "\"vcalendar\""},
        ReadCase{"top END mismatch", "BEGIN:VCALENDAR\r\nEND:VEVENT\r\n",
                 "error: ical: malformed component: expected END property for \"VCALENDAR\", "
                 "got \"VEVENT\""},
        ReadCase{"top component not a calendar", "BEGIN:VEVENT\r\nEND:VEVENT\r\n",
                 "error: ical: invalid toplevel component name: expected \"VCALENDAR\", got "
                 "\"VEVENT\""}),
    [](const auto& info) { return std::to_string(info.index); });

TEST(ReadCalendarText, LeavesTheRestUnread) {
  std::string text = "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n" + std::string(10000, 'x');
  for (size_t size : {1, 16, 4096}) {
    StringSource source(text);
    ASSERT_TRUE(ReadCalendarText(source, size).ok());
    // At most one buffer beyond the END line, needed to see it is not continued.
    EXPECT_GE(source.Remaining(), 10000 - size) << size;
  }
}

// Serves the given text and then fails, where an ordinary source would report its end.
class FailingSource : public ByteSource {
 public:
  explicit FailingSource(std::string_view head) : head_(head) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // Asking for what remains first keeps the end of head_ from being passed on as the end of the
    // input.
    if (head_.Remaining() > 0) return head_.Read(buf, n);
    return Error::Plain("unexpected EOF");
  }

 private:
  StringSource head_;
};

TEST(ReadCalendarText, PassesSourceErrorsUp) {
  // The text stops inside a line, so the reader must ask for more and meets the error. The message
  // has to arrive unchanged, neither turned into "EOF" nor given the "ical: " prefix.
  FailingSource source("BEGIN:VCALENDAR\r\nX:1");
  auto tree = ReadCalendarText(source);
  ASSERT_FALSE(tree.ok());
  EXPECT_EQ(tree.error().Message(), "unexpected EOF");
}

// Shapes that would take quadratic time, or stack depth, if handled naively.
TEST(ReadCalendarText, LargeShapes) {
  {
    std::string text = "BEGIN:VCALENDAR\r\nX:";
    // Each round adds one folded line holding a single 'a', so a million joins must yield a value
    // of exactly a million letters.
    for (int i = 0; i < 1000000; ++i) text += "\r\n a";
    text += "\r\nEND:VCALENDAR\r\n";
    auto tree = readText(text);
    ASSERT_TRUE(tree.ok()) << tree.error().Message();
    EXPECT_EQ(tree->props.find("X")->second[0].value, std::string(1000000, 'a'));
  }
  {
    std::string text = "BEGIN:VCALENDAR\r\n";
    // The X- names arrive in falling numeric order, which is hard on a container that inserts into
    // a sorted array, while Y gathers 100000 properties under one name. That makes 100000 + 1
    // distinct names.
    for (int i = 0; i < 100000; ++i) text += "X-" + std::to_string(99999 - i) + ":v\r\nY;P" + std::to_string(i) + "=1:v\r\n";
    text += "END:VCALENDAR\r\n";
    auto tree = readText(text);
    ASSERT_TRUE(tree.ok()) << tree.error().Message();
    EXPECT_EQ(tree->props.size(), 100001u);
    EXPECT_EQ(tree->props.begin()->first, "X-0");
    EXPECT_EQ(tree->props.find("Y")->second.size(), 100000u);
  }
  {
    std::string text = "BEGIN:VCALENDAR\r\nX;";
    // The same load on the parameters of one property: 100000 P names from high to low, and Q to
    // end the list without a trailing semicolon.
    for (int i = 0; i < 100000; ++i) text += "P" + std::to_string(99999 - i) + "=a,b;";
    text += "Q=c:v\r\nEND:VCALENDAR\r\n";
    auto tree = readText(text);
    ASSERT_TRUE(tree.ok()) << tree.error().Message();
    const IcsParams& params = tree->props.find("X")->second[0].params;
    EXPECT_EQ(params.size(), 100001u);
    EXPECT_EQ(params.begin()->first, "P0");
  }
}

}  // namespace
}  // namespace orrery
