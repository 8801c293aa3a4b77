// Discovery and reports against the real store: what a grantee sees, and the
// privileges each requester is told about.
#include <gtest/gtest.h>

#include "dav/dav.h"
#include "ics/ics.h"
#include "store/db/db_backend.h"
#include "support/dav_request.h"
#include "support/pg_test.h"

namespace orrery {
namespace {

// Must end in a slash, because object paths are made by appending a file name to it.
const std::string kWork = "/owner1/calendars/work/";

// An empty cls leaves the CLASS line out altogether, so the public event also covers objects with
// no class given. The summary is repeated inside DESCRIPTION, so a search for "Doctor" also
// catches a leak through the description.
std::string event(const std::string& uid, const std::string& cls, const std::string& summary) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//t\r\nBEGIN:VEVENT\r\nUID:" + uid +
         "\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:20240102T100000Z\r\nDTEND:20240102T110000Z\r\n" +
         (cls.empty() ? "" : "CLASS:" + cls + "\r\n") + "SUMMARY:" + summary +
         "\r\nDESCRIPTION:notes of " + summary + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

// Sets up one calendar with an owner, a read grantee, a read-write grantee and a known user
// without any grant, then stores one event of each class. Requests go to the handler directly,
// with no network or login step between.
class DiscoveryPgTest : public PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // The base set-up has to come first, since db_->url() is read below. When it is not Ready,
    // store_ and dav_ stay null.
    if (!Ready()) return;

    Config config;
    config.Database.URL = db_->url();
    for (const char* name : {"owner1", "reader", "writer", "stranger"}) {
      config.Users.push_back(User{name, "secret", ""});
    }
    config.Calendars.push_back(Calendar{"work", "owner1", {{"reader", "read"}, {"writer", "read-write"}}});
    config.setDefaults();
    auto store = NewDBBackend(RequestContext{}, config, &testing::TestExecutor());
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so the tests can rely
    // on both pointers and all three events.
    ASSERT_TRUE(store) << store.error().Message();
    store_ = std::move(store).value();
    dav_ = std::make_unique<DavHandler>(*store_, "", &testing::TestExecutor());

    const RequestContext owner{"/owner1/"};
    // Each summary is a different word, so a response shows which events it gave away. A grantee
    // should get the public one in full, the confidential one as "Busy" and the private one not at
    // all.
    for (auto [name, cls, summary] : {std::tuple{"public", "", "Lunch"},
                                      std::tuple{"private", "PRIVATE", "Doctor"},
                                      std::tuple{"confidential", "CONFIDENTIAL", "Interview"}}) {
      const std::string text = event(name, cls, summary);
      StringSource src(text);
      auto tree = ReadCalendarText(src);
      ASSERT_TRUE(tree) << tree.error().Message();
      auto put = store_->PutCalendarObject(owner, kWork + name + ".ics", *tree, {});
      ASSERT_TRUE(put) << put.error().Message();
    }
  }

  // The user name becomes the principal path in the RequestContext, "reader" giving "/reader/",
  // and that alone decides who is asking. A null depth sends no Depth header, which ReadDepth
  // takes as infinity.
  HttpResponse serve(const std::string& user, const std::string& method, const std::string& path,
                     const std::string& body, const char* depth = "1") {
    HttpRequest msg;
    msg.method_string(method);
    msg.target(path);
    msg.set(http::field::content_type, "application/xml");
    if (depth != nullptr) msg.set("Depth", depth);
    msg.body() = body;
    HttpResponse res;
    dav_->Serve(ServerRequest{msg, path, "", "127.0.0.1:1", RequestContext{"/" + user + "/"}}, res);
    return res;
  }

  // Declared before dav_, which is built on *store_, so that the handler is destroyed first.
  std::unique_ptr<DBBackend> store_;
  std::unique_ptr<DavHandler> dav_;
};

const char* kCalendarData =
    "<D:propfind xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\"><D:prop><D:getetag/>"
    "<C:calendar-data/></D:prop></D:propfind>";

// Moves on by one character after each hit, so overlapping matches count too: "aa" is found twice
// in "aaa".
size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

// Both grantees expect the same view: the right to write does not uncover private or confidential
// details. PROPFIND, query and multiget are each tried, as all three can return calendar data.
TEST_F(DiscoveryPgTest, GranteeSeesTheFilteredView) {
  const std::string query =
      "<C:calendar-query xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\"><D:prop>"
      "<C:calendar-data/></D:prop><C:filter><C:comp-filter name=\"VCALENDAR\"/></C:filter>"
      "</C:calendar-query>";
  const std::string multiget =
      "<C:calendar-multiget xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\"><D:prop>"
      "<C:calendar-data/></D:prop><D:href>" + kWork + "public.ics</D:href><D:href>" + kWork +
      "private.ics</D:href><D:href>" + kWork + "confidential.ics</D:href></C:calendar-multiget>";
  struct Case {
    const char* user;
    bool owner;
  } cases[] = {{"owner1", true}, {"reader", false}, {"writer", false}};
  for (const Case& c : cases) {
    // The first pair spells out its type because the braces of the other two cannot be deduced
    // without it.
    for (const auto& [method, body] : {std::pair<std::string, std::string>{"PROPFIND", kCalendarData},
                                       {"REPORT", query}, {"REPORT", multiget}}) {
      HttpResponse res = serve(c.user, method, kWork, body);
      const std::string what = std::string(c.user) + " " + method;
      ASSERT_EQ(res.result_int(), 207) << what << ": " << res.body();
      const std::string& doc = res.body();
      EXPECT_NE(doc.find("SUMMARY:Lunch"), std::string::npos) << what;
      EXPECT_EQ(doc.find("Doctor") != std::string::npos, c.owner) << what;
      EXPECT_EQ(doc.find("Interview") != std::string::npos, c.owner) << what;
      EXPECT_EQ(doc.find("SUMMARY:Busy") != std::string::npos, !c.owner) << what;
      // Told apart by body, since both reports use the method REPORT.
      if (body == multiget) {
        // The hidden object is answered as missing, in its place.
        EXPECT_EQ(count(doc, "<response "), 3u) << what;
        // Matching the closing response tag too means the 404 stands for the whole object and not
        // for a single property. Only private.ics gets it.
        EXPECT_EQ(count(doc, "<status>HTTP/1.1 404 Not Found</status></response>"), c.owner ? 0u : 1u)
            << what;
      } else {
        // Here the private object is left out without a trace, so a grantee gets two bodies to the
        // owner's three. Data elements are counted, not responses, because PROPFIND at depth 1
        // also answers for the calendar itself.
        EXPECT_EQ(count(doc, "<calendar-data xmlns=\"urn:ietf:params:xml:ns:caldav\">BEGIN"), c.owner ? 3u : 2u) << what;
      }
    }
  }
}

// A refusal takes two forms. A request on the calendar itself fails as a whole with 403, while a
// multiget sent to "/" succeeds with 207 and carries a 403 for each href. The public and private
// objects get the same status, so the answer does not tell them apart.
TEST_F(DiscoveryPgTest, StrangerIsRefused) {
  HttpResponse res = serve("stranger", "REPORT", kWork,
                           "<C:calendar-query xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">"
                           "<D:prop><D:getetag/></D:prop></C:calendar-query>");
  EXPECT_EQ(res.result_int(), 403);
  EXPECT_EQ(res.body(), "403 Forbidden: access denied\n");

  res = serve("stranger", "REPORT", "/",
              "<C:calendar-multiget xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">"
              "<D:prop><D:getetag/></D:prop><D:href>" + kWork + "public.ics</D:href><D:href>" + kWork +
                  "private.ics</D:href></C:calendar-multiget>");
  EXPECT_EQ(res.result_int(), 207);
  EXPECT_EQ(count(res.body(), "<status>HTTP/1.1 403 Forbidden</status></response>"), 2u) << res.body();

  res = serve("stranger", "PROPFIND", kWork, kCalendarData, "0");
  EXPECT_EQ(res.result_int(), 403);
}

// Compares the whole privilege element, so an extra privilege fails as surely as a missing one.
// The writer is expected to be told exactly what the owner is told.
TEST_F(DiscoveryPgTest, PrivilegeSetFollowsTheGrant) {
  const std::string body =
      "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:current-user-privilege-set/></D:prop></D:propfind>";
  const std::string readOnly =
      "<current-user-privilege-set xmlns=\"DAV:\"><privilege xmlns=\"DAV:\"><read xmlns=\"DAV:\">"
      "</read></privilege></current-user-privilege-set>";
  const std::string readWrite =
      "<current-user-privilege-set xmlns=\"DAV:\"><privilege xmlns=\"DAV:\"><read xmlns=\"DAV:\">"
      "</read><write xmlns=\"DAV:\"></write></privilege></current-user-privilege-set>";
  struct Case {
    const char* user;
    const std::string& want;
  } cases[] = {{"owner1", readWrite}, {"reader", readOnly}, {"writer", readWrite}};
  for (const Case& c : cases) {
    // Both ways a client meets the calendar: listed in the home set, and
    // asked for directly.
    for (const std::string& path : {"/" + std::string(c.user) + "/calendars/", kWork}) {
      HttpResponse res = serve(c.user, "PROPFIND", path, body, "1");
      ASSERT_EQ(res.result_int(), 207) << c.user << " " << path << ": " << res.body();
      const std::string& doc = res.body();
      // Found by the owner's path even in a grantee's listing: the shared calendar appears under
      // "/reader/calendars/" with its href still "/owner1/calendars/work/".
      const size_t at = doc.find("<href>" + kWork + "</href>");
      ASSERT_NE(at, std::string::npos) << c.user << " " << path << ": " << doc;
      // Equal offsets mean that the first privilege set after this href is the wanted one. A plain
      // search could be satisfied by the set of a later entry in the same document.
      EXPECT_EQ(doc.find(c.want, at), doc.find("<current-user-privilege-set", at)) << c.user << " " << path;
    }
  }
}

}  // namespace
}  // namespace orrery
