/*
 * Checks how DAV requests are answered when the store behind them is a fake. The largest part is a
 * table: each DispatchCase names a store state, a request and the exact answer, and the one
 * DispatchTest body builds that store, passes the request through Serve and compares status, body
 * and chosen headers. The Destination test takes the same route with MOVE requests, while path
 * classification and Depth reading are called directly. A new FakeStore is made for each request,
 * so no state passes from one case to the next.
 */
#include "dav/dav.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>

#include "dav/resource.h"
#include "support/dav_request.h"
#include "support/fake_store.h"

namespace orrery {
namespace {

using testing::FakeStore;
using testing::Header;
using testing::Serve;
using testing::TestRequest;

// Four segments deep, which ClassifyPath calls an Object. The HasObject state stores a record at
// this same path, so a request for it finds something there and finds nothing in the Empty state.
const std::string kObject = "/owner1/calendars/work/meeting.ics";
const std::string kXml = "text/xml; charset=utf-8";
// The table expects this list for the root, a principal, a calendar that does not exist and a path
// of five segments. Object paths get a different list, which depends on whether the object exists.
const std::string kCollectionAllow = "OPTIONS, PROPFIND, REPORT, DELETE, MKCOL";

// States the switch in DispatchTest turns into a FakeStore. Forbidden has a second use: paired
// with a 204 and zero store calls, it shows that OPTIONS on a path other than an object is
// answered without asking the store.
enum class Store { Empty, HasObject, Forbidden, Wrapped404, Plain500, Busy503 };

struct DispatchCase {
  std::string name;
  TestRequest req;
  Store store;
  int status;
  std::string body;  // exact body; "" for none
  // A case that wants a header left out gives "<absent>" as its value, which is compared with what
  // Header returns. Headers not listed here are not checked, apart from the two that the test body
  // expects on errors.
  std::map<std::string, std::string> headers = {};
  // Zero is a real expectation, that the request is turned down or answered before the store is
  // reached, so "not checked" needs a negative value. A case that sets this must also write out
  // headers, if only as {}.
  int storeCalls = -1;  // -1: not checked
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DispatchCase. Without it, a failing case would be printed as raw bytes instead of its name.
void PrintTo(const DispatchCase& c, std::ostream* os) { *os << c.name; }

class DispatchTest : public ::testing::TestWithParam<DispatchCase> {};

TEST_P(DispatchTest, Answers) {
  const DispatchCase& c = GetParam();
  FakeStore store;
  switch (c.store) {
    case Store::Empty: break;
    case Store::HasObject: store.AddObject(ObjectRecord{kObject, {}, 0, "t", {}, {}}); break;
    case Store::Forbidden: store.failWith = Error::Status(403, "access denied"); break;
    case Store::Wrapped404:
      // The wrapping shows in the expected body, which starts with "lookup failed: " before the
      // usual "404 Not Found: calendar not found". The status stays 404, but OPTIONS must not take
      // this for a free path and offer PUT.
      store.failWith = Error::Status(404, "calendar not found").Wrap("lookup failed");
      break;
    // Carries no status of its own. The answer is expected to be 500, with the bare message as
    // body and no status text in front.
    case Store::Plain500: store.failWith = Error::Plain("no principal in context"); break;
    case Store::Busy503:
      // The one state whose answer must carry Retry-After, with the value 2; the plain failure is
      // checked for not having it.
      store.failWith = Error::Status(503, "no database connection free in time");
      break;
  }
  HttpResponse res = Serve(store, c.req);
  EXPECT_EQ(res.result_int(), c.status);
  EXPECT_EQ(res.body(), c.body);
  for (const auto& [name, value] : c.headers) EXPECT_EQ(Header(res, name), value) << name;
  // Holds for the 501 answers as well as for 4xx. Error bodies can repeat request text, such as a
  // bad Destination, so they must be plain text that a browser does not sniff as something else.
  if (c.status >= 400) {
    EXPECT_EQ(Header(res, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(Header(res, "X-Content-Type-Options"), "nosniff");
  }
  if (c.storeCalls >= 0) {
    EXPECT_EQ(store.calls, c.storeCalls);
  }
}

// A well-formed body with both a set and a remove part. It is sent once with an XML content type,
// giving 501, and once without any, giving 400, so the content type is checked before the method
// is reported as not implemented.
const std::string kPropertyUpdate =
    "<?xml version=\"1.0\"?><d:propertyupdate xmlns:d=\"DAV:\"><d:set><d:prop>"
    "<d:displayname>x</d:displayname></d:prop></d:set><d:remove><d:prop><d:foo/></d:prop></d:remove>"
    "</d:propertyupdate>";

// Several cases fix the order of checks, because only the first fault is reported.
// CopyOverwriteBeforeDepth sends Overwrite "t" and Depth "1", both unacceptable, and expects the
// Overwrite message. COPY and MOVE also differ on Depth: "0" passes for COPY and ends in 501, but
// gives 400 for MOVE. Method names are case-sensitive, so "get" is a 405 with no store call. The
// closing lambda turns each case name into a test name, so names must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Methods, DispatchTest,
    ::testing::Values(
        DispatchCase{"LowerCaseGet", {"get", kObject}, Store::HasObject, 405,
                     "405 Method Not Allowed: webdav: unsupported method\n", {{"Allow", "<absent>"}}, 0},
        DispatchCase{"LowerCaseReport", {"report", "/"}, Store::Empty, 405,
                     "405 Method Not Allowed: webdav: unsupported method\n"},
        DispatchCase{"Mkcalendar", {"MKCALENDAR", "/owner1/calendars/new/"}, Store::Empty, 405,
                     "405 Method Not Allowed: webdav: unsupported method\n", {}, 0},

        DispatchCase{"OptionsRoot", {"OPTIONS", "/"}, Store::Forbidden, 204, "",
                     {{"DAV", "1, 3, calendar-access"}, {"Allow", kCollectionAllow}}, 0},
        DispatchCase{"OptionsPrincipal", {"OPTIONS", "/owner1"}, Store::Forbidden, 204, "",
                     {{"Allow", kCollectionAllow}}, 0},
        DispatchCase{"OptionsUnknownCalendar", {"OPTIONS", "/owner1/calendars/nope/"}, Store::Forbidden,
                     204, "", {{"Allow", kCollectionAllow}}, 0},
        DispatchCase{"OptionsFiveSegments", {"OPTIONS", "/owner1/calendars/work/a/b"}, Store::Forbidden,
                     204, "", {{"Allow", kCollectionAllow}}, 0},
        DispatchCase{"OptionsExistingObject", {"OPTIONS", kObject}, Store::HasObject, 204, "",
                     {{"Allow", "OPTIONS, HEAD, GET, PUT, DELETE, PROPFIND"}}, 1},
        DispatchCase{"OptionsObjectTrailingSlash", {"OPTIONS", kObject + "/"}, Store::Empty, 204, "",
                     {{"Allow", "OPTIONS, PUT"}}, 1},
        DispatchCase{"OptionsMissingObject", {"OPTIONS", kObject}, Store::Empty, 204, "",
                     {{"Allow", "OPTIONS, PUT"}}, 1},
        DispatchCase{"OptionsForbiddenObject", {"OPTIONS", kObject}, Store::Forbidden, 403,
                     "403 Forbidden: access denied\n", {{"Allow", "<absent>"}}},
        // A 404 that is only wrapped is a failure, not a missing object.
        DispatchCase{"OptionsWrapped404", {"OPTIONS", kObject}, Store::Wrapped404, 404,
                     "lookup failed: 404 Not Found: calendar not found\n", {{"Allow", "<absent>"}}},
        DispatchCase{"PlainStoreFailure", {"GET", kObject}, Store::Plain500, 500, "no principal in context\n",
                     {{"Retry-After", "<absent>"}}},
        DispatchCase{"DatabaseBusy", {"GET", kObject}, Store::Busy503, 503,
                     "503 Service Unavailable: no database connection free in time\n",
                     {{"Retry-After", "2"}}},

        DispatchCase{"MoveNoDestination", {"MOVE", kObject}, Store::Empty, 400,
                     "400 Bad Request: webdav: missing Destination header in MOVE request\n"},
        DispatchCase{"MoveBadDestination", {"MOVE", kObject, {{"Destination", "/a%zz"}}}, Store::Empty, 400,
                     "400 Bad Request: webdav: marlformed Destination header in MOVE request: parse "
                     "\"/a%zz\": invalid URL escape \"%zz\"\n"},
        DispatchCase{"MoveDepthZero", {"MOVE", kObject, {{"Destination", "/x"}, {"Depth", "0"}}}, Store::Empty,
                     400, "400 Bad Request: webdav: only \"Depth: infinity\" is accepted in MOVE request\n"},
        DispatchCase{"MoveDepthOne", {"MOVE", kObject, {{"Destination", "/x"}, {"Depth", "1"}}}, Store::Empty,
                     400, "400 Bad Request: webdav: only \"Depth: infinity\" is accepted in MOVE request\n"},
        DispatchCase{"MoveNoDepth", {"MOVE", kObject, {{"Destination", "http://h:8080/x"}, {"Overwrite", "F"}}},
                     Store::Empty, 501, "501 Not Implemented: caldav: Move not implemented\n", {}, 0},
        DispatchCase{"CopyNoDestination", {"COPY", kObject}, Store::Empty, 400,
                     "400 Bad Request: webdav: missing Destination header in COPY request\n"},
        DispatchCase{"CopyBadDestination", {"COPY", kObject, {{"Destination", "http://h:x/"}}}, Store::Empty,
                     400, "400 Bad Request: webdav: malformed Destination header in COPY request: parse "
                          "\"http://h:x/\": invalid port \":x\" after host\n"},
        DispatchCase{"CopyDepthZero", {"COPY", kObject, {{"Destination", "x.ics"}, {"Depth", "0"}}}, Store::Empty,
                     501, "501 Not Implemented: caldav: Copy not implemented\n", {}, 0},
        DispatchCase{"CopyDepthOne", {"COPY", kObject, {{"Destination", "x.ics"}, {"Depth", "1"}}}, Store::Empty,
                     400, "400 Bad Request: webdav: \"Depth: 1\" is not supported in COPY request\n"},
        DispatchCase{"CopyDepthInfinityCased", {"COPY", kObject, {{"Destination", "/x"}, {"Depth", "Infinity"}}},
                     Store::Empty, 400, "400 Bad Request: webdav: invalid Depth value\n"},
        DispatchCase{"CopyOverwriteBeforeDepth",
                     {"COPY", kObject, {{"Destination", "/x"}, {"Overwrite", "t"}, {"Depth", "1"}}}, Store::Empty,
                     400, "400 Bad Request: webdav: invalid Overwrite value\n"},

        DispatchCase{"ProppatchNoContentType", {"PROPPATCH", kObject, {}, kPropertyUpdate}, Store::Empty, 400,
                     "400 Bad Request: webdav: expected application/xml request\n"},
        DispatchCase{"ProppatchReadable", {"PROPPATCH", kObject, {{"Content-Type", kXml}}, kPropertyUpdate},
                     Store::Empty, 501, "501 Not Implemented: caldav: PropPatch not implemented\n", {}, 0},
        DispatchCase{"ProppatchEmptyBody", {"PROPPATCH", kObject, {{"Content-Type", kXml}}}, Store::Empty, 400,
                     "400 Bad Request: EOF\n"},
        DispatchCase{"ProppatchWrongRoot",
                     {"PROPPATCH", "/", {{"Content-Type", "application/xml"}}, "<propfind xmlns=\"DAV:\"/>"},
                     Store::Empty, 400,
                     "400 Bad Request: xml: expected element type <propertyupdate> but have <propfind>\n"},
        DispatchCase{"ProppatchSetOutsideDav",
                     {"PROPPATCH", "/", {{"Content-Type", kXml}},
                      "<propertyupdate xmlns=\"DAV:\"><set xmlns=\"urn:x\"/></propertyupdate>"},
                     Store::Empty, 400,
                     "400 Bad Request: xml: expected element <set> in name space DAV: but have urn:x\n"},
        DispatchCase{"ProppatchPropOutsideDav",
                     {"PROPPATCH", "/", {{"Content-Type", kXml}},
                      "<propertyupdate xmlns=\"DAV:\"><remove><prop xmlns=\"\"/></remove></propertyupdate>"},
                     Store::Empty, 400,
                     "400 Bad Request: xml: expected element <prop> in name space DAV: but have no name space\n"},
        DispatchCase{"ProppatchDoctype",
                     {"PROPPATCH", "/", {{"Content-Type", kXml}},
                      "<!DOCTYPE x [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><propertyupdate "
                      "xmlns=\"DAV:\">&e;</propertyupdate>"},
                     Store::Empty, 400,
                     "400 Bad Request: XML syntax error on line 1: DOCTYPE declarations are not allowed\n"}),
    [](const auto& info) { return info.param.name; });

// In these cases the class follows from the number of segments left once the path is cleaned: none
// is Root, one Principal, two HomeSet, three Calendar, four Object, five Other. Doubled or
// trailing slashes add no segment, a missing leading slash changes nothing, and
// "/owner1/calendars/work/x/.." drops back to three segments, a Calendar.
TEST(ResourceTest, ClassifyPath) {
  const std::pair<std::string, ResourceClass> cases[] = {
      {"/", ResourceClass::Root},
      {"//", ResourceClass::Root},
      {"/owner1", ResourceClass::Principal},
      {"/owner1/", ResourceClass::Principal},
      {"/owner1/calendars/", ResourceClass::HomeSet},
      {"/owner1/calendars/work/", ResourceClass::Calendar},
      {"/owner1/calendars/work/x/..", ResourceClass::Calendar},
      {"/owner1/calendars/work/meeting.ics", ResourceClass::Object},
      {"/owner1/calendars/work/meeting.ics/", ResourceClass::Object},
      {"/owner1/calendars/work/a/b", ResourceClass::Other},
      {"owner1/calendars", ResourceClass::HomeSet},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(ClassifyPath(path), want) << path;
}

// An absent or empty header means infinity, and the match is case-sensitive. When the header is
// repeated the first value counts, so "0" then "1" reads as Zero, while the single value "0 1" is
// an error. A nullopt marks the inputs that must fail.
TEST(ResourceTest, ReadDepth) {
  const std::pair<std::vector<std::string>, std::optional<Depth>> cases[] = {
      {{}, Depth::Infinity},         {{""}, Depth::Infinity},   {{"infinity"}, Depth::Infinity},
      {{"0"}, Depth::Zero},          {{"1"}, Depth::One},        {{"0", "1"}, Depth::Zero},
      {{"Infinity"}, std::nullopt},  {{"0 1"}, std::nullopt},     {{"2"}, std::nullopt},
  };
  for (const auto& [values, want] : cases) {
    HttpRequest msg;
    // Uses insert because it keeps earlier fields of the same name; set would replace them and
    // leave only the last value.
    for (const std::string& v : values) msg.insert("Depth", v);
    auto d = ReadDepth(msg);
    if (want) {
      // Must be an ASSERT, as the next line dereferences the result.
      ASSERT_TRUE(d) << ::testing::PrintToString(values);
      EXPECT_EQ(*d, *want);
    } else {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().Message(), "400 Bad Request: webdav: invalid Depth value");
    }
  }
}

// An empty fault means the Destination parses, and the MOVE then gets as far as the 501 for an
// unimplemented method. Any other text is the reason expected in a 400. Relative references, user
// info, an IPv6 host and a URL without a path hierarchy all have to parse.
TEST(DestinationTest, UrlFaults) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://example.com/owner1/calendars/work/b.ics", ""},
      {"/owner1/calendars/work/b.ics", ""},
      {"b.ics", ""},
      {"http://u:p@[::1]:8080/x?q#f", ""},
      {"mailto:someone", ""},
      {"http://h/a\x01", "invalid control character in URL"},
      {":x", "missing protocol scheme"},
      {"1a:b", "first path segment in URL cannot contain colon"},
      {"http://[::1/x", "missing ']' in host"},
      {"http://h:80a/", "invalid port \":80a\" after host"},
      {"http://a b/", "invalid character \" \" in host name"},
      {"/x#%g", "invalid URL escape \"%g\""},
  };
  for (const auto& [dest, fault] : cases) {
    FakeStore store;
    HttpResponse res = Serve(store, {"MOVE", kObject, {{"Destination", dest}}});
    if (fault.empty()) {
      EXPECT_EQ(res.result_int(), 501) << dest << ": " << res.body();
    } else {
      EXPECT_EQ(res.result_int(), 400) << dest;
      EXPECT_NE(res.body().find(": " + fault + "\n"), std::string::npos) << dest << ": " << res.body();
    }
  }
}

}  // namespace
}  // namespace orrery
