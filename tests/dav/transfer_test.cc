/*
 * Drives PUT, GET, HEAD, DELETE and MKCOL through Serve against a fake store, checking both the
 * HTTP answer and what reached the store. The fake records the trees, conditions and requests it
 * is given, and a test can preset its tag, its objects or an error to return. Requests refused for
 * their headers or text must leave that record empty, while errors from the store itself must come
 * back to the client. A store is built afresh for each test or table row, so nothing carries over
 * between them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>

#include "support/dav_request.h"
#include "support/fake_store.h"

namespace orrery {
namespace {

using testing::FakeStore;
using testing::Header;
using testing::Serve;

const std::string kObject = "/owner1/calendars/work/a.ics";

// Satisfies the writer as it stands, with one UID and one DTSTAMP, so a test that changes one
// thing knows which rule caused the failure.
const std::string kEvent =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//t//EN\r\n"
    "BEGIN:VEVENT\r\nUID:first\r\nDTSTAMP:20240101T000000Z\r\nSUMMARY:One\r\nEND:VEVENT\r\n"
    "END:VCALENDAR\r\n";

// A read failure is recorded without ending the test, and an empty component is returned, so the
// failed result is not dereferenced.
IcsComponent readTree(const std::string& text) {
  StringSource src(text);
  auto tree = ReadCalendarText(src);
  EXPECT_TRUE(tree) << tree.error().Message();
  return tree ? *tree : IcsComponent{};
}

// One request and its expected answer. The error text is written without the final newline, which
// the test adds, and it is ignored when the status is 201.
struct PutCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int status;
  std::string error;  // body of an error answer
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of PutCase.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const PutCase& c, std::ostream* os) { *os << c.name; }

// The cases made from this fixture register under ContentTypes/PutTest, which keeps them apart
// from the plain TEST(PutTest, ...) cases further down. Those do not use this class.
class PutTest : public ::testing::TestWithParam<PutCase> {};

TEST_P(PutTest, Answers) {
  const PutCase& c = GetParam();
  FakeStore store;
  HttpResponse res = Serve(store, {"PUT", kObject, c.headers, c.body});
  EXPECT_EQ(res.result_int(), c.status);
  if (c.status == 201) {
    ASSERT_EQ(store.puts.size(), 1u);
    EXPECT_EQ(res.body(), "");
  } else {
    EXPECT_EQ(res.body(), c.error + "\n");
    // A refusal has to come before the store is called, or a bad request could still leave an
    // object behind.
    EXPECT_TRUE(store.puts.empty());
  }
}

// Type and subtype compare without regard to case, and the error quotes them in lower case:
// Text/Plain is reported as text/plain. An empty parameter after a semicolon passes, but one
// without a value does not. Parameter names ignore case too, so a=1 and A=2 count as duplicates.
// Case names become test names, so they must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    ContentTypes, PutTest,
    ::testing::Values(
        PutCase{"NoContentType", {}, kEvent, 400,
                "400 Bad Request: caldav: malformed Content-Type: mime: no media type"},
        PutCase{"CapitalsAndCharset", {{"Content-Type", "TEXT/Calendar; charset=UTF-8"}}, kEvent, 201, ""},
        PutCase{"TrailingSemicolon", {{"Content-Type", "text/calendar;"}}, kEvent, 201, ""},
        PutCase{"LoneToken", {{"Content-Type", "text"}}, kEvent, 400,
                "400 Bad Request: caldav: unsupported Content-Type \"text\""},
        PutCase{"OtherType", {{"Content-Type", "Text/Plain"}}, kEvent, 400,
                "400 Bad Request: caldav: unsupported Content-Type \"text/plain\""},
        PutCase{"BrokenParameter", {{"Content-Type", "text/calendar; charset"}}, kEvent, 400,
                "400 Bad Request: caldav: malformed Content-Type: mime: invalid media parameter"},
        PutCase{"DuplicateParameter", {{"Content-Type", "text/calendar; a=1; A=2"}}, kEvent, 400,
                "400 Bad Request: caldav: malformed Content-Type: mime: duplicate parameter name"},
        PutCase{"EmptyBody", {{"Content-Type", "text/calendar"}}, "", 400,
                "400 Bad Request: caldav: failed to parse iCalendar: EOF"},
        PutCase{"NotICalendar", {{"Content-Type", "text/calendar"}}, "hello", 400,
                "400 Bad Request: caldav: failed to parse iCalendar: ical: malformed content line: missing "
                "colon"}),
    [](const auto& info) { return info.param.name; });

TEST(PutTest, StoresFirstCalendarAndAnswersWithTagAndLocation) {
  FakeStore store;
  // The tag holds a quote, so the header must escape it: a"b is sent as "a\"b".
  store.putTag = "a\"b";
  // Sent raw in Location, the CR LF in this name would end the header and start a new one called
  // X-Evil.
  const std::string path = "/owner1/calendars/work/a b\r\nX-Evil: 1.ics";
  const std::string second = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:second\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  // The body is a calendar, then a second one, then bytes that are no iCalendar at all. Reading
  // ends with the first calendar, so the rest causes no error.
  HttpResponse res = Serve(store, {"PUT", path,
                                   {{"Content-Type", "text/calendar"},
                                    {"If-Match", "\"x\", \"y\""},
                                    {"If-None-Match", "*"}},
                                   kEvent + second + "garbage \x01 not ical"});
  EXPECT_EQ(res.result_int(), 201);
  EXPECT_EQ(Header(res, "ETag"), "\"a\\\"b\"");
  // The blank becomes %20, CR becomes %0D and LF becomes %0A, while slashes and the colon stay as
  // they are.
  EXPECT_EQ(Header(res, "Location"), "/owner1/calendars/work/a%20b%0D%0AX-Evil:%201.ics");
  EXPECT_EQ(Header(res, "X-Evil"), "<absent>");
  EXPECT_EQ(Header(res, "Last-Modified"), "<absent>");
  ASSERT_EQ(store.puts.size(), 1u);
  // The store is given the path as it came; the escaping applies to the header.
  EXPECT_EQ(store.puts[0].first, path);
  const IcsComponent& cal = store.puts[0].second;
  ASSERT_EQ(cal.children.size(), 1u);
  EXPECT_EQ(cal.children[0].props.at("UID")[0].value, "first");
  // Both condition headers reach the store unparsed, with the list unsplit and the quotes kept, so
  // judging them is left to the store.
  EXPECT_EQ(store.lastConditions.ifMatch, "\"x\", \"y\"");
  EXPECT_EQ(store.lastConditions.ifNoneMatch, "*");
}

// The task lacks a DTSTAMP and the event has one, so a single request shows both that a gap is
// filled and that a given value survives. The children keep their order, which lets the checks go
// by index.
TEST(PutTest, StoreGetsTheTreeWithMissingDtstampsSupplied) {
  FakeStore store;
  const std::string body =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//t//EN\r\n"
      "BEGIN:VTODO\r\nUID:t\r\nEND:VTODO\r\n"
      "BEGIN:VEVENT\r\nUID:e\r\nDTSTAMP:20240101T000000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  // Two readings around the request allow for a second that ticks over while it is handled.
  const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  HttpResponse res = Serve(store, {"PUT", kObject, {{"Content-Type", "text/calendar"}}, body});
  const auto after = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  ASSERT_EQ(res.result_int(), 201) << res.body();
  ASSERT_EQ(store.puts.size(), 1u);
  const IcsComponent& cal = store.puts[0].second;
  ASSERT_EQ(cal.children.size(), 2u);
  const auto& supplied = cal.children[0].props.at("DTSTAMP");
  ASSERT_EQ(supplied.size(), 1u);
  EXPECT_TRUE(supplied[0].value == FormatUtcDateTime(before) ||
              supplied[0].value == FormatUtcDateTime(after))
      << supplied[0].value;
  // The value is already in UTC, so no parameter such as TZID may come with it.
  EXPECT_TRUE(supplied[0].params.empty());
  EXPECT_EQ(cal.children[1].props.at("DTSTAMP").at(0).value, "20240101T000000Z");
}

// Errors with a status keep their code, and a plain error becomes 500 with its text unchanged. The
// last case has the wording of a writer's refusal, yet coming from the store it is not turned into
// a 400.
TEST(PutTest, StoreRefusalsPassThrough) {
  const std::pair<Error, std::string> cases[] = {
      {Error::Status(403, "read-only access"), "403 Forbidden: read-only access"},
      {Error::Status(412, "precondition failed"), "412 Precondition Failed: precondition failed"},
      {Error::Plain("ical: failed to encode \"VEVENT\": want exactly one \"DTSTAMP\" property, got 0"),
       "ical: failed to encode \"VEVENT\": want exactly one \"DTSTAMP\" property, got 0"},
  };
  for (const auto& [err, body] : cases) {
    FakeStore store;
    store.failWith = err;
    HttpResponse res = Serve(store, {"PUT", kObject, {{"Content-Type", "text/calendar"}}, kEvent});
    // AsStatus gives null for the plain error, which selects the expected 500.
    const StatusError* s = err.AsStatus();
    EXPECT_EQ(res.result_int(), s ? s->code : 500);
    EXPECT_EQ(res.body(), body + "\n");
    EXPECT_EQ(Header(res, "ETag"), "<absent>");
  }
}

TEST(GetHeadTest, SameHeadersHeadWithoutBody) {
  FakeStore store;
  // 784111777 seconds after the Unix epoch is Sun, 06 Nov 1994 08:49:37 GMT, the date expected in
  // Last-Modified below.
  ObjectRecord rec{kObject, UtcTime(std::chrono::seconds(784111777)), 0, "v1", readTree(kEvent), {}};
  store.AddObject(rec);

  HttpResponse get = Serve(store, {"GET", kObject});
  EXPECT_EQ(get.result_int(), 200);
  // Checked fatally because the next line dereferences it.
  ASSERT_TRUE(store.lastRequest);
  EXPECT_TRUE(store.lastRequest->allProps);
  EXPECT_EQ(get.body(), *WriteCalendarTextToString(rec.data));

  HttpResponse head = Serve(store, {"HEAD", kObject});
  EXPECT_EQ(head.result_int(), 200);
  // HEAD does not ask the store for the full set of properties, since it sends no text.
  EXPECT_FALSE(store.lastRequest->allProps);
  EXPECT_EQ(head.body(), "");
  for (const HttpResponse* res : {&get, &head}) {
    EXPECT_EQ(Header(*res, "Content-Type"), "text/calendar");
    EXPECT_EQ(Header(*res, "ETag"), "\"v1\"");
    EXPECT_EQ(Header(*res, "Last-Modified"), "Sun, 06 Nov 1994 08:49:37 GMT");
  }

  // A tree the writer refuses is a clean 500: no tag, no partial text.
  store.FindObject(kObject)->data.children[0].props.erase("UID");
  // The UID was erased in the store's own record, so this GET loads a tree that the writer turns
  // down.
  HttpResponse bad = Serve(store, {"GET", kObject});
  EXPECT_EQ(bad.result_int(), 500);
  EXPECT_EQ(bad.body(), "ical: failed to encode \"VEVENT\": want exactly one \"UID\" property, got 0\n");
  // The text has to be complete before the object's headers count, or the 500 would carry the tag
  // of an object that was not sent.
  EXPECT_EQ(Header(bad, "ETag"), "<absent>");
  // HEAD writes nothing, so the writer's checks do not run.
  EXPECT_EQ(Serve(store, {"HEAD", kObject}).result_int(), 200);

  // A path that ends in a slash names the collection, and GET answers for objects alone.
  HttpResponse missing = Serve(store, {"GET", "/owner1/calendars/work/"});
  EXPECT_EQ(missing.result_int(), 404);
  EXPECT_EQ(missing.body(), "404 Not Found: calendar object not found\n");

  // The writer's stored text is sent as it is, under the same headers.
  ObjectRecord& asText = *store.FindObject(kObject);
  // With the tree emptied, the body can come from nowhere but the text. It is set to the first
  // GET's body, written while the UID was still there.
  asText.data = {};
  asText.text = SharedText::Copy(get.body());
  HttpResponse fromText = Serve(store, {"GET", kObject});
  EXPECT_EQ(fromText.result_int(), 200);
  EXPECT_EQ(fromText.body(), get.body());
  for (const char* name : {"Content-Type", "ETag", "Last-Modified", "Content-Length"}) {
    EXPECT_EQ(Header(fromText, name), Header(get, name)) << name;
  }
}

TEST(DeleteTest, AnswersNoContentAndPassesIfMatch) {
  FakeStore store;
  store.AddObject(ObjectRecord{kObject, {}, 0, "t", {}, {}});
  // If-None-Match is sent as well to show that DELETE drops it: the store sees an empty string
  // there.
  HttpResponse res = Serve(store, {"DELETE", kObject, {{"If-Match", "\"t\""}, {"If-None-Match", "*"}}});
  EXPECT_EQ(res.result_int(), 204);
  EXPECT_EQ(res.body(), "");
  EXPECT_EQ(store.lastConditions.ifMatch, "\"t\"");
  EXPECT_EQ(store.lastConditions.ifNoneMatch, "");
  EXPECT_EQ(store.FindObject(kObject), nullptr);

  // The object is gone after the first DELETE, so repeating it gives 404 and not a second 204.
  HttpResponse again = Serve(store, {"DELETE", kObject});
  EXPECT_EQ(again.result_int(), 404);
  EXPECT_EQ(again.body(), "404 Not Found: calendar object not found\n");
}

TEST(MkcolTest, Cases) {
  const std::string mkcol =
      "<D:mkcol xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\"><D:set><D:prop>"
      "<D:resourcetype><D:collection/><C:calendar/></D:resourcetype><D:displayname>Work</D:displayname>"
      "</D:prop></D:set></D:mkcol>";
  // A plain collection without the calendar type, which is refused as a bad request before the
  // store is asked.
  const std::string notCalendar =
      "<D:mkcol xmlns:D=\"DAV:\"><D:set><D:prop><D:resourcetype><D:collection/></D:resourcetype>"
      "</D:prop></D:set></D:mkcol>";
  // Two different refusals share status 403. This one is about the location and comes before the
  // store is called; the next is the store's own answer, so it proves that the request got
  // through.
  const std::string kWhere = "403 Forbidden: caldav: calendar creation not allowed at given location\n";
  const std::string kRefused = "403 Forbidden: calendar creation only via config\n";
  // A calendar sits directly below the calendars collection: "/owner1/calendars/" is too short a
  // path and "/owner1/calendars/new/x.ics" too deep. An empty createdAs means that the store was
  // called without a display name, as happens when there is no body.
  struct Case {
    std::string path, contentType, body;
    int status;
    std::string answer;     // exact body, or "" to check only the status
    std::string createdAs;  // display name handed to the store, "-" when not called
  } cases[] = {
      {"/owner1/calendars/new/", "", "", 403, kRefused, ""},
      {"/owner1/calendars/new", "", "", 403, kRefused, ""},
      {"/owner1/calendars/", "", "", 403, kWhere, "-"},
      {"/owner1/calendars/new/x.ics", "", "", 403, kWhere, "-"},
      {"/owner1/calendars/new/", "text/xml", mkcol, 403, kRefused, "Work"},
      {"/owner1/calendars/new/", "text/plain", mkcol, 400,
       "400 Bad Request: webdav: expected application/xml request\n", "-"},
      {"/owner1/calendars/new/", "application/xml", notCalendar, 400, "", "-"},
      {"/owner1/calendars/new/", "application/xml", "<D:mkcol xmlns:D=\"DAV:\"><D:set>", 400, "", "-"},
      {"/owner1/calendars/new/", "application/xml", "<propfind xmlns=\"DAV:\"/>", 400, "", "-"},
  };
  for (const Case& c : cases) {
    FakeStore store;
    std::vector<std::pair<std::string, std::string>> headers;
    // An empty type leaves the header out altogether instead of sending an empty one.
    if (!c.contentType.empty()) headers.emplace_back("Content-Type", c.contentType);
    HttpResponse res = Serve(store, {"MKCOL", c.path, headers, c.body});
    EXPECT_EQ(res.result_int(), c.status) << c.path << " " << c.body;
    // Rows with broken or unsuitable XML leave the answer empty, so the parser's wording is not
    // pinned here.
    if (!c.answer.empty()) {
      EXPECT_EQ(res.body(), c.answer) << c.path;
    }
    if (c.createdAs == "-") {
      EXPECT_FALSE(store.created) << c.path;
    } else {
      ASSERT_TRUE(store.created) << c.path;
      // The path is handed over as the client wrote it, with or without the final slash.
      EXPECT_EQ(store.created->path, c.path);
      EXPECT_EQ(store.created->name, c.createdAs);
    }
  }
}

}  // namespace
}  // namespace orrery
