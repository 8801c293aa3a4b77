/*
 * Pins the message text of status and plain errors, how wrapping affects the lookup of a status,
 * and how a result holds either a value or an error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace orrery {
namespace {

TEST(ErrorTest, StatusTextForms) {
  EXPECT_EQ(Error::Status(404, "calendar not found").Message(), "404 Not Found: calendar not found");
  EXPECT_EQ(Error::Status(501, "caldav: Copy not implemented").Message(),
            "501 Not Implemented: caldav: Copy not implemented");
  EXPECT_EQ(Error::Status(403).Message(), "403 Forbidden");
}

TEST(ErrorTest, WrapKeepsTheStatusReachable) {
  Error inner = Error::Status(404, "calendar object not found");
  Error outer = inner.Wrap("fetching");
  EXPECT_EQ(outer.Message(), "fetching: 404 Not Found: calendar object not found");
  // AsStatus answers for the outermost error alone, and here that is the wrapper; FindStatus also
  // looks at what was wrapped.
  EXPECT_EQ(outer.AsStatus(), nullptr);
  ASSERT_NE(outer.FindStatus(), nullptr);
  EXPECT_EQ(outer.FindStatus()->code, 404);
  EXPECT_EQ(Error::Plain("boom").FindStatus(), nullptr);
}

TEST(ResultTest, ValueOrError) {
  Result<int> good = 7;
  Result<int> bad = Error::Plain("no");
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 7);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "no");
  // A Status constructed without an error counts as success.
  Status fine;
  EXPECT_TRUE(fine.ok());
}

}  // namespace
}  // namespace orrery
