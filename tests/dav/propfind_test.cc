/*
 * Sends PROPFIND requests through ServePropfind against a fake store and compares the multistatus
 * answer, often to the byte. The helpers build the request body, run the handler and pull the
 * response hrefs out of the result, while twoCalendars supplies a common set of data. The tests
 * cover which resources answer at each depth, how properties are grouped by status, and which
 * faults fail the request as a whole instead of a single property.
 */
#include <regex>

#include <gtest/gtest.h>

#include "dav/handlers.h"
#include "support/dav_request.h"
#include "support/fake_store.h"

namespace orrery {
namespace {

using testing::FakeStore;
using testing::OneEvent;
using testing::OneEventXml;
using testing::TestExecutor;
using testing::TestRequest;
using testing::WithServerRequest;

constexpr const char* kHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<multistatus xmlns=\"DAV:\">";
constexpr const char* kOk = "<status>HTTP/1.1 200 OK</status>";
constexpr const char* kNotFound = "<status>HTTP/1.1 404 Not Found</status>";

// Declares both prefixes, so inner can use D: for WebDAV and C: for CalDAV names; an empty inner
// gives a well-formed propfind that asks for nothing.
std::string propfindBody(const std::string& inner) {
  return "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\" "
         "xmlns:C=\"urn:ietf:params:xml:ns:caldav\">" +
         inner + "</D:propfind>";
}

// Keeps the handler's status beside the response it filled, because a failure is reported through
// status and tests then look at that instead of the body.
struct Answer {
  Status status;
  HttpResponse res;
};

// Runs one request and returns both outcomes. An empty body is sent without a Content-Type, and a
// null depth without a Depth header, which the handler must tell apart from a header with an
// unusable value.
Answer propfind(FakeStore& store, const std::string& path, const std::string& body = {},
                const char* depth = nullptr, const std::string& type = "application/xml") {
  TestRequest t{"PROPFIND", path, {}, body};
  if (!body.empty()) t.headers.emplace_back("Content-Type", type);
  if (depth != nullptr) t.headers.emplace_back("Depth", depth);
  Answer a{OkStatus(), {}};
  a.status = WithServerRequest(t, [&](const ServerRequest& req) { return ServePropfind(store, req, a.res, &TestExecutor()); });
  return a;
}

std::vector<std::string> hrefs(const std::string& body) {
  // The pattern wants the href directly after the response tag, so hrefs inside properties such as
  // current-user-principal are not counted. Being static, the regex is compiled on the first call
  // alone.
  static const std::regex re("<response xmlns=\"DAV:\"><href>([^<]*)</href>");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(body.begin(), body.end(), re); it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

// The path is passed to OneEvent as well, so the expected XML of an object comes from OneEventXml
// with that same path.
ObjectRecord object(const std::string& path, const std::string& etag) {
  return ObjectRecord{path, std::nullopt, 0, etag, OneEvent(path), {}};
}

// One calendar lies in the user's own tree and one under owner2 with its read-only flag set.
// Objects are stored per calendar path, in the order the answers are expected to list them.
void twoCalendars(FakeStore& s) {
  s.calendars = {
      {"/owner1/calendars/work/", "Work", "", 0, {"VEVENT", "VTODO"}, false},
      {"/owner2/calendars/shared/", "Shared", "", 0, {"VEVENT", "VTODO"}, true},
  };
  s.objects["/owner1/calendars/work/"] = {object("/owner1/calendars/work/a.ics", "ea"),
                                          object("/owner1/calendars/work/b.ics", "eb")};
  s.objects["/owner2/calendars/shared/"] = {object("/owner2/calendars/shared/c.ics", "ec")};
}

TEST(PropfindTest, RootAnswersThePrincipal) {
  FakeStore store;
  Answer a = propfind(store, "/", {}, "0");
  ASSERT_TRUE(a.status.ok()) << a.status.error().Message();
  EXPECT_EQ(a.res.result_int(), 207);
  EXPECT_EQ(a.res[http::field::content_type], "application/xml; charset=\"utf-8\"");
  EXPECT_EQ(a.res.body(),
            std::string(kHead) +
                "<response xmlns=\"DAV:\"><href>/owner1/</href><propstat xmlns=\"DAV:\">"
                "<prop xmlns=\"DAV:\"><current-user-principal xmlns=\"DAV:\"><href>/owner1/</href>"
                "</current-user-principal><resourcetype xmlns=\"DAV:\"><collection xmlns=\"DAV:\">"
                "</collection></resourcetype></prop>" +
                kOk + "</propstat></response></multistatus>");
}

// Properties are grouped by status, and inside a group they keep the order of the request: four
// are found, while getetag and calendar-home-set, asked for second and third, come together under
// 404 with empty elements.
TEST(PropfindTest, CalendarWithFoundAndMissingProperties) {
  FakeStore store;
    twoCalendars(store);
  Answer a = propfind(store, "/owner1/calendars/work/",
                      propfindBody("<D:prop><D:displayname/><D:getetag/><C:calendar-home-set/>"
                                   "<C:supported-calendar-component-set/><D:resourcetype/>"
                                   "<D:current-user-privilege-set/></D:prop>"),
                      "0");
  ASSERT_TRUE(a.status.ok()) << a.status.error().Message();
  const std::string cal = "urn:ietf:params:xml:ns:caldav";
  EXPECT_EQ(a.res.body(),
            std::string(kHead) +
                "<response xmlns=\"DAV:\"><href>/owner1/calendars/work/</href>"
                "<propstat xmlns=\"DAV:\"><prop xmlns=\"DAV:\">"
                "<displayname xmlns=\"DAV:\">Work</displayname>"
                "<supported-calendar-component-set xmlns=\"" + cal + "\"><comp xmlns=\"" + cal +
                "\" name=\"VEVENT\"></comp><comp xmlns=\"" + cal + "\" name=\"VTODO\"></comp>"
                "</supported-calendar-component-set>"
                "<resourcetype xmlns=\"DAV:\"><collection xmlns=\"DAV:\"></collection>"
                "<calendar xmlns=\"" + cal + "\"></calendar></resourcetype>"
                "<current-user-privilege-set xmlns=\"DAV:\"><privilege xmlns=\"DAV:\">"
                "<read xmlns=\"DAV:\"></read><write xmlns=\"DAV:\"></write></privilege>"
                "</current-user-privilege-set></prop>" +
                kOk +
                "</propstat><propstat xmlns=\"DAV:\"><prop xmlns=\"DAV:\">"
                "<getetag xmlns=\"DAV:\"></getetag><calendar-home-set xmlns=\"" + cal +
                "\"></calendar-home-set></prop>" +
                kNotFound + "</propstat></response></multistatus>");
}

TEST(PropfindTest, ObjectEtagAndDisplayname) {
  FakeStore store;
    twoCalendars(store);
  store.objects["/owner1/calendars/work/"] = {object("/owner1/calendars/work/m.ics", "e1")};
  // Without a Depth header the request means infinity, which for a single object still gives one
  // response. The tag e1 is stored bare and comes out in quotes, escaped as character references.
  Answer a = propfind(store, "/owner1/calendars/work/m.ics",
                      propfindBody("<D:prop><D:getetag/><D:displayname/></D:prop>"));
  ASSERT_TRUE(a.status.ok()) << a.status.error().Message();
  EXPECT_EQ(a.res.body(),
            std::string(kHead) +
                "<response xmlns=\"DAV:\"><href>/owner1/calendars/work/m.ics</href>"
                "<propstat xmlns=\"DAV:\"><prop xmlns=\"DAV:\"><getetag xmlns=\"DAV:\">&#34;e1&#34;"
                "</getetag></prop>" + kOk +
                "</propstat><propstat xmlns=\"DAV:\"><prop xmlns=\"DAV:\"><displayname "
                "xmlns=\"DAV:\"></displayname></prop>" + kNotFound +
                "</propstat></response></multistatus>");
}

TEST(PropfindTest, ResponsesPerClassAndDepth) {
  struct Case {
    const char* path;
    const char* depth;  // null: no header
    std::vector<std::string> hrefs;
  };
  const std::string work = "/owner1/calendars/work/", shared = "/owner2/calendars/shared/";
  // Infinity walks depth first: each calendar is followed by its own objects before the next
  // calendar begins.
  const std::vector<std::string> everything = {"/owner1/", "/owner1/calendars/", work, work + "a.ics",
                                               work + "b.ics", shared, shared + "c.ics"};
  // Rows that need care: the root answers with the principal alone even at depth 1, the trailing
  // slash matters since /owner1 matches nothing, and the home set also lists the shared calendar
  // under owner2. The collections above that calendar, and paths that are too deep, give an empty
  // document and not an error.
  const Case cases[] = {
      {"/", "1", {"/owner1/"}},
      {"/owner1/", "0", {"/owner1/"}},
      {"/owner1/", "1", {"/owner1/", "/owner1/calendars/"}},
      {"/owner1/", "infinity", everything},
      {"/owner1/", nullptr, everything},
      {"/owner1", "0", {}},
      {"/owner2/", "0", {}},
      {"/owner1/calendars/", "0", {"/owner1/calendars/"}},
      {"/owner1/calendars/", "1", {"/owner1/calendars/", work, shared}},
      {"/owner1/calendars/", "infinity", {"/owner1/calendars/", work, work + "a.ics", work + "b.ics", shared, shared + "c.ics"}},
      {"/owner2/calendars/", "1", {}},
      {"/owner1/calendars/work/", "0", {work}},
      {"/owner1/calendars/work/", "1", {work, work + "a.ics", work + "b.ics"}},
      {"/owner1/calendars/work/", "infinity", {work, work + "a.ics", work + "b.ics"}},
      {"/owner2/calendars/shared/", "1", {shared, shared + "c.ics"}},
      {"/owner1/calendars/work/a.ics", "1", {work + "a.ics"}},
      {"/owner1/calendars/work/a.ics/x", "1", {}},
  };
  for (const Case& c : cases) {
    FakeStore store;
    twoCalendars(store);
    // A calendar has no getetag, but it still appears as a response whose property is answered
    // 404, so the href list shows it.
    Answer a = propfind(store, c.path, propfindBody("<D:prop><D:getetag/></D:prop>"), c.depth);
    ASSERT_TRUE(a.status.ok()) << c.path << ": " << a.status.error().Message();
    EXPECT_EQ(hrefs(a.res.body()), c.hrefs) << c.path << " depth " << (c.depth ? c.depth : "none");
  }
}

TEST(PropfindTest, Failures) {
  struct Case {
    const char* name;
    const char* path;
    std::string body;
    const char* depth;
    std::string type;
    int code;
    const char* message;  // null: the reader's own wording
  };
  const std::string empty = propfindBody("");
  // The rows also fix the order of checks: an unsupported body is reported before a bad Depth, and
  // a missing calendar before an empty propfind. Depth is matched with case, so Infinity is
  // refused.
  const Case cases[] = {
      {"non-XML body", "/", "x", nullptr, "text/plain", 400, "400 Bad Request: webdav: unsupported request body"},
      {"unreadable body", "/", "<D:propfind xmlns:D=\"DAV:\">", nullptr, "text/xml", 400, nullptr},
      {"wrong root", "/", "<D:propstat xmlns:D=\"DAV:\"/>", nullptr, "application/xml", 400, nullptr},
      {"prop in another namespace", "/", "<D:propfind xmlns:D=\"DAV:\"><prop/></D:propfind>", nullptr, "application/xml", 400, nullptr},
      {"bad Depth", "/", "", "Infinity", "", 400, "400 Bad Request: webdav: invalid Depth value"},
      {"body before Depth", "/", "x", "2", "text/plain", 400, "400 Bad Request: webdav: unsupported request body"},
      {"empty propfind on root", "/", empty, "0", "application/xml", 400, "400 Bad Request: webdav: request missing propname, allprop or prop element"},
      {"empty propfind on principal", "/owner1/", empty, "0", "application/xml", 400, "400 Bad Request: webdav: request missing propname, allprop or prop element"},
      {"empty propfind on home set", "/owner1/calendars/", empty, "1", "application/xml", 400, "400 Bad Request: webdav: request missing propname, allprop or prop element"},
      {"empty propfind on calendar", "/owner1/calendars/work/", empty, "1", "application/xml", 400, "400 Bad Request: webdav: request missing propname, allprop or prop element"},
      {"empty propfind on object", "/owner1/calendars/work/a.ics", empty, "0", "application/xml", 400, "400 Bad Request: webdav: request missing propname, allprop or prop element"},
      {"missing calendar comes first", "/owner1/calendars/nope/", empty, "0", "application/xml", 404, "404 Not Found: calendar not found"},
      {"missing object", "/owner1/calendars/work/zz.ics", {}, "0", "", 404, "404 Not Found: calendar object not found"},
  };
  for (const Case& c : cases) {
    FakeStore store;
    twoCalendars(store);
    Answer a = propfind(store, c.path, c.body, c.depth, c.type);
    ASSERT_FALSE(a.status.ok()) << c.name;
    const StatusError* se = a.status.error().FindStatus();
    ASSERT_NE(se, nullptr) << c.name;
    EXPECT_EQ(se->code, c.code) << c.name;
    if (c.message != nullptr) {
      EXPECT_EQ(a.status.error().Message(), c.message) << c.name;
    }
  }

  // An empty propfind that builds no response at all is answered.
  for (const char* path : {"/a/b/c/d/e", "/owner2/"}) {
    FakeStore store;
    twoCalendars(store);
    Answer a = propfind(store, path, empty, "0");
    ASSERT_TRUE(a.status.ok()) << path;
    EXPECT_EQ(a.res.body(), std::string(kHead) + "</multistatus>");
  }

  FakeStore store;
  // A plain error from the principal lookup reaches the caller unchanged, without an HTTP code or
  // text in front.
  store.principalError = Error::Plain("no principal in context");
  Answer a = propfind(store, "/", {}, "0");
  ASSERT_FALSE(a.status.ok());
  EXPECT_EQ(a.status.error().FindStatus(), nullptr);
  EXPECT_EQ(a.status.error().Message(), "no principal in context");
}

TEST(PropfindTest, FailingPropertiesAreAnsweredEmpty) {
  FakeStore store;
    twoCalendars(store);
  IcsComponent broken{"VCALENDAR", {}, {}};  // the writer refuses an empty calendar
  store.objects["/owner1/calendars/work/"] = {{"/owner1/calendars/work/x.ics", std::nullopt, 0, "e", broken, {}}};
  // The error is set on the principal lookup, but the request is for an object, so it costs just
  // one property, answered 403, and not the whole request.
  store.principalError = Error::Status(403, "nope");
  // Groups appear in the order their status first turns up: calendar-data opens 500, getetag opens
  // 200 and the principal opens 403. The second getetag joins the 200 group, so a repeated
  // property is answered twice.
  Answer a = propfind(store, "/owner1/calendars/work/x.ics",
                      propfindBody("<D:prop><C:calendar-data/><D:getetag/><D:current-user-principal/>"
                                   "<D:getetag/></D:prop>"));
  ASSERT_TRUE(a.status.ok()) << a.status.error().Message();
  EXPECT_EQ(a.res.body(),
            std::string(kHead) +
                "<response xmlns=\"DAV:\"><href>/owner1/calendars/work/x.ics</href>"
                "<propstat xmlns=\"DAV:\"><prop xmlns=\"DAV:\"><calendar-data "
                "xmlns=\"urn:ietf:params:xml:ns:caldav\"></calendar-data></prop>"
                "<status>HTTP/1.1 500 Internal Server Error</status></propstat>"
                "<propstat xmlns=\"DAV:\"><prop xmlns=\"DAV:\"><getetag xmlns=\"DAV:\">&#34;e&#34;"
                "</getetag><getetag xmlns=\"DAV:\">&#34;e&#34;</getetag></prop>" + kOk +
                "</propstat><propstat xmlns=\"DAV:\"><prop xmlns=\"DAV:\"><current-user-principal "
                "xmlns=\"DAV:\"></current-user-principal></prop>"
                "<status>HTTP/1.1 403 Forbidden</status></propstat></response></multistatus>");

  // propname produces no value, so the broken tree is never written.
  store.principalError.reset();
  // Both propname and prop are sent; the answer lists more names than getetag, so propname takes
  // precedence.
  a = propfind(store, "/owner1/calendars/work/x.ics", propfindBody("<D:propname/><D:prop><D:getetag/></D:prop>"));
  ASSERT_TRUE(a.status.ok());
  const std::string& body = a.res.body();
  for (const char* name : {"<resourcetype xmlns=\"DAV:\"></resourcetype>",
                           "<current-user-principal xmlns=\"DAV:\"></current-user-principal>",
                           "<getcontenttype xmlns=\"DAV:\"></getcontenttype>",
                           "<calendar-data xmlns=\"urn:ietf:params:xml:ns:caldav\"></calendar-data>",
                           "<getetag xmlns=\"DAV:\"></getetag>"}) {
    EXPECT_NE(body.find(name), std::string::npos) << name;
  }
  // The record has no modification time, so its name is left out of the listing.
  EXPECT_EQ(body.find("getlastmodified"), std::string::npos);
  // Searches again from just past the first propstat: finding no second one shows that all names
  // share a single status group.
  EXPECT_EQ(body.find("<propstat", body.find("<propstat") + 1), std::string::npos);
  EXPECT_NE(body.find(kOk), std::string::npos);
}

TEST(PropfindTest, AllpropAndEmptyProp) {
  FakeStore store;
    twoCalendars(store);
  // No body and no Depth: the request is read as allprop, and for an object that includes the
  // calendar data itself.
  Answer a = propfind(store, "/owner1/calendars/work/a.ics");
  ASSERT_TRUE(a.status.ok());
  EXPECT_NE(a.res.body().find("<calendar-data xmlns=\"urn:ietf:params:xml:ns:caldav\">" +
                              OneEventXml("/owner1/calendars/work/a.ics") + "</calendar-data>"),
            std::string::npos);
  EXPECT_NE(a.res.body().find("<getcontenttype xmlns=\"DAV:\">text/calendar</getcontenttype>"),
            std::string::npos);

  // Fields this system's store leaves unset are shown when a record has them.
  using namespace std::chrono;
  // The known date gives a fixed text to compare: 1994-11-06 08:49:37 UTC is a Sunday and is
  // written in the HTTP date form.
  store.objects["/owner1/calendars/work/"][0].modTime = sys_days{1994y / 11 / 6} + 8h + 49min + 37s;
  store.objects["/owner1/calendars/work/"][0].contentLength = 1234;
  a = propfind(store, "/owner1/calendars/work/a.ics",
               propfindBody("<D:prop><D:getlastmodified/><D:getcontentlength/></D:prop>"));
  ASSERT_TRUE(a.status.ok());
  EXPECT_NE(a.res.body().find("<prop xmlns=\"DAV:\"><getlastmodified xmlns=\"DAV:\">Sun, 06 Nov 1994 "
                              "08:49:37 GMT</getlastmodified><getcontentlength xmlns=\"DAV:\">1234"
                              "</getcontentlength></prop>"),
            std::string::npos)
      << a.res.body();

  // A prop element without children is a valid request, unlike a propfind without a prop form: the
  // calendar and its two objects are listed, each with its href and no propstat.
  a = propfind(store, "/owner1/calendars/work/", propfindBody("<D:prop></D:prop>"), "1");
  ASSERT_TRUE(a.status.ok());
  EXPECT_EQ(a.res.body(), std::string(kHead) +
                              "<response xmlns=\"DAV:\"><href>/owner1/calendars/work/</href></response>"
                              "<response xmlns=\"DAV:\"><href>/owner1/calendars/work/a.ics</href></response>"
                              "<response xmlns=\"DAV:\"><href>/owner1/calendars/work/b.ics</href></response>"
                              "</multistatus>");
}

TEST(PropfindTest, PrivilegeSetFollowsTheGrant) {
  for (bool readOnly : {false, true}) {
    FakeStore store;
    twoCalendars(store);
    // Index 1 is the shared calendar. Both values are tried, so the write privilege is shown to
    // come from this flag and not from the owner in the path.
    store.calendars[1].readOnly = readOnly;
    Answer a = propfind(store, "/owner2/calendars/shared/",
                        propfindBody("<D:prop><D:current-user-privilege-set/></D:prop>"), "0");
    ASSERT_TRUE(a.status.ok());
    // The closing privilege tag is part of the searched text; without it the read-only case would
    // also match an answer that goes on to list write.
    const std::string want = std::string("<privilege xmlns=\"DAV:\"><read xmlns=\"DAV:\"></read>") +
                             (readOnly ? "" : "<write xmlns=\"DAV:\"></write>") + "</privilege>";
    EXPECT_NE(a.res.body().find(want), std::string::npos) << readOnly;
  }
}

}  // namespace
}  // namespace orrery
