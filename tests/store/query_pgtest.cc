// calendar-query through the store: the candidates the database pre-selects
// and the exact evaluation together, for the owner and a grantee, and rows
// written before the pre-selection columns existed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "store/query_cases.h"
#include "store_fixture.h"

namespace orrery {
namespace {

using namespace query_cases;
using ::testing::HasSubstr;

// The helpers take the store as a parameter, so the same table runs against the fixture's store
// and against a backend that a test starts itself on an older database.
class QueryTest : public StoreTest {
 protected:
  void PutFixture() {
    // The object name becomes the file name, which Queried turns back into the name to compare
    // with the expected sets.
    for (const auto& [name, body] : fixture()) {
      auto r = store_->PutCalendarObject(As("owner1"), std::string(kWork) + name + ".ics",
                                         query_cases::parse(body), {});
      ASSERT_TRUE(r) << name << ": " << r.error().Message();
    }
  }

  static Names Queried(DBBackend& store, const char* user, const ComponentFilter& filter) {
    CalendarQueryRequest query;
    query.filter = filter;
    auto r = store.QueryCalendarObjects(As(user), kWork, query);
    EXPECT_TRUE(r) << r.error().Message();
    Names out;
    if (!r) return out;
    for (const ObjectRecord& o : *r) {
      // Removes the collection path and the four characters of ".ics", so kWork followed by
      // "weekly.ics" gives "weekly".
      std::string name = o.path.substr(std::string(kWork).size());
      out.insert(name.substr(0, name.size() - 4));
    }
    return out;
  }

  void ExpectTable(DBBackend& store) {
    // These expectations are not fatal, so one run reports all failing rows, each with its label
    // and user.
    for (const Case& c : cases()) {
      EXPECT_EQ(Queried(store, "owner1", c.filter), c.owner) << c.label << " (owner)";
      EXPECT_EQ(Queried(store, "reader", c.filter), c.forGrantee()) << c.label << " (grantee)";
    }
  }
};

TEST_F(QueryTest, FixtureTableThroughTheStore) {
  if (!Ready()) return;
  PutFixture();
  // instants_etag equal to etag marks a row whose pre-selection columns belong to its present
  // data. Objects written through the store must have this from the start.
  EXPECT_EQ(Rows("SELECT count(*) FROM calendar_objects WHERE instants_etag = etag")[0][0],
            std::to_string(fixture().size()));
  ExpectTable(*store_);
}

TEST_F(QueryTest, UnsupportedCollationIsRefusedByName) {
  if (!Ready()) return;
  PutFixture();
  auto r = store_->QueryCalendarObjects(
      As("owner1"), kWork,
      CalendarQueryRequest{{}, within(withProp(comp("VEVENT"),
                                              textProp("SUMMARY", "x", false, "i;unicode-casemap")))});
  ASSERT_FALSE(r);
  // An unknown collation must be an error the client can see; an empty result would look like a
  // valid answer.
  EXPECT_EQ(Code(r.error()), 403);
  EXPECT_THAT(r.error().Message(), HasSubstr("\"i;unicode-casemap\""));
}

// A database made by the schema without the pre-selection columns, with
// rows in it: a start adds the columns, answers right at once and fills
// them; a row replaced later by an instance that knows nothing of them is
// still a candidate.
TEST_F(QueryTest, RowsFromBeforeTheColumnsAreCandidatesAndGetFilled) {
  if (!Ready()) return;
  // This test runs its own backend on a second database and does not need the fixture's store.
  store_.reset();
  auto old = TestDatabase::Create();
  ASSERT_TRUE(old) << old.error().Message();
  TestDatabase& db = **old;
  for (const char* sql : {
           "CREATE TABLE users ( id SERIAL PRIMARY KEY, name TEXT UNIQUE NOT NULL, password TEXT "
           "NOT NULL )",
           "CREATE TABLE calendars ( id SERIAL PRIMARY KEY, owner_id INTEGER REFERENCES users(id) "
           "ON DELETE CASCADE, path TEXT UNIQUE NOT NULL, name TEXT, description TEXT )",
           "CREATE TABLE calendar_access ( calendar_id INTEGER REFERENCES calendars(id) ON DELETE "
           "CASCADE, user_id INTEGER REFERENCES users(id) ON DELETE CASCADE, mode TEXT NOT NULL, "
           "PRIMARY KEY (calendar_id, user_id) )",
           "CREATE TABLE calendar_objects ( id SERIAL PRIMARY KEY, calendar_id INTEGER REFERENCES "
           "calendars(id) ON DELETE CASCADE, path TEXT NOT NULL, data TEXT NOT NULL, etag TEXT NOT "
           "NULL, UNIQUE (calendar_id, path) )",
           "INSERT INTO users (name, password) VALUES ('owner1', 'x'), ('reader', 'x')",
           "INSERT INTO calendars (owner_id, path, name) SELECT id, '/owner1/calendars/work/', "
           "'work' FROM users WHERE name = 'owner1'",
       }) {
    ASSERT_TRUE(db.Query(sql)) << sql;
  }
  int n = 0;
  for (const auto& [name, body] : fixture()) {
    auto text = WriteCalendarTextToString(query_cases::parse(body));
    ASSERT_TRUE(text);
    // The dollar quotes let the calendar text stand in the SQL without escaping. The SELECT runs
    // over the single calendar row, so each statement inserts one object, with etags old0, old1
    // and so on.
    ASSERT_TRUE(db.Query("INSERT INTO calendar_objects (calendar_id, path, data, etag) SELECT id, "
                         "path || '" + name + ".ics', $t$" + *text + "$t$, 'old" +
                         std::to_string(n++) + "' FROM calendars"));
  }

  auto started = NewDBBackend({}, BaseConfig(db.url()));
  ASSERT_TRUE(started) << started.error().Message();
  DBBackend& store = **started;
  // Queried right after the start, without waiting for the columns to be filled: rows not yet
  // filled must still reach the exact evaluation.
  ExpectTable(store);

  // IS DISTINCT FROM also counts rows where instants_etag is NULL; a plain inequality would give
  // NULL for them and miss the unfilled rows.
  const char* unfilled =
      "SELECT count(*) FROM calendar_objects WHERE instants_etag IS DISTINCT FROM etag";
  // Filling goes on after the start returns, so this polls for up to 200 times 50 ms, about 10 s.
  for (int i = 0; i < 200 && db.Query(unfilled)->at(0)[0] != "0"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(db.Query(unfilled)->at(0)[0], "0");
  // The span runs from the start of the first instance, 1 January 09:00, to the end of the fifth,
  // 29 January 10:00. Comparing inside SQL keeps the result independent of how the session prints
  // times.
  EXPECT_EQ(db.Query("SELECT component_types::text, first_instant = '2024-01-01 09:00:00+00', "
                     "last_instant = '2024-01-29 10:00:00+00' FROM calendar_objects WHERE path "
                     "LIKE '%/weekly.ics'")
                ->at(0),
            (std::vector<std::string>{"{VEVENT}", "t", "t"}));
  // The same answers are due now that the filled columns narrow the candidates.
  ExpectTable(store);

  // Moved to 2031 by a writer that leaves the columns as they were.
  auto moved = WriteCalendarTextToString(query_cases::parse(
      event("single", "DTSTART:20310110T100000Z\r\nDTEND:20310110T110000Z\r\n")));
  ASSERT_TRUE(moved);
  // The new etag no longer equals instants_etag, while the stored instants still describe January
  // 2024. That mismatch must keep the row a candidate, or the query for 2031 would lose it.
  ASSERT_TRUE(db.Query("UPDATE calendar_objects SET data = $t$" + *moved +
                       "$t$, etag = 'older instance' WHERE path LIKE '%/single.ics'"));
  EXPECT_EQ(Queried(store, "owner1", within(ranged("VEVENT", "20310110T000000Z", "20310111T000000Z"))),
            Names{"single"});
}

}  // namespace
}  // namespace orrery
