// Calendar objects: storage, privacy filtering on reads, conditional writes,
// overwrite protection for grantees, connection use.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <future>
#include <thread>

#include "store/db/pg/pool.h"
#include "store_fixture.h"

namespace orrery {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using namespace std::string_literals;

// Adds helpers for objects in the one calendar kWork. Put and Listed go through the store and so
// meet its access rules, while Stored reads the table directly and shows what is really there,
// including what the filter hides.
class ObjectsTest : public StoreTest {
 protected:
  // The name is appended as it is, so kWork has to end in a slash. Passing a bare name to the
  // store instead gives an invalid path, which RefusalsByPath uses.
  std::string Obj(const std::string& name) { return std::string(kWork) + name; }

  // Stores as the owner; gives the entity tag.
  std::string Put(const std::string& name, const std::string& text) {
    // The empty conditions make this a plain write that creates or replaces. A refusal is recorded
    // as a failure and gives an empty tag, so the test carries on.
    auto r = store_->PutCalendarObject(As("owner1"), Obj(name), Parse(text), {});
    EXPECT_TRUE(r) << r.error().Message();
    return r ? r->etag : "";
  }

  // Paths come in the order the store lists them, which is not fixed here; compare them without
  // regard to order.
  std::vector<std::string> Listed(const char* user) {
    std::vector<std::string> paths;
    auto r = store_->ListCalendarObjects(As(user), kWork, {});
    EXPECT_TRUE(r) << r.error().Message();
    if (r) {
      for (const ObjectRecord& o : *r) paths.push_back(o.path);
    }
    return paths;
  }

  // The stored object's SUMMARY value; "-" when no row is stored.
  std::string Stored(const std::string& name) {
    auto rows = Rows("SELECT data FROM calendar_objects WHERE path = '" + Obj(name) + "'");
    if (rows.empty()) return "-";
    // Only the first SUMMARY counts, and a row without one gives "?". For "SUMMARY:two" at offset
    // 0 the value starts at 8 and the carriage return is at 11, so 11 - 0 - 8 = 3 characters are
    // taken.
    size_t at = rows[0][0].find("SUMMARY:");
    return at == std::string::npos ? "?" : rows[0][0].substr(at + 8, rows[0][0].find('\r', at) - at - 8);
  }

  static std::string Text(const IcsComponent& tree) {
    auto t = WriteCalendarTextToString(tree);
    return t ? *t : t.error().Message();
  }
  // What a record answers with, in whichever form the store gave it.
  static std::string Text(const ObjectRecord& rec) {
    return rec.text ? std::string(rec.text->view) : Text(rec.data);
  }
};

TEST_F(ObjectsTest, StoreFetchListDelete) {
  std::string tag1 = Put("a.ics", CalText({"SUMMARY:one\r\n"}));
  auto got = store_->GetCalendarObject(As("owner1"), Obj("a.ics"), {});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->path, Obj("a.ics"));
  EXPECT_EQ(got->etag, tag1);
  // A fetched record carries neither a modification time nor a length; the two fields keep their
  // empty values.
  EXPECT_FALSE(got->modTime);
  EXPECT_EQ(got->contentLength, 0);
  // The expected text is parsed and written once as well, because the store answers in its
  // writer's layout and not in the one the test typed.
  EXPECT_EQ(Text(*got), Text(Parse(CalText({"SUMMARY:one\r\n"}))));

  // Every write gets a fresh tag, one of the same text too, so a tag cannot
  // confirm a guess at the text; a new text replaces the row in place.
  std::string tagSame = Put("a.ics", CalText({"SUMMARY:one\r\n"}));
  EXPECT_NE(tagSame, tag1);
  std::string tag2 = Put("a.ics", CalText({"SUMMARY:two\r\n"}));
  EXPECT_NE(tag2, tagSame);
  EXPECT_NE(tag2, tag1);
  // With a count of 1, min(etag) is simply that row's tag, so one query shows both that no second
  // row was added and that the newest tag was stored.
  EXPECT_EQ(Rows("SELECT count(*), min(etag) FROM calendar_objects")[0],
            (std::vector<std::string>{"1", tag2}));
  EXPECT_EQ(Stored("a.ics"), "two");
  // The calendar path is given without its trailing slash here and must still find the calendar.
  auto listed = store_->QueryCalendarObjects(As("reader"), "/owner1/calendars/work", {});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].etag, tag2);

  // A grantee with write access may delete an object that is fully visible to them. The owner's
  // second delete then finds nothing and reports it, rather than succeeding silently.
  EXPECT_TRUE(store_->DeleteCalendarObject(As("writer"), Obj("a.ics"), {}));
  auto again = store_->DeleteCalendarObject(As("owner1"), Obj("a.ics"), {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "404 Not Found: calendar object not found");
}

TEST_F(ObjectsTest, RefusalsByPath) {
  Put("a.ics", CalText({"SUMMARY:one\r\n"}));
  IcsComponent tree = Parse(CalText({"SUMMARY:x\r\n"}));
  // Generic because the calls return different types: results that hold a record or a list, and a
  // bare status from delete. Each can be tested for success and has an error.
  auto msg = [](const auto& r) { return r ? std::string("ok") : r.error().Message(); };
  EXPECT_EQ(msg(store_->GetCalendarObject(As("owner1"), "a.ics", {})),
            "400 Bad Request: invalid object path");
  EXPECT_EQ(msg(store_->PutCalendarObject(As("owner1"), "a.ics", tree, {})),
            "400 Bad Request: invalid object path");
  EXPECT_EQ(msg(store_->DeleteCalendarObject(As("owner1"), "a.ics", {})),
            "400 Bad Request: invalid object path");
  // No object is written or removed under a collection's own path.
  for (const char* at : {kWork, "/owner1/calendars/", "/"}) {
    EXPECT_EQ(msg(store_->PutCalendarObject(As("owner1"), at, tree, {})),
              "400 Bad Request: invalid object path") << at;
    EXPECT_EQ(msg(store_->DeleteCalendarObject(As("owner1"), at, {})),
              "400 Bad Request: invalid object path") << at;
  }
  // Object paths do not end in a slash, so this pattern finds just the rows that a write to a
  // collection path would have left behind.
  EXPECT_EQ(Rows("SELECT count(*) FROM calendar_objects WHERE path LIKE '%/'")[0][0], "0");
  // Reading at a collection path is answered as a missing object, while writing or deleting there
  // is refused as a bad path.
  EXPECT_EQ(msg(store_->GetCalendarObject(As("owner1"), kWork, {})),
            "404 Not Found: calendar object not found");
  // Neither an object nor the collection above the calendars is itself a calendar, so listing
  // either one gives the calendar's 404 and not an empty list.
  EXPECT_EQ(msg(store_->ListCalendarObjects(As("owner1"), Obj("a.ics"), {})),
            "404 Not Found: calendar not found");
  EXPECT_EQ(msg(store_->ListCalendarObjects(As("owner1"), "/owner1/calendars/", {})),
            "404 Not Found: calendar not found");
  // The same object and the same reader: the read passes and the write is refused, so the refusals
  // below come from the kind of grant and not from the path.
  EXPECT_EQ(msg(store_->GetCalendarObject(As("reader"), Obj("a.ics"), {})), "ok");
  EXPECT_EQ(msg(store_->PutCalendarObject(As("reader"), Obj("a.ics"), tree, {})),
            "403 Forbidden: read-only access");
  EXPECT_EQ(msg(store_->DeleteCalendarObject(As("shouty"), Obj("a.ics"), {})),
            "403 Forbidden: read-only access");
  // The missing calendar is reported even though this reader could not write to the existing one:
  // there has to be a calendar before its grants can be judged.
  EXPECT_EQ(msg(store_->PutCalendarObject(As("reader"), "/owner1/calendars/none/a.ics", tree, {})),
            "404 Not Found: calendar not found");
  EXPECT_EQ(msg(store_->GetCalendarObject(As("stranger"), Obj("a.ics"), {})),
            "403 Forbidden: access denied");
  // A context without a principal gives an error with no HTTP status in its text, unlike the
  // refusals for a known user.
  EXPECT_EQ(msg(store_->GetCalendarObject({}, Obj("a.ics"), {})), "no principal in context");

  // The writer's refusal is the client's error and stores nothing.
  IcsComponent empty = Parse("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:x\r\nEND:VCALENDAR\r\n");
  EXPECT_EQ(msg(store_->PutCalendarObject(As("owner1"), Obj("e.ics"), empty, {})),
            "400 Bad Request: ical: failed to encode VCALENDAR: calendar is empty");
  // The calendar was refused while being encoded, and no row may remain from the attempt.
  EXPECT_EQ(Stored("e.ics"), "-");
}

TEST_F(ObjectsTest, PrivacyOnReads) {
  Put("private.ics", CalText({"CLASS:PRIVATE\r\nSUMMARY:secret\r\n"}));
  Put("lower.ics", CalText({"CLASS:private\r\nSUMMARY:secret\r\n"}));
  // One private and one ordinary event in the same object: the object stays visible to grantees
  // through the second event, unlike private.ics, where nothing is left.
  Put("mixed.ics", CalText({"CLASS:PRIVATE\r\nSUMMARY:secret\r\n", "SUMMARY:public\r\n"}));
  Put("conf.ics", CalText({"CLASS:CONFIDENTIAL\r\nSUMMARY:meeting\r\nLOCATION:room\r\n"
                           "DTEND;TZID=Europe/Berlin:20240102T120000\r\n"
                           "BEGIN:VALARM\r\nACTION:DISPLAY\r\nEND:VALARM\r\n"}));
  EXPECT_THAT(Listed("owner1"), UnorderedElementsAre(Obj("private.ics"), Obj("lower.ics"),
                                                     Obj("mixed.ics"), Obj("conf.ics")));
  // Both private spellings drop out for the reader, while the mixed and the confidential object
  // remain listed.
  EXPECT_THAT(Listed("reader"), UnorderedElementsAre(Obj("mixed.ics"), Obj("conf.ics")));

  // The writer has write access and still gets the very message a missing object gives, so the
  // answer does not reveal that something is stored there.
  auto hidden = store_->GetCalendarObject(As("writer"), Obj("private.ics"), {});
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error().Message(), "404 Not Found: calendar object not found");
  EXPECT_TRUE(store_->GetCalendarObject(As("owner1"), Obj("private.ics"), {}));

  auto conf = store_->GetCalendarObject(As("reader"), Obj("conf.ics"), {});
  ASSERT_TRUE(conf);
  // The location and the alarm are gone and the summary is replaced, but the class, the times with
  // their TZID, the UID and the calendar's own properties remain. The tree is read directly, since
  // a redacted object differs from its stored text and cannot be handed on as stored.
  EXPECT_EQ(Text(conf->data),
            "BEGIN:VCALENDAR\r\nPRODID:-//test//EN\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\n"
            "CLASS:CONFIDENTIAL\r\nDTEND;TZID=Europe/Berlin:20240102T120000\r\n"
            "DTSTAMP:20240101T000000Z\r\nDTSTART:20240102T100000Z\r\nSUMMARY:Busy\r\nUID:e0\r\n"
            "END:VEVENT\r\nEND:VCALENDAR\r\n");
}

TEST_F(ObjectsTest, UnparsableStoredTextFailsOnlyTheListing) {
  Put("good.ics", CalText({"SUMMARY:fine\r\n"}));
  // Inserted by SQL because the store takes parsed trees and could not be given this text. The
  // parameter A in "X;A:v" has no equal sign, which is the error expected below.
  ASSERT_TRUE(db_->Query(
      "INSERT INTO calendar_objects (calendar_id, path, data, etag) SELECT id, path || 'bad.ics', "
      "'BEGIN:VCALENDAR\r\nX;A:v\r\nEND:VCALENDAR\r\n', 'x' FROM calendars WHERE path = "
      "'/owner1/calendars/work/'"));
  auto list = store_->ListCalendarObjects(As("owner1"), kWork, {});
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Message(), "ical: malformed param: missing equal sign");
  // A single fetch reads only its own row, so the broken neighbour makes no difference to it.
  EXPECT_TRUE(store_->GetCalendarObject(As("owner1"), Obj("good.ics"), {}));
  EXPECT_FALSE(store_->GetCalendarObject(As("owner1"), Obj("bad.ics"), {}));
}

// Fetching many paths at once answers each exactly as fetching it alone does.
TEST_F(ObjectsTest, BatchedFetchAnswersLikeSingleFetches) {
  Put("a.ics", CalText({"SUMMARY:one\r\n"}));
  Put("private.ics", CalText({"CLASS:PRIVATE\r\nSUMMARY:secret\r\n"}));
  Put("conf.ics", CalText({"CLASS:CONFIDENTIAL\r\nSUMMARY:meeting\r\n"}));
  // An object in the writer's own calendar makes the batch span two calendars with different
  // grants, so one user can be allowed in one and refused in the other.
  ASSERT_TRUE(store_->PutCalendarObject(As("writer"), "/writer/calendars/home/h.ics",
                                        Parse(CalText({"SUMMARY:home\r\n"})), {}));
  ASSERT_TRUE(db_->Query(
      "INSERT INTO calendar_objects (calendar_id, path, data, etag) SELECT id, path || 'bad.ics', "
      "'BEGIN:VCALENDAR\r\nX;A:v\r\nEND:VCALENDAR\r\n', 'x' FROM calendars WHERE path = "
      "'/owner1/calendars/work/'"));
  // The order matters: the spot checks below use these positions. Two paths appear twice and the
  // calendars alternate, so answers grouped by calendar or path must be put back in request order.
  // The s suffix keeps the NUL byte inside its string; PostgreSQL text cannot hold such a byte,
  // and that one path must not spoil the rest of the batch.
  const std::vector<std::string> paths = {
      Obj("a.ics"),
      "/writer/calendars/home/h.ics",
      Obj("missing.ics"),
      "a.ics",
      Obj("private.ics"),
      Obj("a.ics"),
      Obj("bad.ics"),
      "/owner1/calendars/none/x.ics",
      Obj("conf.ics"),
      Obj("nul\0.ics"s),
      Obj("\xff.ics"),
      "/writer/calendars/home/h.ics",
      kWork,
  };
  // Folds a record or an error into one string, so a single comparison covers path, tag, contents
  // and the exact error message.
  auto describe = [&](const Result<ObjectRecord>& r) {
    return r ? r->path + " " + r->etag + " " + Text(r->data) : "error " + r.error().Message();
  };
  for (const char* user : {"owner1", "reader", "writer", "stranger"}) {
    std::vector<Result<ObjectRecord>> batched = store_->GetCalendarObjects(As(user), paths, {});
    // Must hold before the loop, which indexes the answers by the position of their path.
    ASSERT_EQ(batched.size(), paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
      EXPECT_EQ(describe(batched[i]), describe(store_->GetCalendarObject(As(user), paths[i], {})))
          << user << " " << i;
    }
  }
  // Spot checks that the comparison above covers the cases meant.
  auto reader = store_->GetCalendarObjects(As("reader"), paths, {});
  EXPECT_TRUE(reader[0]);
  // One refused calendar fails only its own entries; the same batch still delivers the reader's
  // objects from the other calendar.
  EXPECT_EQ(reader[1].error().Message(), "403 Forbidden: access denied");
  EXPECT_EQ(reader[2].error().Message(), "404 Not Found: calendar object not found");
  EXPECT_EQ(reader[3].error().Message(), "400 Bad Request: invalid object path");
  EXPECT_EQ(reader[4].error().Message(), "404 Not Found: calendar object not found");
  // The repeated path gets a full answer of its own, like its first occurrence at position 0.
  EXPECT_TRUE(reader[5]);
  EXPECT_EQ(reader[6].error().Message(), "ical: malformed param: missing equal sign");
  EXPECT_EQ(reader[7].error().Message(), "404 Not Found: calendar not found");
  // Redaction applies in the batched read as well, since this reader is not the owner.
  EXPECT_THAT(Text(reader[8]->data), HasSubstr("SUMMARY:Busy"));
  EXPECT_FALSE(reader[9]);
  EXPECT_FALSE(reader[10]);
  // No paths means no answers, and no error either.
  EXPECT_TRUE(store_->GetCalendarObjects(As("reader"), {}, {}).empty());
  // The missing principal is reported in the entry of each path, as the batch has no overall
  // status to carry it.
  EXPECT_EQ(store_->GetCalendarObjects({}, {Obj("a.ics")}, {})[0].error().Message(),
            "no principal in context");
}

// Enough rows for several batches: every visible object once, privacy
// applied throughout, and any failure fails the whole call.
TEST_F(ObjectsTest, StreamedListingAcrossBatches) {
  constexpr int kRows = 1100;
  // One statement creates all the rows: number i gets the path "o<i>.ics", the tag "t<i>" and one
  // event, which is private when i divides by 7. The line ends are spelled chr(13) and chr(10)
  // because a plain SQL string does not interpret backslash escapes.
  ASSERT_TRUE(db_->Query(
      "INSERT INTO calendar_objects (calendar_id, path, data, etag) SELECT c.id, c.path || 'o' || "
      "i || '.ics', 'BEGIN:VCALENDAR' || chr(13) || chr(10) || 'VERSION:2.0' || chr(13) || chr(10) "
      "|| 'PRODID:x' || chr(13) || chr(10) || 'BEGIN:VEVENT' || chr(13) || chr(10) || 'UID:u' || i "
      "|| chr(13) || chr(10) || 'DTSTAMP:20240101T000000Z' || chr(13) || chr(10) || CASE WHEN i % "
      "7 = 0 THEN 'CLASS:PRIVATE' || chr(13) || chr(10) ELSE '' END || 'END:VEVENT' || chr(13) || "
      "chr(10) || 'END:VCALENDAR' || chr(13) || chr(10), 't' || i FROM calendars c, "
      "generate_series(1, " + std::to_string(kRows) + ") i WHERE c.path = '" + kWork + "'"));
  auto visitAll = [&](const char* user, std::set<std::string>& seen) {
    // The visitor inspects the tree and not a text, which works because these rows were inserted
    // by SQL and were not stored by the store's writer.
    return store_->ForEachCalendarObject(As(user), kWork, nullptr, [&](ObjectRecord&& rec) {
      // Cuts the number out of the path to compare it with the tag. For "o7.ics" the start skips
      // the "o", and the length is 6 - 5 = 1, dropping "o" and ".ics", so "7" gives the tag "t7".
      // This catches a path paired with another row's tag.
      EXPECT_EQ(rec.etag, "t" + rec.path.substr(std::strlen(kWork) + 1, rec.path.size() - 
                                                 std::strlen(kWork) - 5));
      // The insert reports false for a path already seen, so an object delivered twice, for
      // example at a batch border, fails here.
      EXPECT_TRUE(seen.insert(rec.path).second) << rec.path;
      EXPECT_EQ(rec.data.children.size(), 1u);
      return OkStatus();
    });
  };
  std::set<std::string> owner, reader;
  ASSERT_TRUE(visitAll("owner1", owner));
  ASSERT_TRUE(visitAll("reader", reader));
  EXPECT_EQ(owner.size(), size_t{kRows});
  // Of 1100 rows, 1100 / 7 = 157 are private in whole numbers, which leaves 943 for the reader.
  EXPECT_EQ(reader.size(), size_t{kRows - kRows / 7});
  EXPECT_EQ(reader.count(Obj("o7.ics")), 0u);

  int visited = 0;
  // An error from the visitor ends the walk at once and comes back unchanged: the third call
  // returns it and there must be no fourth, although hundreds of rows remain.
  Status stopped = store_->ForEachCalendarObject(As("owner1"), kWork, nullptr, [&](ObjectRecord&&) {
    return ++visited == 3 ? Status(Error::Plain("enough")) : OkStatus();
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Message(), "enough");
  EXPECT_EQ(visited, 3);

  // One unparsable row, wherever the database puts it, fails every listing.
  ASSERT_TRUE(db_->Query("UPDATE calendar_objects SET data = 'BEGIN:VCALENDAR' || chr(13) || "
                         "chr(10) || 'X;A:v' WHERE path = '" + Obj("o1000.ics") + "'"));
  // A query left at its defaults. It is tried beside the null pointer so that listing with and
  // without a query both have to notice the bad row.
  const CalendarQueryRequest query;
  std::set<std::string> partial;
  for (const CalendarQueryRequest* q : {static_cast<const CalendarQueryRequest*>(nullptr), &query}) {
    // Row 1000 was not private, since 1000 = 7 * 142 + 6. Good objects may reach the visitor
    // before the bad row is read, so only the final status is checked and not what was collected.
    Status st = store_->ForEachCalendarObject(As("reader"), kWork, q, [&](ObjectRecord&& rec) {
      partial.insert(rec.path);
      return OkStatus();
    });
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), HasSubstr("ical: "));
  }
  auto list = store_->ListCalendarObjects(As("owner1"), kWork, {});
  ASSERT_FALSE(list);
  EXPECT_THAT(list.error().Message(), HasSubstr("ical: "));
  // The refusal comes back as the status of the whole call, as no object may be shown to this
  // user.
  auto refused = store_->ForEachCalendarObject(As("stranger"), kWork, nullptr,
                                               [](ObjectRecord&&) { return OkStatus(); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "403 Forbidden: access denied");
}

// A text this writer stored for the current version is handed on as stored,
// without a tree, wherever the requester sees it whole; any other row is
// read and written again. Both give the same bytes.
TEST_F(ObjectsTest, TextAsStoredOnlyWhereTheWriterMarkHolds) {
  // Long enough to need folding, with non-ASCII letters, an escaped comma and quotes: the places
  // where writing a parsed text again could most easily change a byte.
  const std::string longLine = "SUMMARY:" + std::string(100, 'x') + " \u00e9t\u00e9\\, \"q\"\r\n";
  Put("plain.ics", CalText({longLine + "ATTENDEE;CN=\"Doe, J\";ROLE=CHAIR:mailto:j@x\r\n"}));
  Put("conf.ics", CalText({"CLASS:CONFIDENTIAL\r\nSUMMARY:interview\r\n"}));
  Put("private.ics", CalText({"CLASS:PRIVATE\r\nSUMMARY:secret\r\n"}));
  Put("older.ics", CalText({"SUMMARY:older\r\n"}));
  Put("version.ics", CalText({"SUMMARY:version\r\n"}));
  const std::string todo =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VTODO\r\nUID:t\r\n"
      "DTSTAMP:20240101T000000Z\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
  Put("todo.ics", todo);
  // A private event and a to-do in one object. The to-do goes in before the last END:VCALENDAR, so
  // the object is visible to others, though not through its event.
  std::string mixed = CalText({"CLASS:PRIVATE\r\nSUMMARY:secret\r\n"});
  mixed.insert(mixed.rfind("END:VCALENDAR"), "BEGIN:VTODO\r\nUID:m\r\nDTSTAMP:20240101T000000Z\r\nEND:VTODO\r\n");
  Put("mixed.ics", mixed);
  // Already in the writer's own layout, so the fetch near the end can compare its answer with this
  // string byte for byte.
  const std::string older = Text(Parse(todo));
  // An instance that knows neither marks nor pre-selection replaces an event
  // with a to-do; another row carries the mark of another writer version.
  ASSERT_FALSE(Rows("UPDATE calendar_objects SET data = $t$" + older +
                    "$t$, etag = 'older' WHERE path LIKE '%/older.ics' RETURNING 1").empty());
  // Raising the number leaves the text itself intact, so the mark alone decides that this row is
  // read again. RETURNING 1 gives a row for each one updated; without it a pattern that matches
  // nothing would go unnoticed.
  ASSERT_FALSE(Rows("UPDATE calendar_objects SET writer_version = writer_version + 1 WHERE path "
                    "LIKE '%/version.ics' RETURNING 1").empty());
  auto stored = [&](const std::string& path) {
    return Rows("SELECT data FROM calendar_objects WHERE path = '" + path + "'")[0][0];
  };

  // Queries the component types answer, and one they do not.
  const CalendarQueryRequest everything;
  CalendarQueryRequest events, summaries;
  // The filter starts at the calendar itself. One query asks for a VEVENT inside it, the other for
  // a VEVENT that has a SUMMARY, which the component type alone cannot tell.
  events.filter.name = summaries.filter.name = "VCALENDAR";
  events.filter.comps.emplace_back().name = "VEVENT";
  summaries.filter.comps.push_back(events.filter.comps[0]);
  summaries.filter.comps[0].props.emplace_back().name = "SUMMARY";
  const std::set<std::string> all = {"plain.ics", "conf.ics", "private.ics", "older.ics",
                                     "version.ics", "todo.ics", "mixed.ics"};
  // older.ics is absent although it was put as an event: its text now holds a to-do, so an answer
  // based on what was first stored would be wrong.
  const std::set<std::string> allEvents = {"plain.ics", "conf.ics", "private.ics", "version.ics",
                                           "mixed.ics"};
  // Only private.ics disappears for the reader; mixed.ics stays because of its to-do.
  std::set<std::string> shared = all;
  shared.erase("private.ics");
  // An event query must not find mixed.ics for the reader, since its only event is private.
  // Finding it would tell the reader that a hidden event exists.
  const std::set<std::string> sharedEvents = {"plain.ics", "conf.ics", "version.ics"};
  // Without older.ics and version.ics, the two rows whose mark no longer holds. The owner sees the
  // rest whole, whatever their class, so those can go out as stored.
  const std::set<std::string> ownersAsStored = {"plain.ics", "conf.ics", "private.ics",
                                                "todo.ics", "mixed.ics"};
  std::set<std::string> ownersEventsAsStored = ownersAsStored;
  ownersEventsAsStored.erase("todo.ics");
  struct Case {
    const char* user;
    const CalendarQueryRequest* query;
    std::set<std::string> found, asStored;  // the others come as trees
  };
  const Case cases[] = {
      {"owner1", nullptr, all, ownersAsStored},
      {"owner1", &everything, all, ownersAsStored},
      {"owner1", &events, allEvents, ownersEventsAsStored},
      {"owner1", &summaries, allEvents, ownersEventsAsStored},
      {"reader", nullptr, shared, {"plain.ics", "todo.ics"}},
      {"reader", &everything, shared, {"plain.ics", "todo.ics"}},
      {"reader", &events, sharedEvents, {"plain.ics"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " query " + (c.query ? c.query->filter.name : "none") +
                 std::to_string(c.query ? c.query->filter.comps.size() : 0));
    std::set<std::string> found, asStored;
    Status st = store_->ForEachCalendarObject(As(c.user), kWork, c.query, [&](ObjectRecord&& rec) {
      const std::string name = rec.path.substr(rec.path.rfind('/') + 1);
      found.insert(name);
      // A record with a text is checked against the row itself and then against a fresh parse and
      // write, which shows that both ways of answering give the same bytes. A record without one
      // must carry a tree with contents.
      if (rec.text) {
        asStored.insert(name);
        EXPECT_EQ(rec.text->view, stored(rec.path)) << name;
        EXPECT_EQ(Text(Parse(std::string(rec.text->view))), rec.text->view) << name;
      } else {
        EXPECT_FALSE(rec.data.children.empty()) << name;
      }
      return OkStatus();
    });
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(asStored, c.asStored);
  }
  // The single fetch has to see that the row was changed behind the writer's back, and answer with
  // a tree that writes back to the new text.
  auto one = store_->GetCalendarObject(As("owner1"), Obj("older.ics"), {});
  ASSERT_TRUE(one);
  EXPECT_FALSE(one->text);
  EXPECT_EQ(Text(*one), older);
  // The choice is made for each object, so one batch can hold a stored text beside a tree.
  auto some = store_->GetCalendarObjects(As("owner1"), {Obj("plain.ics"), Obj("version.ics")}, {});
  ASSERT_EQ(some.size(), 2u);
  ASSERT_TRUE(some[0] && some[1]);
  ASSERT_TRUE(some[0]->text);
  EXPECT_EQ(some[0]->text->view, stored(Obj("plain.ics")));
  EXPECT_FALSE(some[1]->text);

  // A text an older instance stored is checked by reading it, mark or not.
  ASSERT_FALSE(Rows("UPDATE calendar_objects SET data = 'BEGIN:VCALENDAR' || chr(13) || chr(10) "
                    "|| 'X;A:v', etag = 'older2' WHERE path LIKE '%/plain.ics' RETURNING 1")
                   .empty());
  // The update sets only the data and the tag and does not mention writer_version. The old mark
  // must not let the broken text through, neither in this fetch nor in the listing after it.
  auto broken = store_->GetCalendarObject(As("owner1"), Obj("plain.ics"), {});
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().Message(), HasSubstr("ical: "));
  EXPECT_FALSE(store_->ListCalendarObjects(As("owner1"), kWork, {}));
}

// The rows are read on a worker; with every worker busy the caller reads
// them itself rather than wait.
TEST_F(ObjectsTest, ListingWhileEveryWorkerIsBusy) {
  Put("a.ics", CalText({"SUMMARY:a\r\n"}));
  Put("b.ics", CalText({"SUMMARY:b\r\n"}));
  // The pool's single worker is held by a job that waits on the gate, so any further job would
  // have to wait until the gate opens.
  WorkerPool busy(1);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  busy.Post([gate] { gate.wait(); });
  // This store is given a pointer to the pool, so the pool is declared first and is destroyed
  // after the store.
  auto store = NewDBBackend({}, config_, &busy);
  ASSERT_TRUE(store) << store.error().Message();
  auto list = (*store)->ListCalendarObjects(As("owner1"), kWork, {});
  // Opened only after the listing has returned. Had the listing waited for the worker, this line
  // would not be reached.
  release.set_value();
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(list->size(), 2u);
}

// PUT and DELETE under If-Match / If-None-Match, by the owner, on an object
// that exists (summary "old") or not.
TEST_F(ObjectsTest, ConditionalWrites) {
  struct Case {
    const char* label;
    bool put;  // else delete
    bool exists;
    std::string ifMatch, ifNoneMatch;  // "TAG" stands for the current tag
    int want;                          // 0: success
    const char* stored;                // summary afterwards, "-" for none
  };
  // If-Match needs a strong match, so a weak tag is refused even when it names the current
  // version, while If-None-Match accepts the weak form as a match. A missing object fails any
  // If-Match with 412; without one, deleting it is a 404. When both are given, both must pass: the
  // current tag satisfies the first, but "*" still refuses the existing object.
  const Case cases[] = {
      {"put plain existing", true, true, "", "", 0, "new"},
      {"put plain missing", true, false, "", "", 0, "new"},
      {"put create-only onto existing", true, true, "", "*", 412, "old"},
      {"put create-only missing", true, false, "", "*", 0, "new"},
      {"put if-match current", true, true, "\"TAG\"", "", 0, "new"},
      {"put if-match in list", true, true, "\"nope\", \"TAG\"", "", 0, "new"},
      {"put if-match stale", true, true, "\"nope\"", "", 412, "old"},
      {"put if-match weak", true, true, "W/\"TAG\"", "", 412, "old"},
      {"put if-match any existing", true, true, "*", "", 0, "new"},
      {"put if-match any missing", true, false, "*", "", 412, "-"},
      {"put if-match missing", true, false, "\"TAG\"", "", 412, "-"},
      {"put if-none-match current", true, true, "", "W/\"TAG\"", 412, "old"},
      {"put if-none-match other", true, true, "", "\"nope\"", 0, "new"},
      {"put both", true, true, "\"TAG\"", "*", 412, "old"},
      {"delete plain", false, true, "", "", 0, "-"},
      {"delete plain missing", false, false, "", "", 404, "-"},
      {"delete if-match current", false, true, "\"TAG\"", "", 0, "-"},
      {"delete if-match stale", false, true, "\"nope\"", "", 412, "old"},
      {"delete if-match any", false, true, "*", "", 0, "-"},
      {"delete if-match missing", false, false, "*", "", 412, "-"},
      {"delete if-none-match any", false, true, "", "*", 412, "old"},
      {"delete if-none-match current", false, true, "", "\"TAG\"", 412, "old"},
      {"delete if-none-match other", false, true, "", "\"nope\"", 0, "-"},
      {"delete if-none-match missing", false, false, "", "\"nope\"", 404, "-"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A new name for each case, so no case sees what an earlier one left behind.
    std::string name = "c" + std::to_string(n++) + ".ics";
    std::string tag = c.exists ? Put(name, CalText({"SUMMARY:old\r\n"})) : "unused";
    auto fill = [&](std::string s) {
      // Replaces each placeholder, however many there are. The search restarts from the beginning,
      // so the loop ends only if the tag does not itself contain "TAG".
      for (size_t at; (at = s.find("TAG")) != std::string::npos;) s.replace(at, 3, tag);
      return s;
    };
    PutConditions cond{fill(c.ifMatch), fill(c.ifNoneMatch)};
    Status status = OkStatus();
    if (c.put) {
      auto r = store_->PutCalendarObject(As("owner1"), Obj(name),
                                         Parse(CalText({"SUMMARY:new\r\n"})), cond);
      if (!r) status = r.error();
    } else {
      status = store_->DeleteCalendarObject(As("owner1"), Obj(name), cond);
    }
    // Success counts as 0 and a refusal as its HTTP status, so one number in the table covers
    // both.
    EXPECT_EQ(status ? 0 : Code(status.error()), c.want)
        << c.label << (status ? "" : ": " + status.error().Message());
    // Checks the row too: a refused write must leave the old summary, and a refused create must
    // leave no row.
    EXPECT_EQ(Stored(name), c.stored) << c.label;
  }
  // Access is judged before any condition.
  auto denied = store_->PutCalendarObject(As("reader"), Obj("c0.ics"),
                                          Parse(CalText({"SUMMARY:x\r\n"})), {"", "*"});
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().Message(), "403 Forbidden: read-only access");
}

TEST_F(ObjectsTest, RacingConditionalWritersExactlyOneWins) {
  std::string tag = Put("race.ics", CalText({"SUMMARY:start\r\n"}));
  // Run once as the owner and once as a grantee, since a grantee's write must also check for
  // hidden items and must still be decided together with the tag.
  for (const char* who : {"owner1", "writer"}) {
    constexpr int kWriters = 12;
    std::atomic<int> wins{0}, refused{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kWriters; ++i) {
      // The index is captured by value because the loop goes on changing it while the threads run.
      threads.emplace_back([&, i] {
        IcsComponent tree = Parse(CalText({"SUMMARY:" + std::string(who) + std::to_string(i) +
                                           "\r\n"}));
        auto r = store_->PutCalendarObject(As(who), Obj("race.ics"), tree,
                                           {"\"" + tag + "\"", ""});
        // Any other error is counted in neither number, so the check for 11 refusals also catches
        // a deadlock or a lost connection.
        if (r) ++wins;
        else if (Code(r.error()) == 412) ++refused;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wins, 1) << who;
    EXPECT_EQ(refused, kWriters - 1) << who;
    auto now = Rows("SELECT etag FROM calendar_objects WHERE path = '" + Obj("race.ics") + "'");
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(now[0][0], tag);
    // The next round has to start from the winner's tag; with the old one each of its writers
    // would be refused.
    tag = now[0][0];
  }

  // Creators racing with If-None-Match: *.
  std::atomic<int> created{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 12; ++i) {
    threads.emplace_back([&, i] {
      // Odd numbers write as the owner and even ones as the grantee, so both kinds of writer
      // compete for the same missing name.
      auto r = store_->PutCalendarObject(
          As(i % 2 ? "owner1" : "writer"), Obj("new.ics"),
          Parse(CalText({"SUMMARY:n" + std::to_string(i) + "\r\n"})), {"", "*"});
      if (r) ++created;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(created, 1);
}

TEST_F(ObjectsTest, ConcurrentPlainPutsLeaveOneConsistentRow) {
  // Sized before the threads start, so each one writes only its own element and no lock is needed.
  // A failed write leaves its tag empty.
  std::vector<std::string> tags(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto r = store_->PutCalendarObject(
          As("owner1"), Obj("p.ics"), Parse(CalText({"SUMMARY:v" + std::to_string(i) + "\r\n"})),
          {});
      if (r) tags[i] = r->etag;
    });
  }
  for (auto& t : threads) t.join();
  auto rows = Rows("SELECT data, etag FROM calendar_objects");
  ASSERT_EQ(rows.size(), 1u);
  // The stored tag is the one its own writer was given.
  auto winner = std::find(tags.begin(), tags.end(), rows[0][1]);
  ASSERT_NE(winner, tags.end());
  EXPECT_THAT(rows[0][0], HasSubstr("SUMMARY:v" + std::to_string(winner - tags.begin()) + "\r\n"));
}

TEST_F(ObjectsTest, GranteesCannotOverwriteWhatIsHiddenFromThem) {
  Put("conf.ics", CalText({"CLASS:CONFIDENTIAL\r\nSUMMARY:meeting\r\n"}));
  Put("mixed.ics", CalText({"CLASS:PRIVATE\r\nSUMMARY:secret\r\n", "SUMMARY:public\r\n"}));
  Put("private.ics", CalText({"CLASS:PRIVATE\r\nSUMMARY:secret\r\n"}));
  Put("public.ics", CalText({"SUMMARY:public\r\n"}));
  IcsComponent edit = Parse(CalText({"SUMMARY:edited\r\n"}));
  struct Case {
    const char* user;
    bool put;
    const char* object;
    std::string want;
  };
  // The cases run in order on the same objects. fresh.ics is created by one case and deleted by
  // the next, and the owner changes conf.ics and mixed.ics only after the grantee's attempts on
  // them. For the private object a delete can answer as if nothing were there, but a put cannot,
  // because the name is taken.
  const Case cases[] = {
      {"writer", true, "conf.ics", "403 Forbidden: object holds items hidden from you"},
      {"writer", true, "mixed.ics", "403 Forbidden: object holds items hidden from you"},
      {"writer", true, "private.ics", "403 Forbidden: object holds items hidden from you"},
      {"writer", false, "conf.ics", "403 Forbidden: object holds items hidden from you"},
      {"writer", false, "mixed.ics", "403 Forbidden: object holds items hidden from you"},
      {"writer", false, "private.ics", "404 Not Found: calendar object not found"},
      {"writer", true, "public.ics", "ok"},
      {"writer", true, "fresh.ics", "ok"},
      {"writer", false, "fresh.ics", "ok"},
      {"owner1", true, "conf.ics", "ok"},
      {"owner1", false, "mixed.ics", "ok"},
  };
  for (const Case& c : cases) {
    // Read directly from the table, so a change to something the grantee cannot see would show up
    // too.
    std::string before = Stored(c.object);
    Status s = OkStatus();
    if (c.put) {
      auto r = store_->PutCalendarObject(As(c.user), Obj(c.object), edit, {});
      if (!r) s = r.error();
    } else {
      s = store_->DeleteCalendarObject(As(c.user), Obj(c.object), {});
    }
    EXPECT_EQ(s ? "ok" : s.error().Message(), c.want) << c.user << " " << c.object;
    if (!s) {
      EXPECT_EQ(Stored(c.object), before) << c.object;
    }
  }
  // The accepted writes really took effect: the grantee's on the public object, and the owner's on
  // the two objects that were closed to the grantee.
  EXPECT_EQ(Stored("public.ics"), "edited");
  EXPECT_EQ(Stored("conf.ics"), "edited");
  EXPECT_EQ(Stored("mixed.ics"), "-");
}

// A grantee must not tell an object hidden from them from a missing name by
// its conditional answers. Only what would write a missing name differs:
// the hidden version is the owner's and stays.
TEST_F(ObjectsTest, HiddenObjectMeetsConditionsAsAMissingOne) {
  Put("private.ics", CalText({"CLASS:PRIVATE\r\nSUMMARY:secret\r\n"}));
  IcsComponent edit = Parse(CalText({"SUMMARY:edited\r\n"}));
  struct Case {
    bool put;
    std::string ifMatch, ifNoneMatch;
    int missing;  // the answer at a missing name; 0: success
    int hidden;   // the answer for the hidden object
  };
  // With an If-Match the hidden object answers 412 like a missing name, even for "*", which would
  // otherwise confirm that it exists. A put that would create a missing name gets 403 instead,
  // since creating it would overwrite the owner's object.
  const Case cases[] = {
      {true, "\"x\"", "", 412, 412},
      {true, "*", "", 412, 412},
      {true, "\"x\"", "*", 412, 412},
      {true, "", "*", 0, 403},
      {true, "", "\"x\"", 0, 403},
      {true, "", "", 0, 403},
      {false, "\"x\"", "", 412, 412},
      {false, "*", "", 412, 412},
      {false, "", "", 404, 404},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A put that succeeds fills the name, so each case needs one that has not been used.
    const std::string absent = "absent" + std::to_string(n++) + ".ics";
    // Sends the same request to whichever name it is given, so the two answers can differ only
    // because of what is stored there.
    auto answer = [&](const std::string& name) {
      Status s = OkStatus();
      PutConditions cond{c.ifMatch, c.ifNoneMatch};
      if (c.put) {
        auto r = store_->PutCalendarObject(As("writer"), Obj(name), edit, cond);
        if (!r) s = r.error();
      } else {
        s = store_->DeleteCalendarObject(As("writer"), Obj(name), cond);
      }
      return s ? 0 : Code(s.error());
    };
    const std::string label = std::string(c.put ? "PUT" : "DELETE") + " If-Match: " + c.ifMatch +
                              " If-None-Match: " + c.ifNoneMatch;
    EXPECT_EQ(answer(absent), c.missing) << label;
    EXPECT_EQ(answer("private.ics"), c.hidden) << label;
    // Checked after each case, as a wrongly accepted write would also distort the cases after it.
    EXPECT_EQ(Stored("private.ics"), "secret") << label;
  }
}

TEST_F(ObjectsTest, OneConnectionIsEnoughForEveryOperation) {
  Put("mixed.ics", CalText({"CLASS:PRIVATE\r\nSUMMARY:s\r\n", "SUMMARY:p\r\n"}));
  Put("conf.ics", CalText({"CLASS:CONFIDENTIAL\r\nSUMMARY:c\r\n"}));
  PgPoolOptions one;
  // With a single connection, an operation that asks for a second one while holding the first can
  // never get it.
  one.maxConns = 1;
  auto pool = PgPool::Create(db_->url(), one);
  ASSERT_TRUE(pool);
  DBBackend narrow(std::move(pool).value(), "Busy");
  // Holding two connections at once would wait forever here.
  auto work = std::async(std::launch::async, [&] {
    std::string out;
    for (const char* user : {"owner1", "writer"}) {
      auto list = narrow.ListCalendarObjects(As(user), kWork, {});
      out += list ? std::to_string(list->size()) : list.error().Message();
      auto get = narrow.GetCalendarObject(As(user), Obj("mixed.ics"), {});
      out += get ? " get" : " " + get.error().Message();
      auto put = narrow.PutCalendarObject(As(user), Obj(std::string(user) + ".ics"),
                                          Parse(CalText({"SUMMARY:x\r\n"})), {});
      out += put ? " put" : " " + put.error().Message();
      bool owner = std::string(user) == "owner1";
      // The owner removes the confidential object and the grantee then tries the mixed one, so
      // both a completed delete and one refused because of hidden items have to give their
      // connection back.
      auto del = narrow.DeleteCalendarObject(As(user), Obj(owner ? "conf.ics" : "mixed.ics"), {});
      out += del ? " del;" : " " + del.error().Message() + ";";
      auto cals = narrow.ListCalendars(As(user));
      // Adds text only on failure, so the expected string does not mention this call.
      out += cals ? "" : cals.error().Message();
    }
    return out;
  });
  ASSERT_EQ(work.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "an operation holds two connections";
  // The owner lists mixed.ics and conf.ics, then adds owner1.ics and deletes conf.ics. The writer
  // therefore also counts two, mixed.ics and owner1.ics, and is refused the delete because
  // mixed.ics holds a private event.
  EXPECT_EQ(work.get(),
            "2 get put del;"
            "2 get put 403 Forbidden: object holds items hidden from you;");
}

TEST_F(ObjectsTest, RecoversAfterTheServerDropsConnections) {
  Put("a.ics", CalText({"SUMMARY:one\r\n"}));
  // The second round shows that the connections opened after the first loss are replaced just as
  // well.
  for (int round = 0; round < 2; ++round) {
    // Ends each session on the test database except the one running this query, so the store's
    // pooled connections die without the store being told.
    auto killed = db_->AdminQuery(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + db_->name() +
        "' AND pid <> pg_backend_pid()");
    ASSERT_TRUE(killed) << killed.error().Message();
    // pg_terminate_backend only sends a signal, so the sessions get a moment to end before the
    // store is used again.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int failed = 0;
    for (int i = 0; i < 6; ++i) {
      if (!store_->GetCalendarObject(As("reader"), Obj("a.ics"), {})) ++failed;
    }
    // One read may fail by meeting a dead connection. After that the pool must have replaced it,
    // so a second failure in the six reads means that dead connections are being handed out again.
    EXPECT_LE(failed, 1);
  }
}

}  // namespace
}  // namespace orrery
