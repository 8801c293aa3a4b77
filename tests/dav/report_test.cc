/*
 * Sends calendar-query and calendar-multiget bodies through ServeReport and checks both sides of
 * the handler: the multistatus text it returns and the lookups, filter and data request it hands
 * to the fake store. Small helpers wrap a fragment in the right root element, and report runs it
 * against a prepared store. The larger tests name hundreds of hrefs to show that order, repeats
 * and errors survive when the work is split into batches and fetches.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "dav/multistatus.h"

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
const std::string kWork = "/owner1/calendars/work/";

// Wraps inner in a calendar-query root with both prefixes declared; inner carries the prop form
// and the filter, and may be empty to test a report that asks for nothing.
std::string query(const std::string& inner) {
  return "<C:calendar-query xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">" + inner +
         "</C:calendar-query>";
}
std::string multiget(const std::string& inner) {
  return "<C:calendar-multiget xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">" + inner +
         "</C:calendar-multiget>";
}
// Puts a getetag prop form in front, so a test of the filter cannot fail for want of one.
std::string filter(const std::string& inner) {
  return "<D:prop><D:getetag/></D:prop><C:filter>" + inner + "</C:filter>";
}

struct Answer {
  Status status;
  HttpResponse res;
};

// Runs one REPORT through the handler. The path matters to a query, whose target is the calendar,
// while a multiget can be sent to the root because its hrefs name the objects.
Answer report(FakeStore& store, const std::string& path, const std::string& body,
              const std::string& type = "application/xml") {
  TestRequest t{"REPORT", path, {}, body};
  // An empty body still gets a Content-Type by default, which lets the empty-body case pass the
  // type check and fail on reading.
  if (!body.empty() || !type.empty()) t.headers.emplace_back("Content-Type", type);
  Answer a{OkStatus(), {}};
  a.status = WithServerRequest(t, [&](const ServerRequest& req) { return ServeReport(store, req, a.res, &TestExecutor()); });
  return a;
}

// One object name holds a space, so answers must encode it as b%20c.ics and multiget hrefs must be
// decoded before the store is asked.
void withObjects(FakeStore& s) {
  s.calendars = {{kWork, "Work", "", 0, {"VEVENT", "VTODO"}, false}};
  s.objects[kWork] = {{kWork + "a.ics", std::nullopt, 0, "ea", OneEvent("a"), {}},
                      {kWork + "b c.ics", std::nullopt, 0, "eb", OneEvent("b"), {}}};
}

TEST(ReportTest, MultigetWithAnErrorResponse) {
  FakeStore store;
    withObjects(store);
  // The first href is an absolute URL naming another host; only its path is used. The missing
  // object gives a response of its own with description and status, and the other two are
  // unaffected.
  Answer a = report(store, "/",
                    multiget("<D:prop><D:getetag/><C:calendar-data/></D:prop>"
                             "<D:href>http://elsewhere.example/owner1/calendars/work/a.ics</D:href>"
                             "<D:href>/owner1/calendars/work/missing.ics</D:href>"
                             "<D:href>/owner1/calendars/work/b%20c.ics</D:href>"));
  ASSERT_TRUE(a.status.ok()) << a.status.error().Message();
  EXPECT_EQ(a.res.result_int(), 207);
  auto ok = [](const std::string& href, const std::string& tag, const std::string& uid) {
    return "<response xmlns=\"DAV:\"><href>" + href +
           "</href><propstat xmlns=\"DAV:\"><prop xmlns=\"DAV:\"><getetag xmlns=\"DAV:\">&#34;" + tag +
           "&#34;</getetag><calendar-data xmlns=\"urn:ietf:params:xml:ns:caldav\">" + OneEventXml(uid) +
           "</calendar-data></prop><status>HTTP/1.1 200 OK</status></propstat></response>";
  };
  EXPECT_EQ(a.res.body(),
            kHead + ok(kWork + "a.ics", "ea", "a") +
                "<response xmlns=\"DAV:\"><href>/owner1/calendars/work/missing.ics</href>"
                "<responsedescription>404 Not Found: calendar object not found</responsedescription>"
                "<status>HTTP/1.1 404 Not Found</status></response>" +
                ok(kWork + "b%20c.ics", "eb", "b") + "</multistatus>");
  // Three lookups, the failed one included; the third shows that %20 was decoded before the store
  // was asked.
  ASSERT_EQ(store.fetched.size(), 3u);
  EXPECT_EQ(store.fetched[2].first, kWork + "b c.ics");
}

// More objects than one batch of answering: every response in its place,
// error responses of a multiget included.
TEST(ReportTest, ManyObjectsKeepTheirOrder) {
  FakeStore store;
  store.calendars = {{kWork, "Work", "", 0, {"VEVENT", "VTODO"}, false}};
  constexpr int kObjects = 700;
  for (int i = 0; i < kObjects; ++i) {
    const std::string n = std::to_string(i);
    store.objects[kWork].push_back({kWork + n + ".ics", std::nullopt, 0, "e" + n, OneEvent("u" + n), {}});
  }
  auto ok = [](const std::string& n) {
    return "<response xmlns=\"DAV:\"><href>" + kWork + n +
           ".ics</href><propstat xmlns=\"DAV:\"><prop xmlns=\"DAV:\"><getetag xmlns=\"DAV:\">&#34;e" +
           n + "&#34;</getetag><current-user-principal xmlns=\"DAV:\"><href>/owner1/</href>"
           "</current-user-principal><calendar-data xmlns=\"urn:ietf:params:xml:ns:caldav\">" +
           OneEventXml("u" + n) + "</calendar-data></prop><status>HTTP/1.1 200 OK</status></propstat>"
           "</response>";
  };
  const std::string props =
      "<D:prop><D:getetag/><D:current-user-principal/><C:calendar-data/></D:prop>";

  std::string hrefs, expected = kHead;
  // Each number is used twice, first for an object that exists and then for one that does not: i =
  // 4 asks for 2.ics and i = 5 for missing2.ics, 1,400 hrefs in all.
  for (int i = 0; i < 2 * kObjects; ++i) {
    const std::string n = std::to_string(i / 2);
    if (i % 2 == 0) {
      hrefs += "<D:href>" + kWork + n + ".ics</D:href>";
      expected += ok(n);
    } else {
      hrefs += "<D:href>" + kWork + "missing" + n + ".ics</D:href>";
      expected += "<response xmlns=\"DAV:\"><href>" + kWork + "missing" + n +
                  ".ics</href><responsedescription>404 Not Found: calendar object not found"
                  "</responsedescription><status>HTTP/1.1 404 Not Found</status></response>";
    }
  }
  Answer a = report(store, "/", multiget(props + hrefs));
  ASSERT_TRUE(a.status.ok()) << a.status.error().Message();
  EXPECT_TRUE(a.res.body() == expected + "</multistatus>");

  // The query names no hrefs, so its order is the one in which the store holds the objects.
  expected = kHead;
  for (int i = 0; i < kObjects; ++i) expected += ok(std::to_string(i));
  a = report(store, kWork, query(props));
  ASSERT_TRUE(a.status.ok()) << a.status.error().Message();
  EXPECT_TRUE(a.res.body() == expected + "</multistatus>");

  // A refusal met while answering still fails the whole report.
  a = report(store, kWork, query(""));
  ASSERT_FALSE(a.status.ok());
  EXPECT_EQ(a.status.error().Message(),
            "400 Bad Request: webdav: request missing propname, allprop or prop element");
}

// Repeated hrefs are answered every time, in place, but each distinct one
// is fetched once, also when its repeats lie batches and fetches apart.
// A record may come as the writer's text instead of a tree; the answer is
// the same to the byte.
TEST(ReportTest, StoredTextAnswersAsItsTreeDoes) {
  // The summary mixes XML specials, quotes, non-ASCII letters, a tab and a control character that
  // XML forbids; the description is past the 75 octets at which iCalendar lines are folded. These
  // are the places where using stored text and writing a tree could come apart.
  auto tricky = [](const std::string& uid) {
    IcsComponent cal = OneEvent(uid);
    cal.children[0].props["SUMMARY"] = {{"SUMMARY", {}, "<a & b> \"q\" 'p' \u00e9t\u00e9\t\x01"}};
    cal.children[0].props["DESCRIPTION"] = {{"DESCRIPTION", {}, std::string(200, 'd') + "\u20ac"}};
    return cal;
  };
  // Runs the same two reports over stores that differ just in the form of their records, and
  // returns both bodies, multiget first.
  auto answers = [&](bool asText) {
    FakeStore store;
    store.calendars = {{kWork, "Work", "", 0, {"VEVENT", "VTODO"}, false}};
    for (const char* n : {"a", "b"}) {
      ObjectRecord rec{kWork + n + ".ics", std::nullopt, 0, std::string("e") + n, tricky(n), {}};
      if (asText) {
        // The text is written from the tree, so this has to come before data is cleared;
        // afterwards the record holds text alone.
        rec.text = SharedText::Copy(*WriteCalendarTextToString(rec.data));
        rec.data = {};
      }
      store.objects[kWork].push_back(std::move(rec));
    }
    const std::string props = "<D:prop><D:getetag/><C:calendar-data/></D:prop>";
    std::vector<std::string> bodies;
    // The multiget names b before a while the query follows the store's order, so both routes to
    // an object are covered.
    for (const std::string& body :
         {multiget(props + "<D:href>" + kWork + "b.ics</D:href><D:href>" + kWork + "a.ics</D:href>"),
          query(props)}) {
      Answer a = report(store, kWork, body);
      EXPECT_TRUE(a.status.ok()) << a.status.error().Message();
      bodies.push_back(a.res.body());
    }
    return bodies;
  };
  const std::vector<std::string> fromTrees = answers(false);
  // Guards against two equal but empty answers: the special characters must really be there,
  // escaped.
  EXPECT_NE(fromTrees[0].find("&lt;a &amp; b&gt;"), std::string::npos) << fromTrees[0];
  EXPECT_EQ(answers(true), fromTrees);
}

TEST(ReportTest, RepeatedHrefsAreFetchedOnce) {
  FakeStore store;
  withObjects(store);
  // A refusal is a second kind of failure beside the missing object; both must be remembered so
  // that repeats do not ask the store again.
  store.objectErrors.emplace(kWork + "locked.ics", Error::Status(403, "access denied"));
  auto ok = [](const std::string& href, const std::string& tag, const std::string& uid) {
    return "<response xmlns=\"DAV:\"><href>" + href +
           "</href><propstat xmlns=\"DAV:\"><prop xmlns=\"DAV:\"><getetag xmlns=\"DAV:\">&#34;" + tag +
           "&#34;</getetag><calendar-data xmlns=\"urn:ietf:params:xml:ns:caldav\">" + OneEventXml(uid) +
           "</calendar-data></prop><status>HTTP/1.1 200 OK</status></propstat></response>";
  };
  auto failed = [](const std::string& name, int code, const std::string& text) {
    return "<response xmlns=\"DAV:\"><href>" + kWork + name + "</href><responsedescription>" + text +
           "</responsedescription><status>" + StatusLine(code) + "</status></response>";
  };
  const std::string a = ok(kWork + "a.ics", "ea", "a");
  const std::string b = ok(kWork + "b%20c.ics", "eb", "b");
  const std::string missing = failed("missing.ics", 404, "404 Not Found: calendar object not found");
  const std::string locked = failed("locked.ics", 403, "403 Forbidden: access denied");

  std::string hrefs, expected = kHead;
  // a.ics is named 1,500 times, each time followed by a new missing name; at i = 0, 500 and 1,000
  // the three others are named too. That makes 3,009 hrefs for 1,504 distinct paths.
  for (int i = 0; i < 1500; ++i) {
    // Distinct fillers push the repeats of a into later fetches and batches.
    const std::string n = std::to_string(i);
    hrefs += "<D:href>" + kWork + "a.ics</D:href><D:href>" + kWork + "gone" + n + ".ics</D:href>";
    expected += a + failed("gone" + n + ".ics", 404, "404 Not Found: calendar object not found");
    if (i % 500 == 0) {
      hrefs += "<D:href>" + kWork + "missing.ics</D:href><D:href>" + kWork + "locked.ics</D:href>" +
               "<D:href>/owner1/calendars/work/b%20c.ics</D:href>";
      expected += missing + locked + b;
    }
  }
  Answer r = report(store, "/", multiget("<D:prop><D:getetag/><C:calendar-data/></D:prop>" + hrefs));
  ASSERT_TRUE(r.status.ok()) << r.status.error().Message();
  EXPECT_TRUE(r.res.body() == expected + "</multistatus>");

  // Counts lookups per path: 1,500 gone names plus a, b, missing and locked, each expected once,
  // so failures are kept like found objects.
  std::map<std::string, int> fetches;
  for (const auto& [path, request] : store.fetched) ++fetches[path];
  EXPECT_EQ(fetches.size(), 1500u + 4u);
  for (const auto& [path, count] : fetches) EXPECT_EQ(count, 1) << path;
}

// Kept responses beyond the budget are dropped; their hrefs, named again in
// a later fetch's stretch, are fetched again and answered the same.
TEST(ReportTest, RepeatsBeyondTheKeptBudgetAreFetchedAgain) {
  FakeStore store;
  store.calendars = {{kWork, "Work", "", 0, {"VEVENT"}, false}};
  // Twenty values of 1 MiB make about 20 MiB of responses, which has to exceed the budget; if the
  // budget is raised past that, again stays 0 and the test fails.
  constexpr int kLarge = 20;  // of about 1 MB each: more than the budget
  for (int i = 0; i < kLarge; ++i) {
    ObjectRecord rec{kWork + "big" + std::to_string(i) + ".ics", std::nullopt, 0, "e", OneEvent("b"), {}};
    rec.data.children[0].props["DESCRIPTION"] = {{"DESCRIPTION", {}, std::string(1 << 20, 'd')}};
    store.AddObject(std::move(rec));
  }
  const std::string props = "<D:prop><D:getetag/><C:calendar-data/></D:prop>";
  // Answers hrefs in a report of their own and strips the shared opening and closing, leaving the
  // bare responses. The expected document is joined from these, so the test compares one large
  // report with many smaller ones.
  auto inner = [&](const std::string& hrefs) {
    std::string body = report(store, "/", multiget(props + hrefs)).res.body();
    return body.substr(std::strlen(kHead), body.size() - std::strlen(kHead) - std::strlen("</multistatus>"));
  };
  std::string bigs, fillers, expected;
  for (int i = 0; i < kLarge; ++i) {
    const std::string href = "<D:href>" + kWork + "big" + std::to_string(i) + ".ics</D:href>";
    bigs += href;
    expected += inner(href);
  }
  // The missing names lie between the two rounds of large objects, so that the second round falls
  // into a later fetch than the first.
  for (int i = 0; i < 600; ++i) fillers += "<D:href>" + kWork + "gone" + std::to_string(i) + ".ics</D:href>";
  const std::string gone = inner(fillers);
  // The calls to inner have already fetched everything once; without clearing, those lookups would
  // be counted below.
  store.fetched.clear();

  Answer a = report(store, "/", multiget(props + bigs + fillers + bigs));
  ASSERT_TRUE(a.status.ok()) << a.status.error().Message();
  EXPECT_TRUE(a.res.body() == kHead + expected + gone + expected + "</multistatus>");
  std::map<std::string, int> fetches;
  for (const auto& [path, request] : store.fetched) ++fetches[path];
  int again = 0;
  // Counts fetches beyond the first: 0 would mean that nothing was dropped, and 20, one more for
  // each object, that nothing was kept. The two bounds ask for something in between.
  for (int i = 0; i < kLarge; ++i) again += fetches[kWork + "big" + std::to_string(i) + ".ics"] - 1;
  EXPECT_GT(again, 0);
  EXPECT_LT(again, kLarge);
}

TEST(ReportTest, QueryHandsTheFilterOverAndAnswersEverything) {
  FakeStore store;
    withObjects(store);
  // The filter is nested and its text has spaces at both ends, so the checks below can show that
  // structure and text reach the store as sent.
  Answer a = report(
      store, kWork,
      query(filter("<C:comp-filter name=\"VCALENDAR\"><C:comp-filter name=\"VEVENT\">"
                   "<C:time-range start=\"20240101T000000Z\" end=\"20240201T000000Z\"/>"
                   "<C:prop-filter name=\"SUMMARY\"><C:text-match collation=\"i;octet\" "
                   "negate-condition=\"yes\"> Lunch </C:text-match>"
                   "<C:param-filter name=\"LANGUAGE\"><C:is-not-defined/></C:param-filter>"
                   "</C:prop-filter></C:comp-filter></C:comp-filter>")));
  ASSERT_TRUE(a.status.ok()) << a.status.error().Message();
  EXPECT_EQ(a.res.body().find("calendar-data"), std::string::npos);
  EXPECT_NE(a.res.body().find("a.ics"), std::string::npos);
  EXPECT_NE(a.res.body().find("b%20c.ics"), std::string::npos);

  ASSERT_TRUE(store.lastQuery);
  const ComponentFilter& top = store.lastQuery->filter;
  EXPECT_EQ(top.name, "VCALENDAR");
  ASSERT_EQ(top.comps.size(), 1u);
  const ComponentFilter& ev = top.comps[0];
  EXPECT_EQ(ev.name, "VEVENT");
  using namespace std::chrono;
  // The text 20240101T000000Z becomes midnight UTC on 1 January 2024, and the end bound midnight
  // on 1 February.
  EXPECT_EQ(ev.start, UtcTime{sys_days{2024y / 1 / 1}});
  EXPECT_EQ(ev.end, UtcTime{sys_days{2024y / 2 / 1}});
  ASSERT_EQ(ev.props.size(), 1u);
  ASSERT_TRUE(ev.props[0].textMatch);
  EXPECT_EQ(ev.props[0].textMatch->text, " Lunch ");
  EXPECT_TRUE(ev.props[0].textMatch->negate);
  EXPECT_EQ(ev.props[0].textMatch->collation, "i;octet");
  ASSERT_EQ(ev.props[0].params.size(), 1u);
  EXPECT_TRUE(ev.props[0].params[0].isNotDefined);
  // No calendar-data was asked for, so the component request handed to the store stays unnamed.
  EXPECT_EQ(store.lastQuery->compRequest.name, "");

  // No filter at all: an empty top filter, every object still answered.
  a = report(store, kWork, query("<D:prop><D:getetag/></D:prop>"));
  ASSERT_TRUE(a.status.ok());
  EXPECT_EQ(store.lastQuery->filter.name, "");
  EXPECT_TRUE(store.lastQuery->filter.comps.empty());
  EXPECT_NE(a.res.body().find("b%20c.ics"), std::string::npos);
}

TEST(ReportTest, Failures) {
  struct Case {
    const char* name;
    std::string body;
    std::string type;
    int code;  // 0: a plain failure (answered 500)
    std::string message;  // empty: the reader's own wording
  };
  // These two halves enclose whatever a row puts inside calendar-data; the second also names an
  // object that exists, so a row fails for its own fault and not for a missing object.
  const std::string cd = "<D:prop><C:calendar-data>";
  const std::string cdEnd = "</C:calendar-data></D:prop><D:href>" + kWork + "a.ics</D:href>";
  // Faults in reading count before broken rules. A filter with is-not-defined and an unreadable
  // time gives 400, though the rule alone gives a plain failure. In a comp tree the kinds are
  // swapped: the unreadable child gives the plain failure, and allprop together with prop gives
  // the 400. The date 20230229 is refused because 2023 has no 29 February.
  const Case cases[] = {
      {"not XML", query(""), "text/calendar", 400, "webdav: expected application/xml request"},
      {"empty body", "", "application/xml", 400, "EOF"},
      {"not well-formed", "<C:calendar-query", "text/xml", 400, ""},
      {"other report", "<D:expand-property xmlns:D=\"DAV:\"/>", "application/xml", 400,
       "caldav: unsupported REPORT root \"DAV:\" \"expand-property\""},
      {"query root in DAV:", "<D:calendar-query xmlns:D=\"DAV:\"/>", "application/xml", 400,
       "caldav: unsupported REPORT root \"DAV:\" \"calendar-query\""},
      {"negate other case", query(filter("<C:comp-filter name=\"VCALENDAR\"><C:prop-filter name=\"UID\">"
                                         "<C:text-match negate-condition=\"YES\">x</C:text-match>"
                                         "</C:prop-filter></C:comp-filter>")),
       "application/xml", 400, "caldav: invalid negate-condition value: \"YES\""},
      {"date without time", query(filter("<C:comp-filter name=\"VCALENDAR\"><C:time-range start=\"20240101\"/></C:comp-filter>")),
       "application/xml", 400, ""},
      {"date out of range", query(filter("<C:comp-filter name=\"V\"><C:time-range end=\"20230229T000000Z\"/></C:comp-filter>")),
       "application/xml", 400, ""},
      {"filter in DAV:", query("<D:prop><D:getetag/></D:prop><D:filter/>"), "application/xml", 400, ""},
      {"comp-filter rule", query(filter("<C:comp-filter name=\"VCALENDAR\"><C:is-not-defined/><C:time-range/></C:comp-filter>")),
       "application/xml", 0,
       "caldav: failed to parse comp-filter: if is-not-defined is provided, time-range, prop-filter, or comp-filter can't be provided"},
      {"prop-filter rule", query(filter("<C:comp-filter name=\"VCALENDAR\"><C:comp-filter name=\"VEVENT\">"
                                        "<C:prop-filter name=\"UID\"><C:is-not-defined/><C:text-match>x</C:text-match>"
                                        "</C:prop-filter></C:comp-filter></C:comp-filter>")),
       "application/xml", 0,
       "caldav: failed to parse prop-filter: if is-not-defined is provided, text-match, time-range, or param-filter can't be provided"},
      {"param-filter rule", query(filter("<C:comp-filter><C:prop-filter name=\"A\"><C:param-filter name=\"P\">"
                                         "<C:is-not-defined/><C:text-match>x</C:text-match></C:param-filter>"
                                         "</C:prop-filter></C:comp-filter>")),
       "application/xml", 0, "caldav: failed to parse param-filter: if is-not-defined is provided, text-match can't be provided"},
      {"reading faults before rules", query(filter("<C:comp-filter><C:is-not-defined/><C:time-range start=\"x\"/></C:comp-filter>")),
       "application/xml", 400, ""},
      {"href with line break", multiget("<D:prop><D:getetag/></D:prop><D:href>\n  " + kWork + "a.ics\n</D:href>"),
       "application/xml", 400, ""},
      {"href with bad escape", multiget("<D:prop><D:getetag/></D:prop><D:href>/a%zz</D:href>"), "application/xml", 400, ""},
      {"allprop and prop", multiget(cd + "<C:comp name=\"VCALENDAR\"><C:allprop/><C:prop name=\"UID\"/></C:comp>" + cdEnd),
       "application/xml", 400, "caldav: only one of allprop or prop can be specified in calendar-data"},
      {"allcomp and comp, nested", multiget(cd + "<C:comp name=\"VCALENDAR\"><C:comp name=\"VEVENT\"><C:allcomp/>"
                                               "<C:comp name=\"VALARM\"/></C:comp></C:comp>" + cdEnd),
       "application/xml", 400, "caldav: only one of allcomp or comp can be specified in calendar-data"},
      {"bad expand", multiget(cd + "<C:expand start=\"2024\" end=\"20240101T000000Z\"/>" + cdEnd), "application/xml", 0, ""},
      {"comp in DAV:", multiget(cd + "<D:comp name=\"VCALENDAR\"/>" + cdEnd), "application/xml", 0, ""},
      {"unreadable before rules", multiget(cd + "<C:comp name=\"VCALENDAR\"><C:allprop/><C:prop name=\"UID\"/>"
                                              "<D:comp/></C:comp>" + cdEnd), "application/xml", 0, ""},
      {"no prop form, query", query(""), "application/xml", 400, "webdav: request missing propname, allprop or prop element"},
      {"no prop form, multiget", multiget("<D:href>" + kWork + "a.ics</D:href>"), "application/xml", 400,
       "webdav: request missing propname, allprop or prop element"},
  };
  for (const Case& c : cases) {
    FakeStore store;
    withObjects(store);
    Answer a = report(store, kWork, c.body, c.type);
    ASSERT_FALSE(a.status.ok()) << c.name;
    const Error& err = a.status.error();
    const StatusError* se = err.FindStatus();
    // Zero stands for an error with no HTTP status attached, so finding one fails the row; the
    // text is then compared through Message.
    if (c.code == 0) {
      EXPECT_EQ(se, nullptr) << c.name << ": " << err.Message();
      if (!c.message.empty()) {
        EXPECT_EQ(err.Message(), c.message) << c.name;
      }
    } else {
      ASSERT_NE(se, nullptr) << c.name << ": " << err.Message();
      EXPECT_EQ(se->code, c.code) << c.name;
      if (!c.message.empty()) {
        // inner is the text without the leading code and reason, which Message puts in front, as
        // in 400 Bad Request.
        EXPECT_EQ(se->inner, c.message) << c.name;
      }
    }
  }
}

TEST(ReportTest, AcceptedForms) {
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    size_t responses;
  };
  // A missing prop form goes unnoticed when no object has to be answered: the empty calendar gives
  // 0 responses, and the href that fails gives 1 error response. A multiget refuses allprop
  // together with prop in calendar-data, whereas a query lets it pass.
  const Case cases[] = {
      {"negate no", kWork, query(filter("<C:comp-filter><C:prop-filter name=\"A\"><C:text-match negate-condition=\"no\">x"
                                        "</C:text-match></C:prop-filter></C:comp-filter>")), 2},
      {"no prop form, empty calendar", "/owner1/calendars/empty/", query(""), 0},
      {"no prop form, every href fails", "/", multiget("<D:href>/x/calendars/y/z.ics</D:href>"), 1},
      {"calendar-data rules ignored by a query", kWork,
       query("<D:prop><C:calendar-data><C:comp name=\"VCALENDAR\"><C:allprop/><C:prop name=\"UID\"/></C:comp>"
             "</C:calendar-data></D:prop>"), 2},
      {"empty href asked of the store", "/", multiget("<D:prop><D:getetag/></D:prop><D:href></D:href>"), 1},
      {"no href", "/", multiget("<D:prop><D:getetag/></D:prop>"), 0},
      {"prop forms in another namespace are ignored", kWork, query("<C:prop><D:getetag/></C:prop><D:allprop/>"), 2},
  };
  for (const Case& c : cases) {
    FakeStore store;
    withObjects(store);
    // Present but without objects, so that a query on it succeeds with no responses instead of
    // answering 404.
    store.calendars.push_back({"/owner1/calendars/empty/", "", "", 0, {}, false});
    // An empty href reaches the store as an empty path; the error set here makes it one response
    // inside the document.
    store.objectErrors.emplace("", Error::Status(400, "invalid object path"));
    Answer a = report(store, c.path, c.body);
    ASSERT_TRUE(a.status.ok()) << c.name << ": " << a.status.error().Message();
    size_t n = 0;
    // The space in the search text matters: it keeps responsedescription from being counted, so an
    // error response counts once.
    for (size_t p = a.res.body().find("<response "); p != std::string::npos; p = a.res.body().find("<response ", p + 1)) ++n;
    EXPECT_EQ(n, c.responses) << c.name;
  }
}

TEST(ReportTest, MultigetDataRequestChoice) {
  struct Case {
    const char* name;
    std::string props;
    DataRequest want;
  };
  // Everything is asked for when the prop form has no usable comp. The allprop row differs: it
  // expects a default-constructed DataRequest instead.
  DataRequest all;
  all.allProps = all.allComps = true;
  // The tree is VCALENDAR with VERSION and a VEVENT with all its properties, as the last row
  // spells it in XML. The expand element in that row has to be readable but is not compared.
  DataRequest nested;
  nested.name = "VCALENDAR";
  nested.props = {"VERSION"};
  DataRequest ev;
  ev.name = "VEVENT";
  ev.allProps = true;
  nested.comps = {ev};
  const Case cases[] = {
      {"prop without calendar-data", "<D:prop><D:getetag/></D:prop>", all},
      {"calendar-data without comp", "<D:prop><C:calendar-data/></D:prop>", all},
      {"calendar-data in another namespace", "<D:prop><D:calendar-data><C:comp name=\"X\"/></D:calendar-data></D:prop>", all},
      {"allprop", "<D:allprop/>", DataRequest{}},
      {"comp tree", "<D:prop><C:calendar-data><C:comp name=\"VCALENDAR\"><C:prop name=\"VERSION\"/>"
                    "<C:comp name=\"VEVENT\"><C:allprop/></C:comp></C:comp>"
                    "<C:expand start=\"20240101T000000Z\" end=\"20240102T000000Z\"/></C:calendar-data></D:prop>",
       nested},
  };
  for (const Case& c : cases) {
    FakeStore store;
    withObjects(store);
    Answer a = report(store, "/", multiget(c.props + "<D:href>" + kWork + "a.ics</D:href>"));
    ASSERT_TRUE(a.status.ok()) << c.name << ": " << a.status.error().Message();
    ASSERT_EQ(store.fetched.size(), 1u);
    const DataRequest& got = store.fetched[0].second;
    EXPECT_EQ(got.name, c.want.name) << c.name;
    EXPECT_EQ(got.allProps, c.want.allProps) << c.name;
    EXPECT_EQ(got.allComps, c.want.allComps) << c.name;
    EXPECT_EQ(got.props, c.want.props) << c.name;
    // Has to be an assertion, since the loop indexes both lists by the size of one.
    ASSERT_EQ(got.comps.size(), c.want.comps.size()) << c.name;
    for (size_t i = 0; i < got.comps.size(); ++i) {
      EXPECT_EQ(got.comps[i].name, c.want.comps[i].name) << c.name;
      EXPECT_EQ(got.comps[i].allProps, c.want.comps[i].allProps) << c.name;
    }
  }
}

TEST(ReportTest, StoreFailures) {
  FakeStore store;
    withObjects(store);
  // The path itself is the query's target, so an unknown calendar fails the whole report, unlike a
  // missing href in a multiget.
  Answer a = report(store, "/owner1/calendars/none/", query(filter("")));
  ASSERT_FALSE(a.status.ok());
  EXPECT_EQ(a.status.error().Message(), "404 Not Found: calendar not found");

  // A refused tree fails only its calendar-data.
  store.objects[kWork][0].data = IcsComponent{"VCALENDAR", {}, {}};
  a = report(store, kWork, query("<D:prop><C:calendar-data/><D:getetag/></D:prop>"));
  ASSERT_TRUE(a.status.ok());
  EXPECT_NE(a.res.body().find("<calendar-data xmlns=\"urn:ietf:params:xml:ns:caldav\"></calendar-data>"
                              "</prop><status>HTTP/1.1 500 Internal Server Error</status>"),
            std::string::npos);
  EXPECT_NE(a.res.body().find("&#34;ea&#34;"), std::string::npos);

  // A plain failure of one href is answered 500 inside the document.
  store.objectErrors.emplace(kWork + "a.ics", Error::Plain("connection lost"));
  a = report(store, "/", multiget("<D:prop><D:getetag/></D:prop><D:href>" + kWork + "a.ics</D:href>"));
  ASSERT_TRUE(a.status.ok());
  EXPECT_NE(a.res.body().find("<responsedescription>connection lost</responsedescription>"
                              "<status>HTTP/1.1 500 Internal Server Error</status>"),
            std::string::npos);
}

}  // namespace
}  // namespace orrery
