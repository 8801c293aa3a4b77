/*
 * Drives ParseMediaType through a table of header values and IsXmlMediaType through a few direct
 * checks. Each table row runs as its own test and expects either a lower-cased type with its
 * parameters or one exact error message. The second group shows that the yes-or-no check
 * disregards parameters, even ones the full parser refuses.
 */
#include "dav/media_type.h"

#include <gtest/gtest.h>

#include <ostream>

namespace orrery {
namespace {

struct MediaCase {
  std::string header;
  std::string type;   // expected media type when ok
  // Doubles as the switch between the two outcomes: a non-empty text means parsing must fail, and
  // type and params are then not looked at.
  std::string error;  // expected message when not
  std::map<std::string, std::string> params = {};
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of MediaCase; a failing row is then reported by its header.
void PrintTo(const MediaCase& c, std::ostream* os) { *os << "Content-Type: " << c.header; }

class MediaTypeTest : public ::testing::TestWithParam<MediaCase> {};

TEST_P(MediaTypeTest, Reads) {
  const MediaCase& c = GetParam();
  auto mt = ParseMediaType(c.header);
  if (!c.error.empty()) {
    ASSERT_FALSE(mt);
    EXPECT_EQ(mt.error().Message(), c.error);
    return;
  }
  ASSERT_TRUE(mt) << mt.error().Message();
  EXPECT_EQ(mt->type, c.type);
  EXPECT_EQ(mt->params, c.params);
}

// Rows worth knowing before a change: one trailing semicolon is accepted but two are not, names
// are compared without case so a and A collide, and numbered pieces are joined with the starred
// one percent-decoded, so n*0=ab and n*1*=%41 give abA.
INSTANTIATE_TEST_SUITE_P(
    Cases, MediaTypeTest,
    ::testing::Values(
        MediaCase{"text/calendar", "text/calendar", ""},
        MediaCase{" TEXT/Calendar ; Charset=UTF-8", "text/calendar", "", {{"charset", "UTF-8"}}},
        MediaCase{"text", "text", ""},
        MediaCase{"text/calendar;", "text/calendar", ""},
        MediaCase{"text/calendar; charset=utf-8 ; ", "text/calendar", "", {{"charset", "utf-8"}}},
        MediaCase{"a/b; x=\"q \\\" ; v\"; y=\"\"", "a/b", "", {{"x", "q \" ; v"}, {"y", ""}}},
        MediaCase{"a/b; n*=utf-8''%C3%A9", "a/b", "", {{"n", "\xc3\xa9"}}},
        MediaCase{"a/b; n*0=ab; n*1*=%41", "a/b", "", {{"n", "abA"}}},
        MediaCase{"", "", "mime: no media type"},
        MediaCase{"; charset=utf-8", "", "mime: no media type"},
        MediaCase{"/calendar", "", "mime: no media type"},
        MediaCase{"text /calendar", "", "mime: expected slash after first token"},
        MediaCase{"text/", "", "mime: expected token after slash"},
        MediaCase{"text/calendar x", "", "mime: unexpected content after media subtype"},
        MediaCase{"text/cal\xc3\xa9", "", "mime: unexpected content after media subtype"},
        MediaCase{"text/calendar; charset", "", "mime: invalid media parameter"},
        MediaCase{"text/calendar; =x", "", "mime: invalid media parameter"},
        MediaCase{"text/calendar; a=\"open", "", "mime: invalid media parameter"},
        MediaCase{"text/calendar; a=1;;", "", "mime: invalid media parameter"},
        MediaCase{"text/calendar; a=1 b=2", "", "mime: invalid media parameter"},
        MediaCase{"text/calendar; a=1; A=1", "", "mime: duplicate parameter name"},
        MediaCase{"a/b; n*=utf-8''%zz", "", "mime: invalid RFC 2231 parameter encoding"},
        MediaCase{"a/b; n*=koi8-r''x", "", "mime: invalid RFC 2231 parameter encoding"},
        MediaCase{"a/b; n*=x", "", "mime: invalid RFC 2231 parameter encoding"},
        MediaCase{"a/b; n*0*=noquotes", "", "mime: invalid RFC 2231 parameter encoding"}));

TEST(MediaTypeTest, XmlTypeIgnoresParameters) {
  EXPECT_TRUE(IsXmlMediaType("application/xml"));
  EXPECT_TRUE(IsXmlMediaType(" Text/XML ; charset=\"utf-8\""));
  EXPECT_TRUE(IsXmlMediaType("text/xml; broken"));
  EXPECT_FALSE(IsXmlMediaType(""));
  EXPECT_FALSE(IsXmlMediaType("application/xml+foo"));
  EXPECT_FALSE(IsXmlMediaType("text/plain"));
}

}  // namespace
}  // namespace orrery
