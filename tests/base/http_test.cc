/*
 * Checks path cleaning, percent coding and the two helpers that fill in error and redirect
 * responses. The path tests are pure input and output pairs, while the response tests look at the
 * headers as well as the body, including headers set before the helper ran.
 */
#include "base/http.h"

#include <gtest/gtest.h>

namespace orrery {
namespace {

TEST(HttpTest, CleanPath) {
  struct Case {
    const char* in;
    const char* clean;
    const char* canonical;
  } cases[] = {
      {"", ".", "/"},
      {"/", "/", "/"},
      {"//a/", "/a", "/a/"},
      {"/a/./b/../c", "/a/c", "/a/c"},
      {"/../a", "/a", "/a"},
      {"/a/b/", "/a/b", "/a/b/"},
      {"a//b", "a/b", "/a/b"},
  };
  for (const auto& c : cases) {
    // The two differ at the ends of the path: "//a/" cleans to "/a", but the canonical form keeps
    // the closing slash and gives "/a/".
    EXPECT_EQ(CleanPath(c.in), c.clean) << c.in;
    EXPECT_EQ(CanonicalRequestPath(c.in), c.canonical) << c.in;
  }
}

TEST(HttpTest, PercentCoding) {
  // A plus sign stays a plus sign, since only form data uses it for a space.
  EXPECT_EQ(PercentDecode("/a%20b/%C3%A9+"), std::optional<std::string>("/a b/\xc3\xa9+"));
  EXPECT_EQ(PercentDecode("/a%2"), std::nullopt);
  EXPECT_EQ(PercentDecode("/a%zz"), std::nullopt);
  EXPECT_EQ(EscapePath("/u/calendars/w/a b&c@d\xc3\xa9?#%.ics"),
            "/u/calendars/w/a%20b&c@d%C3%A9%3F%23%25.ics");
}

TEST(HttpTest, PlainErrorKeepsOtherHeaders) {
  HttpResponse res;
  res.set(http::field::www_authenticate, "Basic realm=\"CalDAV Server\"");
  // This length belongs to no body that will be sent: the new one has 13 bytes, so a kept 99 would
  // leave the client waiting for more.
  res.set(http::field::content_length, "99");
  SetPlainError(res, 401, "Unauthorized");
  EXPECT_EQ(res.result_int(), 401u);
  EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(res[http::field::www_authenticate], "Basic realm=\"CalDAV Server\"");
  EXPECT_EQ(res.find(http::field::content_length), res.end());
  EXPECT_EQ(res.body(), "Unauthorized\n");
}

TEST(HttpTest, RedirectEncodesUnsafeBytes) {
  HttpResponse res;
  SetRedirect("GET", res, 301, "/a/\r\nSet-Cookie:x/\xc3\xa9/?q=1");
  EXPECT_EQ(res.result_int(), 301u);
  EXPECT_EQ(res[http::field::location], "/a/%0D%0ASet-Cookie:x/%C3%A9/?q=1");
  EXPECT_EQ(res[http::field::content_type], "text/html; charset=utf-8");
  EXPECT_EQ(res.body(), "<a href=\"/a/%0D%0ASet-Cookie:x/%C3%A9/?q=1\">Moved Permanently</a>.\n\n");

  HttpResponse put;
  // A Location starting with two slashes would be read as naming a host, so "//b/" has to collapse
  // to "/b/".
  SetRedirect("PUT", put, 301, "//b/");
  EXPECT_EQ(put[http::field::location], "/b/");
  EXPECT_EQ(put.find(http::field::content_type), put.end());
  EXPECT_EQ(put.body(), "");
}

}  // namespace
}  // namespace orrery
