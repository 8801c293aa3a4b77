// The transfer methods over the real store.
#include <gtest/gtest.h>

#include "support/dav_request.h"
#include "store/db/db_backend.h"
#include "support/pg_test.h"

namespace orrery {
namespace {

using testing::Header;
using testing::Serve;

const std::string kObject = "/owner1/calendars/work/a.ics";

std::string event(std::string_view extra) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//t//EN\r\nBEGIN:VEVENT\r\nUID:u1\r\n" +
         std::string(extra) + "SUMMARY:Planning\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

const std::vector<std::pair<std::string, std::string>> kIcs = {{"Content-Type", "text/calendar"}};

class TransferPgTest : public PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (!Ready()) return;

    Config cfg;
    cfg.Database.URL = db_->url();
    cfg.Users = {{"owner1", "pw1", ""}, {"reader", "pw2", ""}};
    cfg.Calendars = {{"work", "owner1", {{"reader", "read"}}}};
    cfg.setDefaults();
    auto backend = NewDBBackend(RequestContext{}, cfg);
    ASSERT_TRUE(backend) << backend.error().Message();
    store_ = std::move(backend).value();
  }

  int storedObjects() {
    auto rows = db_->Query("SELECT count(*) FROM calendar_objects");
    EXPECT_TRUE(rows) << rows.error().Message();
    return rows ? std::stoi((*rows)[0][0]) : -1;
  }

  std::unique_ptr<DBBackend> store_;
};

TEST_F(TransferPgTest, EventWithoutDtstampIsRefusedAndNothingStored) {
  HttpResponse put = Serve(*store_, {"PUT", kObject, kIcs, event("")});
  EXPECT_EQ(put.result_int(), 500);
  EXPECT_EQ(put.body(), "ical: failed to encode \"VEVENT\": want exactly one \"DTSTAMP\" property, got 0\n");
  EXPECT_EQ(Header(put, "ETag"), "<absent>");
  EXPECT_EQ(storedObjects(), 0);
  EXPECT_EQ(Serve(*store_, {"GET", kObject}).result_int(), 404);
}

TEST_F(TransferPgTest, TagOfPutGetAndHeadAgree) {
  HttpResponse put = Serve(*store_, {"PUT", kObject, kIcs, event("DTSTAMP:20240101T000000Z\r\n")});
  ASSERT_EQ(put.result_int(), 201) << put.body();
  const std::string tag = Header(put, "ETag");
  ASSERT_NE(tag, "<absent>");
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
  EXPECT_EQ(storedObjects(), 0);
}

TEST_F(TransferPgTest, ReadOnlyGranteeIsRefused) {
  const std::string body = event("DTSTAMP:20240101T000000Z\r\n");
  HttpResponse put = Serve(*store_, {"PUT", kObject, kIcs, body}, "/reader/");
  EXPECT_EQ(put.result_int(), 403);
  EXPECT_EQ(put.body(), "403 Forbidden: read-only access\n");
  EXPECT_EQ(storedObjects(), 0);

  ASSERT_EQ(Serve(*store_, {"PUT", kObject, kIcs, body}).result_int(), 201);
  HttpResponse del = Serve(*store_, {"DELETE", kObject}, "/reader/");
  EXPECT_EQ(del.result_int(), 403);
  EXPECT_EQ(del.body(), "403 Forbidden: read-only access\n");
  EXPECT_EQ(storedObjects(), 1);
}

}  // namespace
}  // namespace orrery
