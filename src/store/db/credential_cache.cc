#include "store/db/credential_cache.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdint>

namespace orrery {
namespace {

// Length in front of each part, so that no split of hash and password can
// give the digest of another.
void appendPart(std::string& out, std::string_view part) {
  const uint64_t n = part.size();
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  out.append(part);
}

}  // namespace

CredentialCache::CredentialCache(std::chrono::seconds ttl, size_t capacity,
                                 std::function<Clock::time_point()> now)
    : ttl_(ttl), capacity_(capacity), now_(std::move(now)) {
  // Without a random key the digests would be guessable: compare every time.
  if (RAND_bytes(key_.data(), static_cast<int>(key_.size())) != 1) {
    ttl_ = std::chrono::seconds(0);
  }
}

CredentialCache::Digest CredentialCache::digest(std::string_view storedHash,
                                                std::string_view password) const {
  std::string message;
  message.reserve(16 + storedHash.size() + password.size());
  appendPart(message, storedHash);
  appendPart(message, password);
  Digest d{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), d.data(), &len);
  OPENSSL_cleanse(message.data(), message.size());
  return d;
}

bool CredentialCache::remembered(std::string_view user, const Digest& d) {
  std::lock_guard lock(mu_);
  auto it = byUser_.find(user);
  if (it == byUser_.end()) return false;
  auto entry = it->second;
  if (now_() >= entry->expires) {
    byUser_.erase(it);
    lru_.erase(entry);
    return false;
  }
  if (CRYPTO_memcmp(entry->digest.data(), d.data(), d.size()) != 0) return false;
  lru_.splice(lru_.begin(), lru_, entry);
  return true;
}

void CredentialCache::remember(std::string_view user, const Digest& d, Clock::time_point expires) {
  std::lock_guard lock(mu_);
  if (auto it = byUser_.find(user); it != byUser_.end()) {
    it->second->digest = d;
    it->second->expires = expires;
    lru_.splice(lru_.begin(), lru_, it->second);
    return;
  }
  lru_.push_front(Entry{std::string(user), d, expires});
  byUser_.emplace(lru_.front().user, lru_.begin());
  while (lru_.size() > capacity_) {
    byUser_.erase(lru_.back().user);
    lru_.pop_back();
  }
}

bool CredentialCache::Check(std::string_view user, std::string_view storedHash,
                            std::string_view password, const Matcher& matches) {
  if (ttl_.count() <= 0 || capacity_ == 0) return matches(storedHash, password);
  const Digest d = digest(storedHash, password);
  if (remembered(user, d)) return true;
  // The entry's life starts before the comparison: never longer than ttl
  // past the moment the hash was read.
  const Clock::time_point expires = now_() + ttl_;
  if (!matches(storedHash, password)) return false;
  remember(user, d, expires);
  return true;
}

size_t CredentialCache::Size() const {
  std::lock_guard lock(mu_);
  return lru_.size();
}

}  // namespace orrery
