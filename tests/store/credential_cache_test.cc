// The verified-credentials cache with a counting stand-in for bcrypt and a
// hand-moved clock.
#include "store/db/credential_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace orrery {
namespace {

using namespace std::chrono_literals;

struct Harness {
  CredentialCache::Clock::time_point now{};
  int comparisons = 0;
  // Stands in for bcrypt: a "hash" matches the password it names.
  CredentialCache::Matcher matcher = [this](std::string_view hash, std::string_view pw) {
    ++comparisons;
    return hash == "h:" + std::string(pw);
  };
  CredentialCache cache;

  explicit Harness(std::chrono::seconds ttl, size_t capacity = 100)
      : cache(ttl, capacity, [this] { return now; }) {}

  // The result, and whether the comparison ran for it.
  std::pair<bool, bool> check(const std::string& user, const std::string& hash,
                              const std::string& pw) {
    const int before = comparisons;
    const bool ok = cache.Check(user, hash, pw, matcher);
    return {ok, comparisons != before};
  }
};

constexpr std::pair<bool, bool> kCompared{true, true}, kRemembered{true, false},
    kRefused{false, true};

TEST(CredentialCache, RemembersOnlySuccessesAndEveryFailureCompares) {
  Harness h(300s);
  EXPECT_EQ(h.check("alice", "h:right", "right"), kCompared);
  EXPECT_EQ(h.check("alice", "h:right", "right"), kRemembered);
  // A wrong password never rides on the remembered success, however often.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(h.check("alice", "h:right", "wrong"), kRefused);
  EXPECT_EQ(h.check("alice", "h:right", "right"), kRemembered);
  // Another user with the same password and hash has no entry of their own.
  EXPECT_EQ(h.check("bob", "h:right", "right"), kCompared);
  // A failure is not remembered either.
  EXPECT_EQ(h.check("carol", "h:x", "y"), kRefused);
  EXPECT_EQ(h.check("carol", "h:x", "y"), kRefused);
  EXPECT_EQ(h.cache.Size(), 2u);
}

TEST(CredentialCache, ChangedHashTakesEffectAtOnce) {
  Harness h(300s);
  EXPECT_EQ(h.check("alice", "h:old", "old"), kCompared);
  // The stored hash changed: the old password must be compared, and fails.
  EXPECT_EQ(h.check("alice", "h:new", "old"), kRefused);
  EXPECT_EQ(h.check("alice", "h:new", "new"), kCompared);
  EXPECT_EQ(h.check("alice", "h:new", "new"), kRemembered);
  // Back to the old hash: the entry now belongs to the new one.
  EXPECT_EQ(h.check("alice", "h:old", "old"), kCompared);
}

TEST(CredentialCache, EntriesExpireFromTheComparison) {
  Harness h(60s);
  EXPECT_EQ(h.check("alice", "h:pw", "pw"), kCompared);
  h.now += 59s;
  // A hit does not extend the life of the entry.
  EXPECT_EQ(h.check("alice", "h:pw", "pw"), kRemembered);
  h.now += 1s;
  EXPECT_EQ(h.check("alice", "h:pw", "pw"), kCompared);
  h.now += 30s;
  EXPECT_EQ(h.check("alice", "h:pw", "pw"), kRemembered);
}

TEST(CredentialCache, ZeroTurnsItOff) {
  for (auto ttl : {0s, -5s}) {
    Harness h(ttl);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(h.check("alice", "h:pw", "pw"), kCompared);
    EXPECT_EQ(h.check("alice", "h:pw", "no"), kRefused);
    EXPECT_EQ(h.cache.Size(), 0u);
  }
}

TEST(CredentialCache, LeastRecentlyUsedGoesBeyondCapacity) {
  Harness h(300s, 2);
  EXPECT_EQ(h.check("a", "h:1", "1"), kCompared);
  EXPECT_EQ(h.check("b", "h:2", "2"), kCompared);
  EXPECT_EQ(h.check("a", "h:1", "1"), kRemembered);  // b is now the oldest
  EXPECT_EQ(h.check("c", "h:3", "3"), kCompared);
  EXPECT_EQ(h.cache.Size(), 2u);
  EXPECT_EQ(h.check("a", "h:1", "1"), kRemembered);
  EXPECT_EQ(h.check("c", "h:3", "3"), kRemembered);
  EXPECT_EQ(h.check("b", "h:2", "2"), kCompared);
}

TEST(CredentialCache, HashAndPasswordCannotTradeBytes) {
  // The same concatenation split differently is a different credential.
  CredentialCache cache(300s);
  auto always = [](std::string_view, std::string_view) { return true; };
  int compared = 0;
  auto counting = [&](std::string_view, std::string_view) { return ++compared, true; };
  ASSERT_TRUE(cache.Check("u", "h:ab", "c", always));
  EXPECT_TRUE(cache.Check("u", "h:a", "bc", counting));
  EXPECT_EQ(compared, 1);
}

TEST(CredentialCache, ConcurrentChecksAgree) {
  CredentialCache cache(300s, 8);
  std::atomic<int> wrongAccepted{0}, rightRefused{0};
  auto matcher = [](std::string_view hash, std::string_view pw) {
    return hash == "h:" + std::string(pw);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string user = "u" + std::to_string((i + t) % 12);
        if (cache.Check(user, "h:" + user, (i % 3 == 0) ? "bad" : user, matcher) != (i % 3 != 0)) {
          ++((i % 3 == 0) ? wrongAccepted : rightRefused);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrongAccepted.load(), 0);
  EXPECT_EQ(rightRefused.load(), 0);
  EXPECT_LE(cache.Size(), 8u);
}

}  // namespace
}  // namespace orrery
