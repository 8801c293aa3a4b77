// Change detection through the protocol layer over the real store: the
// sync-collection report, sync-token and getctag, for the owner and for a
// grantee who sees a privacy-filtered view.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "dav/xml.h"
#include "store/db/db_backend.h"
#include "store/db/internal.h"
#include "support/dav_request.h"
#include "support/pg_test.h"

namespace orrery {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::Serve;

// The calendar that SetUp shares with the reader; kOther has the same owner but no grants.
const std::string kCal = "/owner1/calendars/work/";
const std::string kOther = "/owner1/calendars/home/";
const std::vector<std::pair<std::string, std::string>> kIcs = {{"Content-Type", "text/calendar"}};
const std::vector<std::pair<std::string, std::string>> kXml = {{"Content-Type", "application/xml"}};
// Compared with the whole body of a 403 answer, so declaration, newline and namespace must match
// byte for byte.
const std::string kInvalidToken =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<error xmlns=\"DAV:\"><valid-sync-token/></error>";

// The extra lines are spliced in just before END:VEVENT, so each one must carry its own CRLF.
std::string event(const std::string& uid, const std::string& lines) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//t//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
         "\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:20240102T100000Z\r\n" + lines +
         "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

// What a sync answer says: "<code> <href>" per response, sorted, and the
// token; or the status alone when it is no multistatus.
struct SyncAnswer {
  int status = 0;
  std::vector<std::string> responses;
  // Stays empty unless the status is 207.
  std::string token;
  std::map<std::string, std::string> data;  // href -> calendar-data
  // Raw text, kept for checks on error answers and for failure messages.
  std::string body;
};

SyncAnswer readAnswer(const HttpResponse& res) {
  SyncAnswer a;
  a.status = res.result_int();
  a.body = res.body();
  // Error answers have no responses to parse; callers check status and body instead.
  if (a.status != 207) return a;
  auto root = ParseXmlDocument(res.body());
  EXPECT_TRUE(root) << res.body();
  if (!root) return a;
  for (const XmlElement& r : root->children) {
    // The token is a direct child of the root, a sibling of the responses, not part of one.
    if (r.local == "sync-token") a.token = r.text;
    if (r.local != "response") continue;
    const std::string href = r.Child("href")->text;
    std::string status;
    // A status directly under the response takes precedence. Without one, the first propstat's
    // status stands for the whole member.
    if (const XmlElement* own = r.Child("status")) status = own->text;
    for (const XmlElement& ps : r.children) {
      if (ps.local != "propstat") continue;
      if (status.empty()) status = ps.Child("status")->text;
      if (const XmlElement* data = ps.Child("prop")->Child("calendar-data")) a.data[href] = data->text;
    }
    // In "HTTP/1.1 404 Not Found" the code starts at index 9, after "HTTP/1.1 ", so this yields
    // "404 <href>".
    a.responses.push_back(status.substr(9, 3) + " " + href);
  }
  // Sorting frees the tests from the server's order. Entries sort by code first, then href, so
  // expected lists must put every 200 before a 404 or 507.
  std::sort(a.responses.begin(), a.responses.end());
  return a;
}

class SyncPgTest : public PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // store_ stays null when the base fixture is not ready.
    if (!Ready()) return;
    Config cfg;
    cfg.Database.URL = db_->url();
    // This text replaces the summary of confidential events in the grantee's view, where the
    // privacy test looks for it.
    cfg.Server.Redaction = "Busy";
    for (const char* name : {"owner1", "reader"}) {
      // 4 is the lowest cost bcrypt accepts, which keeps the setup of each test quick.
      cfg.Users.push_back(User{name, *bcryptHash("pw", 4), ""});
    }
    // The reader may read "work" but not write to it, and has no grant on "home".
    cfg.Calendars = {{"work", "owner1", {{"reader", "read"}}}, {"home", "owner1", {}}};
    auto backend = NewDBBackend(RequestContext{}, cfg);
    ASSERT_TRUE(backend) << backend.error().Message();
    store_ = std::move(backend).value();
  }

  // The file name doubles as the UID, so a second put of the same name replaces the object under
  // an unchanged UID. Passing headers replaces the default, so Content-Type must then be repeated.
  int put(const std::string& name, const std::string& lines,
          std::vector<std::pair<std::string, std::string>> headers = kIcs) {
    return Serve(*store_, {"PUT", kCal + name, headers, event(name, lines)}).result_int();
  }
  int remove(const std::string& name) {
    return Serve(*store_, {"DELETE", kCal + name}).result_int();
  }

  // An empty token asks for an initial sync. extra is inserted after the token and replaces the
  // default sync-level, so passing "" sends a request without one.
  SyncAnswer sync(const std::string& token, const std::string& as = "/owner1/",
                  const std::string& extra = "<D:sync-level>1</D:sync-level>",
                  const std::string& path = kCal) {
    const std::string body =
        "<D:sync-collection xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">"
        "<D:sync-token>" + token + "</D:sync-token>" + extra +
        "<D:prop><D:getetag/><C:calendar-data/></D:prop></D:sync-collection>";
    // The principal in as decides whose view is synced; the body is the same for owner and
    // grantee.
    return readAnswer(Serve(*store_, {"REPORT", path, kXml, body}, as));
  }

  // getctag and sync-token of the calendar by PROPFIND Depth 0; they agree.
  std::string ctag(const std::string& as = "/owner1/", const std::string& path = kCal) {
    HttpResponse res = Serve(*store_,
                             {"PROPFIND", path, {{"Depth", "0"}, {"Content-Type", "application/xml"}},
                              "<D:propfind xmlns:D=\"DAV:\" xmlns:CS=\"http://calendarserver.org/ns/\">"
                              "<D:prop><CS:getctag/><D:sync-token/></D:prop></D:propfind>"},
                             as);
    EXPECT_EQ(res.result_int(), 207);
    auto root = ParseXmlDocument(res.body());
    if (!root) return "";
    const XmlElement* prop = root->Child("response")->Child("propstat")->Child("prop");
    // Checked on each call, so every test that reads the ctag also proves that it equals the sync
    // token for that principal.
    EXPECT_EQ(prop->Child("getctag")->text, prop->Child("sync-token")->text) << res.body();
    return prop->Child("getctag")->text;
  }

  std::unique_ptr<DBBackend> store_;
};

TEST_F(SyncPgTest, SyncCollectionCases) {
  ASSERT_EQ(put("a.ics", ""), 201);
  ASSERT_EQ(put("b.ics", ""), 201);
  // first holds the token of the first successful sync, last that of the latest one, and
  // beforeCompaction the one from just before g.ics is removed.
  std::string first, last, beforeCompaction;
  // A well-formed token that a later row sends to the wrong calendar.
  std::string otherCalendar = sync("", "/owner1/", "", kOther).token;

  struct Case {
    const char* name;
    // Runs before token is called, so it may change what token returns.
    std::function<void()> before;
    // A function rather than a string, because the tokens are not yet known when the table is
    // built.
    std::function<std::string()> token;  // the token sent
    std::string extra;                   // more of the body
    // For anything but 207 the responses are not compared.
    int status;
    std::vector<std::string> responses;  // for 207
  };
  // Captures by reference, so each call reads the token left by the latest successful row.
  auto lastToken = [&] { return last; };
  auto none = [] {};
  const std::string infinite = "<D:sync-level>infinite</D:sync-level>";
  // The rows share one store and build on each other, so their order matters. For example, b.ics
  // is gone after its delete row, and by the row with nresults 6 the members are a, c, d, e, f and
  // g, which meets that limit exactly.
  const std::vector<Case> cases = {
      {"initial", none, [] { return ""; }, "", 207, {"200 " + kCal + "a.ics", "200 " + kCal + "b.ics"}},
      {"newest token", none, lastToken, "", 207, {}},
      {"after create", [&] { put("c.ics", ""); }, lastToken, "", 207, {"200 " + kCal + "c.ics"}},
      {"after change", [&] { put("a.ics", "SUMMARY:x\r\n"); }, lastToken, "", 207,
       {"200 " + kCal + "a.ics"}},
      {"after delete", [&] { remove("b.ics"); }, lastToken, "", 207, {"404 " + kCal + "b.ics"}},
      {"level infinite answered as 1", [&] { put("d.ics", ""); }, lastToken, infinite, 207,
       {"200 " + kCal + "d.ics"}},
      {"initial never lists removed members", none, [] { return ""; }, "", 207,
       {"200 " + kCal + "a.ics", "200 " + kCal + "c.ics", "200 " + kCal + "d.ics"}},
      {"older token sums up", none, [&] { return first; }, "", 207,
       {"200 " + kCal + "a.ics", "200 " + kCal + "c.ics", "200 " + kCal + "d.ics",
        "404 " + kCal + "b.ics"}},
      {"limit cuts and continues", [&] {
         // Three creations against a limit of 2: e and f are reported, and a 507 on the calendar
         // itself marks the cut. The returned token covers only those two, so the next row still
         // receives g.
         for (const char* name : {"e.ics", "f.ics", "g.ics"}) put(name, "");
       },
       lastToken, "<D:limit><D:nresults>2</D:nresults></D:limit>", 207,
       {"200 " + kCal + "e.ics", "200 " + kCal + "f.ics", "507 " + kCal}},
      {"continued after the cut", none, lastToken, "", 207, {"200 " + kCal + "g.ics"}},
      {"limit an initial sync exceeds", none, [] { return ""; },
       "<D:limit><D:nresults>1</D:nresults></D:limit>", 507, {}},
      {"limit an initial sync keeps", none, [] { return ""; },
       "<D:limit><D:nresults>6</D:nresults></D:limit>", 207,
       {"200 " + kCal + "a.ics", "200 " + kCal + "c.ics", "200 " + kCal + "d.ics",
        "200 " + kCal + "e.ics", "200 " + kCal + "f.ics", "200 " + kCal + "g.ics"}},
      {"malformed token", none, [] { return "http://example.com/ns/sync/12"; }, "", 403, {}},
      {"token of another calendar", none, [&] { return otherCalendar; }, "", 403, {}},
      {"token from the future", none,
       [&] {
         // Keeps everything up to the last colon and swaps the number after it for one far beyond
         // what this test reaches, so only the position is wrong.
         std::string t = last;
         return t.substr(0, t.rfind(':') + 1) + "999999";
       },
       "", 403, {}},
      {"token older than the horizon",
       [&] {
         // Saved while g.ics still exists, so the removal falls between this token and the
         // refreshed last.
         beforeCompaction = last;
         remove("g.ics");
         // Must come before compaction: last then already covers the removal and stays usable once
         // the change rows are dropped.
         last = sync(last).token;
         // Backdates every change row to 31 days, past the 30 handed to compactChanges, so no
         // waiting is needed.
         ASSERT_TRUE(db_->Query("UPDATE calendar_changes SET changed_at = now() - interval '31 days'"));
         ASSERT_TRUE(store_->compactChanges({}, 0, 30));
       },
       [&] { return first; }, "", 403, {}},
      {"token at the horizon still good", none, lastToken, "", 207, {}},
      {"bad sync-level", none, lastToken, "<D:sync-level>2</D:sync-level>", 400, {}},
      {"bad nresults", none, lastToken, "<D:limit><D:nresults>-1</D:nresults></D:limit>", 400, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    // token is called only after before has run, so it sees any token that step has updated.
    SyncAnswer a = sync(c.token(), "/owner1/", c.extra);
    ASSERT_EQ(a.status, c.status) << a.body;
    if (a.status == 403) {
      EXPECT_EQ(a.body, kInvalidToken);
    }
    if (a.status == 507) {
      EXPECT_THAT(a.body, HasSubstr("<number-of-matches-within-limits/>"));
    }
    // Error rows leave first and last alone, so the next row carries on from the last successful
    // token.
    if (a.status != 207) continue;
    EXPECT_EQ(a.responses, c.responses) << a.body;
    EXPECT_THAT(a.token, ::testing::StartsWith("urn:orrery:sync:"));
    // With nothing new to report, the newest token must come back unchanged. This has to run
    // before last is overwritten below.
    if (a.responses.empty() && c.token() == last) {
      EXPECT_EQ(a.token, last);
    }
    // Set by the initial row, when only a.ics and b.ics exist. Syncing from it later sums up a's
    // change, b's removal and the creations of c and d.
    if (first.empty()) first = a.token;
    last = a.token;
  }
  // The removal that compaction dropped lies behind the token taken before it.
  EXPECT_EQ(sync(beforeCompaction).status, 403);
}

// Covers three classes: an object without CLASS is shown in full, a private one is left out, and a
// confidential one is listed with its summary replaced.
TEST_F(SyncPgTest, GranteeSeesOnlyWhatThePrivacyFilterShows) {
  ASSERT_EQ(put("pub.ics", "SUMMARY:Lunch\r\n"), 201);
  ASSERT_EQ(put("priv.ics", "CLASS:PRIVATE\r\nSUMMARY:Doctor\r\n"), 201);
  ASSERT_EQ(put("conf.ics", "CLASS:CONFIDENTIAL\r\nSUMMARY:Interview\r\n"), 201);
  const std::string reader = "/reader/";

  SyncAnswer initial = sync("", reader);
  ASSERT_EQ(initial.status, 207);
  // priv.ics is missing altogether rather than listed with an error status.
  EXPECT_EQ(initial.responses,
            (std::vector<std::string>{"200 " + kCal + "conf.ics", "200 " + kCal + "pub.ics"}));
  EXPECT_THAT(initial.data[kCal + "conf.ics"], HasSubstr("SUMMARY:Busy"));
  EXPECT_THAT(initial.data[kCal + "conf.ics"], Not(HasSubstr("Interview")));
  std::string token = initial.token;
  EXPECT_EQ(ctag(reader), token);
  // Taken before any of the later changes, so the final owner sync spans all of them.
  const std::string ownerToken = ctag();

  // Changes to a hidden object move neither the grantee's token nor answer.
  ASSERT_EQ(put("priv.ics", "CLASS:PRIVATE\r\nSUMMARY:Dentist\r\n"), 201);
  ASSERT_EQ(put("hidden.ics", "CLASS:PRIVATE\r\n"), 201);
  ASSERT_EQ(remove("hidden.ics"), 204);
  // Shows that the hidden writes were recorded, so the grantee's unchanged token below comes from
  // filtering and not from a lack of changes.
  EXPECT_NE(ctag(), ownerToken);
  EXPECT_EQ(ctag(reader), token);
  SyncAnswer quiet = sync(token, reader);
  // hidden.ics must not appear even as a 404, since that would give away its name.
  EXPECT_EQ(quiet.responses, std::vector<std::string>{});
  EXPECT_EQ(quiet.token, token);

  struct Step {
    const char* name;
    std::function<void()> change;
    std::vector<std::string> responses;
  };
  // The steps run in order and change what the grantee can see. pub.ics turns private first and is
  // reported as 404 though it still exists, so its real removal in the last step reports nothing.
  const std::vector<Step> steps = {
      {"becomes hidden", [&] { put("pub.ics", "CLASS:PRIVATE\r\n"); }, {"404 " + kCal + "pub.ics"}},
      {"becomes visible", [&] { put("priv.ics", "SUMMARY:Dentist\r\n"); }, {"200 " + kCal + "priv.ics"}},
      {"visible object changed",
       [&] { put("conf.ics", "CLASS:CONFIDENTIAL\r\nSUMMARY:Second interview\r\n"); },
       {"200 " + kCal + "conf.ics"}},
      {"visible object removed", [&] { remove("priv.ics"); }, {"404 " + kCal + "priv.ics"}},
      {"hidden object removed", [&] { remove("pub.ics"); }, {}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.change();
    // Starts from the token of the previous step, so each answer covers one change only.
    SyncAnswer a = sync(token, reader);
    ASSERT_EQ(a.status, 207) << a.body;
    EXPECT_EQ(a.responses, s.responses) << a.body;
    // Lower case matches "Second interview", the summary written in the third step. Answers
    // without calendar data skip the loop.
    for (const auto& [href, data] : a.data) EXPECT_THAT(data, Not(HasSubstr("interview"))) << href;
    // The grantee's token must move exactly when the answer lists something; the hidden removal
    // leaves it as it was.
    EXPECT_EQ(a.token != token, !s.responses.empty());
    token = a.token;
  }
  // The owner's token is no good to the grantee, nor the grantee's to the owner.
  EXPECT_EQ(sync(ctag(), reader).status, 403);
  // By now token is the grantee's latest, so the refusal is due to whose view it belongs to and
  // not to its age.
  EXPECT_EQ(sync(token).status, 403);
  // The owner sees every change, private ones included.
  SyncAnswer owner = sync(ownerToken);
  // One entry per member, showing its final state. priv.ics was rewritten twice and then removed,
  // yet appears once as 404. hidden.ics is listed although it was both created and removed after
  // ownerToken.
  EXPECT_EQ(owner.responses,
            (std::vector<std::string>{"200 " + kCal + "conf.ics", "404 " + kCal + "hidden.ics",
                                      "404 " + kCal + "priv.ics", "404 " + kCal + "pub.ics"}));
}

TEST_F(SyncPgTest, TokenChangesExactlyWhenMembersChange) {
  std::string tag = ctag();
  // Compares with the ctag seen at the previous call and then stores the new one, so it must be
  // called exactly once after each action.
  auto moved = [&] {
    std::string now = ctag();
    bool changed = now != tag;
    tag = now;
    return changed;
  };
  struct Case {
    const char* name;
    std::function<int()> act;
    // The status that act must return, which proves the action succeeded or was refused as
    // intended.
    int status;
    bool moves;
  };
  // Order matters: a.ics must exist for the read, the replacement and the refused If-None-Match
  // write, and must be gone for the second delete. Replacing an object answers 201, just as
  // creating it does. The last row writes to kOther while moved still reads kCal.
  const std::vector<Case> cases = {
      {"create", [&] { return put("a.ics", ""); }, 201, true},
      {"read", [&] { return Serve(*store_, {"GET", kCal + "a.ics"}).result_int(); }, 200, false},
      {"replace", [&] { return put("a.ics", "SUMMARY:x\r\n"); }, 201, true},
      {"refused create-only write",
       [&] { return put("a.ics", "", {{"Content-Type", "text/calendar"}, {"If-None-Match", "*"}}); },
       412, false},
      {"write refused to a reader",
       [&] {
         // The reader's grant is read only, so the write gets 403 and must leave the token alone.
         return Serve(*store_, {"PUT", kCal + "b.ics", kIcs, event("b", "")}, "/reader/").result_int();
       },
       403, false},
      {"delete", [&] { return remove("a.ics"); }, 204, true},
      {"delete of nothing", [&] { return remove("a.ics"); }, 404, false},
      {"write elsewhere",
       [&] { return Serve(*store_, {"PUT", kOther + "x.ics", kIcs, event("x", "")}).result_int(); },
       201, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The action has to finish before moved reads the ctag, hence two separate statements.
    EXPECT_EQ(c.act(), c.status);
    EXPECT_EQ(moved(), c.moves);
  }
}

TEST_F(SyncPgTest, NewPropertiesOnlyWhenNamed) {
  ASSERT_EQ(put("a.ics", ""), 201);
  // Depth 0 limits the answer to the calendar itself, so a.ics adds nothing to the body.
  auto propfind = [&](const std::string& body) {
    return Serve(*store_, {"PROPFIND", kCal, {{"Depth", "0"}, {"Content-Type", "application/xml"}}, body})
        .body();
  };
  // Neither form names the properties, so both must leave them out, even from the bare list of
  // names that propname returns.
  for (const char* form : {"<D:allprop/>", "<D:propname/>"}) {
    const std::string body = propfind(std::string("<D:propfind xmlns:D=\"DAV:\">") + form + "</D:propfind>");
    EXPECT_THAT(body, Not(HasSubstr("sync-token")));
    EXPECT_THAT(body, Not(HasSubstr("getctag")));
    EXPECT_THAT(body, Not(HasSubstr("supported-report-set")));
  }
  const std::string reports =
      propfind("<D:propfind xmlns:D=\"DAV:\"><D:prop><D:supported-report-set/></D:prop></D:propfind>");
  // Matches the serialised text exactly, including the order of the three reports and the xmlns
  // repeated on each element, so a change in how the XML is written also fails here.
  EXPECT_THAT(reports,
              HasSubstr("<supported-report-set xmlns=\"DAV:\"><supported-report xmlns=\"DAV:\"><report "
                        "xmlns=\"DAV:\"><calendar-query xmlns=\"urn:ietf:params:xml:ns:caldav\">"
                        "</calendar-query></report></supported-report><supported-report "
                        "xmlns=\"DAV:\"><report xmlns=\"DAV:\"><calendar-multiget "
                        "xmlns=\"urn:ietf:params:xml:ns:caldav\"></calendar-multiget></report>"
                        "</supported-report><supported-report xmlns=\"DAV:\"><report "
                        "xmlns=\"DAV:\"><sync-collection xmlns=\"DAV:\"></sync-collection></report>"
                        "</supported-report></supported-report-set>"));
  // Objects have none of them.
  EXPECT_THAT(Serve(*store_, {"PROPFIND", kCal + "a.ics", {{"Content-Type", "application/xml"}},
                              "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:sync-token/></D:prop></D:propfind>"})
                  .body(),
              HasSubstr("<sync-token xmlns=\"DAV:\"></sync-token></prop><status>HTTP/1.1 404 Not Found"));
}

TEST_F(SyncPgTest, RefusalsOutsideACalendar) {
  // The collection that holds the calendars is not a calendar itself, so it cannot be synced.
  EXPECT_EQ(sync("", "/owner1/", "", "/owner1/calendars/").status, 404);
  // No calendar of this name is configured in SetUp.
  EXPECT_EQ(sync("", "/owner1/", "", "/owner1/calendars/nope/").status, 404);
  // The calendar exists, but this principal is neither its owner nor a grantee, so the answer is
  // 403 rather than 404.
  EXPECT_EQ(sync("", "/stranger/").status, 403);
}

}  // namespace
}  // namespace orrery
