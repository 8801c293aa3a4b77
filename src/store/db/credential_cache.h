// Remembers, for a short time, that bcrypt confirmed a user's password
// against the stored hash, so that a client repeating the same credentials
// pays a database round trip instead of a deliberately slow comparison.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

struct evp_md_ctx_st;

namespace orrery {

// Thread-safe. Per user it keeps one HMAC-SHA-256 digest, under a random key
// made when the cache is built, over the stored hash and the password that
// matched it; never the password. Only successes are kept, so a wrong
// password always costs the full comparison. An entry lives for ttl from the
// comparison that made it; beyond capacity the least recently used goes.
class CredentialCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Matcher = std::function<bool(std::string_view storedHash, std::string_view password)>;

  static constexpr size_t kDefaultCapacity = 10000;

  // A ttl of zero (or less) turns the cache off: every check compares.
  explicit CredentialCache(std::chrono::seconds ttl, size_t capacity = kDefaultCapacity,
                           std::function<Clock::time_point()> now = Clock::now);
  ~CredentialCache();
  CredentialCache(const CredentialCache&) = delete;
  CredentialCache& operator=(const CredentialCache&) = delete;

  // Whether password matches storedHash: from a remembered confirmation over
  // exactly this hash and password, or else by matches(), whose success is
  // then remembered. matches() runs without the cache's lock held.
  bool Check(std::string_view user, std::string_view storedHash, std::string_view password,
             const Matcher& matches);

  size_t Size() const;

 private:
  using Digest = std::array<unsigned char, 32>;
  struct Entry {
    std::string user;
    Digest digest;
    Clock::time_point expires;
  };

  std::optional<Digest> mac(std::string_view message) const;
  std::optional<Digest> digest(std::string_view storedHash, std::string_view password) const;
  bool remembered(std::string_view user, const Digest& d);
  void remember(std::string_view user, const Digest& d, Clock::time_point expires);

  std::chrono::seconds ttl_;  // zero when no key could be made
  const size_t capacity_;
  const std::function<Clock::time_point()> now_;
  std::array<unsigned char, 32> key_{};
  // SHA-256 states after the inner and outer pads of the key: each digest
  // then starts from a copy instead of keying afresh.
  evp_md_ctx_st* inner_ = nullptr;
  evp_md_ctx_st* outer_ = nullptr;

  mutable std::mutex mu_;
  std::list<Entry> lru_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> byUser_;
};

}  // namespace orrery
