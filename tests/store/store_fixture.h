// A fresh database with the store built over it and a small configuration:
// owner1 owns "work", shared with reader ("read"), writer ("read-write") and
// shouty ("Read-Write"); stranger has no grant.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/parallel.h"
#include "ics/ics.h"
#include "store/db/db_backend.h"
#include "store/db/internal.h"
#include "support/pg_test.h"

namespace orrery {

class StoreTest : public PgTest {
 protected:
  static constexpr const char* kWork = "/owner1/calendars/work/";

  void SetUp() override {
    PgTest::SetUp();
    if (!Ready()) return;
    config_ = BaseConfig(db_->url());
    auto store = NewDBBackend({}, config_, &Executor());
    ASSERT_TRUE(store) << store.error().Message();
    store_ = std::move(store).value();
  }

  // Batches are parsed on threads, as in the server.
  static WorkerPool& Executor() {
    static WorkerPool pool(4);
    return pool;
  }

  // Cheap hashes keep starts fast; the mirror stores "$2..." values as given.
  static std::string FastHash(const std::string& password) {
    auto h = bcryptHash(password, 4);
    return h ? *h : "";
  }

  static Config BaseConfig(const std::string& url) {
    Config c;
    c.Database.URL = url;
    c.Server.Redaction = "Busy";
    for (const char* name : {"owner1", "reader", "writer", "shouty", "stranger"}) {
      c.Users.push_back(User{name, FastHash(std::string("pw-") + name), ""});
    }
    c.Calendars.push_back(Calendar{
        "work", "owner1", {{"reader", "read"}, {"writer", "read-write"}, {"shouty", "Read-Write"}}});
    c.Calendars.push_back(Calendar{"home", "writer", {}});
    return c;
  }

  static RequestContext As(const std::string& user) { return RequestContext{"/" + user + "/"}; }

  static IcsComponent Parse(const std::string& text) {
    StringSource src(text);
    auto tree = ReadCalendarText(src);
    EXPECT_TRUE(tree) << tree.error().Message();
    return tree ? std::move(tree).value() : IcsComponent{};
  }

  // One calendar of VEVENTs given as their inner lines (without BEGIN/END).
  static std::string CalText(std::initializer_list<std::string> events) {
    std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n";
    int n = 0;
    for (const std::string& e : events) {
      text += "BEGIN:VEVENT\r\nUID:e" + std::to_string(n++) +
              "\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:20240102T100000Z\r\n" + e +
              "END:VEVENT\r\n";
    }
    return text + "END:VCALENDAR\r\n";
  }

  static int Code(const Error& e) {
    const StatusError* s = e.FindStatus();
    return s ? s->code : 500;
  }

  std::vector<std::vector<std::string>> Rows(const std::string& sql) {
    auto r = db_->Query(sql);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : std::vector<std::vector<std::string>>{};
  }

  Config config_;
  std::unique_ptr<DBBackend> store_;
};

}  // namespace orrery
