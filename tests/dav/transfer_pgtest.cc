// The transfer methods over the real store.
#include <gtest/gtest.h>

#include <chrono>

#include "support/dav_request.h"
#include "store/db/db_backend.h"
#include "support/pg_test.h"

namespace orrery {
namespace {

using testing::Header;
using testing::Serve;

// The path lies inside the one calendar that SetUp configures, "work" of owner1, so owner1 may
// write here and reader may just read.
const std::string kObject = "/owner1/calendars/work/a.ics";

// The extra text is spliced in between the UID and SUMMARY lines. It must be empty or whole
// content lines that end in CR LF, or SUMMARY would run on from its last line. With an empty extra
// the event has no DTSTAMP.
std::string event(std::string_view extra) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//t//EN\r\nBEGIN:VEVENT\r\nUID:u1\r\n" +
         std::string(extra) + "SUMMARY:Planning\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

const std::vector<std::pair<std::string, std::string>> kIcs = {{"Content-Type", "text/calendar"}};

class TransferPgTest : public PgTest {
 protected:
  // Builds a store over the fixture's database with two users: owner1 owns the calendar and reader
  // holds a read grant on it. The tests pick the second one by passing "/reader/" to Serve.
  void SetUp() override {
    PgTest::SetUp();
    // Returning here leaves store_ null, and the test bodies dereference it without a check, so
    // they count on the base fixture having skipped or failed the test.
    if (!Ready()) return;

    Config cfg;
    cfg.Database.URL = db_->url();
    cfg.Users = {{"owner1", "pw1", ""}, {"reader", "pw2", ""}};
    cfg.Calendars = {{"work", "owner1", {{"reader", "read"}}}};
    cfg.setDefaults();
    auto backend = NewDBBackend(RequestContext{}, cfg, &testing::TestExecutor());
    // A fatal failure in SetUp keeps GoogleTest from running the test body, which would otherwise
    // use a null store_.
    ASSERT_TRUE(backend) << backend.error().Message();
    store_ = std::move(backend).value();
  }

  // Counts the rows of the whole table, past the HTTP layer. A failed query gives -1, which
  // matches no count a test expects. The check is an EXPECT because ASSERT cannot be used in a
  // function that returns a value.
  int storedObjects() {
    auto rows = db_->Query("SELECT count(*) FROM calendar_objects");
    EXPECT_TRUE(rows) << rows.error().Message();
    return rows ? std::stoi((*rows)[0][0]) : -1;
  }

  std::unique_ptr<DBBackend> store_;
};

TEST_F(TransferPgTest, MissingDtstampIsSuppliedWithTheReceiptTime) {
  using namespace std::chrono;
  // The clock is read on both sides of the request because a second may tick over meanwhile: sent
  // at 12:00:00.9 and stamped at 12:00:01.1, the stamp equals the later reading.
  const auto before = floor<seconds>(system_clock::now());
  HttpResponse put = Serve(*store_, {"PUT", kObject, kIcs, event("")});
  const auto after = floor<seconds>(system_clock::now());
  ASSERT_EQ(put.result_int(), 201) << put.body();

  HttpResponse get = Serve(*store_, {"GET", kObject});
  ASSERT_EQ(get.result_int(), 200) << get.body();
  EXPECT_EQ(Header(get, "ETag"), Header(put, "ETag"));
  const size_t at = get.body().find("DTSTAMP:");
  ASSERT_NE(at, std::string::npos) << get.body();
  // "DTSTAMP:" has 8 characters, and a UTC value such as 20240101T000000Z has 16.
  const std::string stamp = get.body().substr(at + 8, 16);
  EXPECT_TRUE(stamp == FormatUtcDateTime(before) || stamp == FormatUtcDateTime(after)) << stamp;
  // Searching on from just past the first hit shows that a single stamp was added.
  EXPECT_EQ(get.body().find("DTSTAMP:", at + 1), std::string::npos);

  // One that is there is kept as it came.
  ASSERT_EQ(Serve(*store_, {"PUT", kObject, kIcs, event("DTSTAMP:19990101T000000Z\r\n")}).result_int(), 201);
  EXPECT_NE(Serve(*store_, {"GET", kObject}).body().find("DTSTAMP:19990101T000000Z\r\n"),
            std::string::npos);
}

TEST_F(TransferPgTest, BodyTheWriterRefusesIsTheClientsErrorAndNothingStored) {
  const std::string stamp = "DTSTAMP:20240101T000000Z\r\n";
  const std::string head = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//t//EN\r\n";
  // The bodies can be read as iCalendar but break a rule of the writer. The event helper already
  // supplies UID:u1, so adding UID:u2 makes the count 2, as the second message says.
  const std::pair<std::string, std::string> cases[] = {
      {head + "BEGIN:VTODO\r\n" + stamp + "END:VTODO\r\nEND:VCALENDAR\r\n",
       "ical: failed to encode \"VTODO\": want exactly one \"UID\" property, got 0"},
      {event(stamp + "UID:u2\r\n"),
       "ical: failed to encode \"VEVENT\": want exactly one \"UID\" property, got 2"},
      {event(stamp + stamp),
       "ical: failed to encode \"VEVENT\": want exactly one \"DTSTAMP\" property, got 2"},
      {event(stamp + "DTEND:20240101T010000Z\r\nDURATION:PT1H\r\n"),
       "ical: failed to encode VEVENT: only one of DTEND and DURATION can be specified"},
      {head + "END:VCALENDAR\r\n", "ical: failed to encode VCALENDAR: calendar is empty"},
      {event(stamp + "DESCRIPTION:a\rb\r\n"),
       "ical: failed to encode property value: contains a CR or LF"},
  };
  for (const auto& [body, message] : cases) {
    HttpResponse put = Serve(*store_, {"PUT", kObject, kIcs, body});
    EXPECT_EQ(put.result_int(), 400) << message;
    EXPECT_EQ(put.body(), "400 Bad Request: " + message + "\n");
    EXPECT_EQ(Header(put, "ETag"), "<absent>");
  }
  // The count is taken after the loop, so one row left by one of the cases would show.
  EXPECT_EQ(storedObjects(), 0);
  EXPECT_EQ(Serve(*store_, {"GET", kObject}).result_int(), 404);
  // Access is judged before the text: a reader still hears that it may not write.
  EXPECT_EQ(Serve(*store_, {"PUT", kObject, kIcs, head + "END:VCALENDAR\r\n"}, "/reader/").body(),
            "403 Forbidden: read-only access\n");
}

TEST_F(TransferPgTest, TagOfPutGetAndHeadAgree) {
  HttpResponse put = Serve(*store_, {"PUT", kObject, kIcs, event("DTSTAMP:20240101T000000Z\r\n")});
  ASSERT_EQ(put.result_int(), 201) << put.body();
  const std::string tag = Header(put, "ETag");
  ASSERT_NE(tag, "<absent>");
  // A leading quote marks a strong tag; a weak one would begin with W/.
  EXPECT_EQ(tag.front(), '"');
  EXPECT_EQ(Header(put, "Location"), kObject);

  HttpResponse get = Serve(*store_, {"GET", kObject});
  ASSERT_EQ(get.result_int(), 200) << get.body();
  EXPECT_EQ(Header(get, "ETag"), tag);
  EXPECT_EQ(Header(get, "Content-Type"), "text/calendar");
  EXPECT_NE(get.body().find("SUMMARY:Planning\r\n"), std::string::npos);

  HttpResponse head = Serve(*store_, {"HEAD", kObject});
  EXPECT_EQ(head.result_int(), 200);
  EXPECT_EQ(Header(head, "ETag"), tag);
  EXPECT_EQ(Header(head, "Content-Type"), "text/calendar");
  EXPECT_EQ(head.body(), "");

  // The reader sees the same tag on the same text.
  EXPECT_EQ(Header(Serve(*store_, {"GET", kObject}, "/reader/"), "ETag"), tag);

  EXPECT_EQ(Serve(*store_, {"DELETE", kObject}).result_int(), 204);
  // The 204 alone would not prove that the row is gone.
  EXPECT_EQ(storedObjects(), 0);
}

TEST_F(TransferPgTest, ReadOnlyGranteeIsRefused) {
  const std::string body = event("DTSTAMP:20240101T000000Z\r\n");
  HttpResponse put = Serve(*store_, {"PUT", kObject, kIcs, body}, "/reader/");
  EXPECT_EQ(put.result_int(), 403);
  EXPECT_EQ(put.body(), "403 Forbidden: read-only access\n");
  EXPECT_EQ(storedObjects(), 0);

  // The owner stores the object first, so the reader's DELETE has a real target and the 403 cannot
  // be confused with a missing object.
  ASSERT_EQ(Serve(*store_, {"PUT", kObject, kIcs, body}).result_int(), 201);
  HttpResponse del = Serve(*store_, {"DELETE", kObject}, "/reader/");
  EXPECT_EQ(del.result_int(), 403);
  EXPECT_EQ(del.body(), "403 Forbidden: read-only access\n");
  EXPECT_EQ(storedObjects(), 1);
}

}  // namespace
}  // namespace orrery
