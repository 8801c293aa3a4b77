// The change log under concurrent writers: every write that has returned is
// seen by the next sync, whatever order the writes committed in.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "store_fixture.h"

namespace orrery {
namespace {

class ChangesTest : public StoreTest {};

TEST_F(ChangesTest, NoCommittedWriteIsSkippedBySyncsRunningAlongside) {
  constexpr int kWriters = 6;
  constexpr int kWritesEach = 80;
  // Completed writes in the order they returned: (path, true for a delete).
  // Each write is noted before it starts as well, since it may commit before
  // a sync reads and return only after.
  std::mutex mu;
  std::vector<std::pair<std::string, bool>> done;
  std::map<std::string, int> begun;  // writes begun per path
  std::atomic<int> running{kWriters};
  std::atomic<bool> failed{false};

  // The calendar starts empty, so the first token needs no listing.
  auto initial = store_->CalendarChangesSince(As("owner1"), kWork, "", 0);
  ASSERT_TRUE(initial) << initial.error().Message();
  std::string token = initial->token;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      std::string previous;
      for (int i = 0; i < kWritesEach && !failed; ++i) {
        const std::string path = std::string(kWork) + "w" + std::to_string(w) + "-" + std::to_string(i) + ".ics";
        {
          std::lock_guard lock(mu);
          ++begun[path];
        }
        if (!store_->PutCalendarObject(As("owner1"), path, Parse(CalText({""})), {})) failed = true;
        {
          std::lock_guard lock(mu);
          done.emplace_back(path, false);
        }
        if (i % 3 == 2) {
          {
            std::lock_guard lock(mu);
            ++begun[previous];
          }
          if (!store_->DeleteCalendarObject(As("owner1"), previous, {})) failed = true;
          std::lock_guard lock(mu);
          done.emplace_back(previous, true);
        }
        previous = path;
      }
      --running;
    });
  }

  std::set<std::string> known;  // the syncing client's picture
  std::string fault;            // the first miss; writers are stopped on it
  int syncs = 0;
  for (bool last = false; !last && fault.empty();) {
    last = running == 0;
    size_t seen;
    {
      std::lock_guard lock(mu);
      seen = done.size();
    }
    auto changes = store_->CalendarChangesSince(As("owner1"), kWork, token, 0);
    if (!changes || !changes->tokenValid) {
      fault = changes ? "token refused" : changes.error().Message();
      break;
    }
    for (const std::string& p : changes->changed) known.insert(p);
    for (const std::string& p : changes->removed) known.erase(p);
    token = changes->token;
    ++syncs;

    // What had returned before this sync began must show in its picture;
    // later writes may or may not.
    std::vector<std::pair<std::string, bool>> before;
    std::set<std::string> touchedLater;  // begun but not returned before the sync
    {
      std::lock_guard lock(mu);
      before.assign(done.begin(), done.begin() + static_cast<long>(seen));
      std::map<std::string, int> returned;
      for (const auto& [path, removed] : before) ++returned[path];
      for (const auto& [path, n] : begun) {
        if (n > returned[path]) touchedLater.insert(path);
      }
    }
    std::set<std::string> expected;
    for (const auto& [path, removed] : before) {
      if (removed) {
        expected.erase(path);
      } else {
        expected.insert(path);
      }
    }
    for (const std::string& p : expected) {
      if (!touchedLater.count(p) && !known.count(p)) fault = p + " missed by sync " + std::to_string(syncs);
    }
    for (const auto& [path, removed] : before) {
      if (removed && !touchedLater.count(path) && known.count(path)) {
        fault = "removal of " + path + " missed by sync " + std::to_string(syncs);
      }
    }
  }
  if (!fault.empty()) failed = true;
  for (std::thread& t : writers) t.join();
  ASSERT_EQ(fault, "");
  ASSERT_FALSE(failed);
  EXPECT_GT(syncs, 2);

  // The picture built from increments is the calendar's contents.
  auto all = store_->ListCalendarObjects(As("owner1"), kWork, {});
  ASSERT_TRUE(all);
  std::set<std::string> stored;
  for (const ObjectRecord& o : *all) stored.insert(o.path);
  EXPECT_EQ(known, stored);
}

TEST_F(ChangesTest, StartAdoptsObjectsStoredBeforeTheLog) {
  ASSERT_TRUE(store_->PutCalendarObject(As("owner1"), std::string(kWork) + "a.ics",
                                        Parse(CalText({""})), {}));
  // As a database written before the log existed: objects, no log.
  ASSERT_TRUE(db_->Query("DELETE FROM calendar_changes"));
  ASSERT_TRUE(store_->initSchema({}));
  EXPECT_EQ(Rows("SELECT path, revision, deleted FROM calendar_changes"),
            (std::vector<std::vector<std::string>>{{std::string(kWork) + "a.ics", "0", "f"}}));
  auto before = store_->CalendarChangesSince(As("reader"), kWork, "", 0);
  ASSERT_TRUE(before);
  // Removing such an object is news to readers who may have it.
  ASSERT_TRUE(store_->DeleteCalendarObject(As("owner1"), std::string(kWork) + "a.ics", {}));
  auto after = store_->CalendarChangesSince(As("reader"), kWork, before->token, 0);
  ASSERT_TRUE(after);
  ASSERT_TRUE(after->tokenValid);
  EXPECT_EQ(after->removed, std::vector<std::string>{std::string(kWork) + "a.ics"});
}

}  // namespace
}  // namespace orrery
