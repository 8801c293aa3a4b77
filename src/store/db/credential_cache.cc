/*
 * Answers repeated password checks from a keyed digest instead of running the slow matcher again.
 * Check digests the stored hash and password together, asks remembered for a live entry, and
 * otherwise calls the matcher and hands a success to remember. The constructor prepares the keyed
 * hash states; if any step of that fails it sets ttl_ to zero, which sends every Check straight to
 * the matcher. The list and the map change together under mu_, while the hash states are only
 * copied after construction and need no lock.
 */
#include "store/db/credential_cache.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdint>
#include <memory>
#include <optional>

namespace orrery {
namespace {

// Length in front of each part, so that no split of hash and password can
// give the digest of another.
void appendPart(std::string& out, std::string_view part) {
  const uint64_t n = part.size();
  // Eight bytes, lowest first: a size of 300 is written as 0x2c, 0x01 and six zeros. Thus "ab"
  // with "c" and "a" with "bc" give different messages.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  out.append(part);
}

}  // namespace

CredentialCache::CredentialCache(std::chrono::seconds ttl, size_t capacity,
                                 std::function<Clock::time_point()> now)
    : ttl_(ttl), capacity_(capacity), now_(std::move(now)) {
  // Returning here leaves both contexts null. Check never reaches mac with a zero ttl, and
  // EVP_MD_CTX_free accepts null.
  if (ttl_.count() <= 0) return;
  // Without a random key the digests would be guessable: compare every time.
  bool ready = RAND_bytes(key_.data(), static_cast<int>(key_.size())) == 1;
  // HMAC (RFC 2104) with the pads hashed once; OpenSSL's one-shot HMAC
  // looks the algorithm up on every call, a lock taken per request.
  constexpr size_t kBlock = 64;
  unsigned char ipad[kBlock], opad[kBlock];
  for (size_t i = 0; i < kBlock; ++i) {
    // The 32-byte key is extended with zeros to the 64-byte block, so the last 32 bytes of the
    // pads are plain 0x36 and 0x5c.
    const unsigned char k = i < key_.size() ? key_[i] : 0;
    ipad[i] = k ^ 0x36;
    opad[i] = k ^ 0x5c;
  }
  inner_ = EVP_MD_CTX_new();
  outer_ = EVP_MD_CTX_new();
  // The chain stops at the first failure, so a context that could not be allocated is never
  // initialised.
  ready = ready && inner_ != nullptr && outer_ != nullptr &&
          EVP_DigestInit_ex(inner_, EVP_sha256(), nullptr) == 1 &&
          EVP_DigestUpdate(inner_, ipad, kBlock) == 1 &&
          EVP_DigestInit_ex(outer_, EVP_sha256(), nullptr) == 1 &&
          EVP_DigestUpdate(outer_, opad, kBlock) == 1;
  // XOR with the constant would turn either pad back into the key, so neither may stay on the
  // stack.
  OPENSSL_cleanse(ipad, kBlock);
  OPENSSL_cleanse(opad, kBlock);
  if (ready) {
    // The shortcut must agree with the library's HMAC, or nothing is kept.
    const std::string probe = "probe";
    Digest want{};
    unsigned int len = 0;
    ready = HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
                 reinterpret_cast<const unsigned char*>(probe.data()), probe.size(), want.data(),
                 &len) != nullptr &&
            len == want.size();
    std::optional<Digest> got = ready ? mac(probe) : std::nullopt;
    ready = got && CRYPTO_memcmp(got->data(), want.data(), want.size()) == 0;
  }
  // A zero ttl_ is the only record of the failure; Check tests nothing else about the key or the
  // contexts.
  if (!ready) ttl_ = std::chrono::seconds(0);
}

CredentialCache::~CredentialCache() {
  EVP_MD_CTX_free(inner_);
  EVP_MD_CTX_free(outer_);
  OPENSSL_cleanse(key_.data(), key_.size());
}

// Hashes the message from a copy of the inner state, then that result from a copy of the outer
// one. Working on a context of its own leaves inner_ and outer_ unadvanced, so threads can run
// this at the same time. A failure at any step gives nullopt, never a partial digest.
std::optional<CredentialCache::Digest> CredentialCache::mac(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  Digest inner{}, d{};
  unsigned int len = 0;
  if (!ctx || EVP_MD_CTX_copy_ex(ctx.get(), inner_) != 1 ||
      EVP_DigestUpdate(ctx.get(), message.data(), message.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), inner.data(), &len) != 1 || len != inner.size() ||
      EVP_MD_CTX_copy_ex(ctx.get(), outer_) != 1 ||
      EVP_DigestUpdate(ctx.get(), inner.data(), inner.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), d.data(), &len) != 1 || len != d.size()) {
    return std::nullopt;
  }
  return d;
}

std::optional<CredentialCache::Digest> CredentialCache::digest(std::string_view storedHash,
                                                               std::string_view password) const {
  std::string message;
  // Two 8-byte lengths plus both parts is the exact final size, for example 86 for a 60-byte hash
  // and a 10-byte password. The string therefore never reallocates, which would leave a copy of
  // the password in freed memory that the cleanse below cannot reach.
  message.reserve(16 + storedHash.size() + password.size());
  appendPart(message, storedHash);
  appendPart(message, password);
  std::optional<Digest> d = mac(message);
  OPENSSL_cleanse(message.data(), message.size());
  return d;
}

bool CredentialCache::remembered(std::string_view user, const Digest& d) {
  std::lock_guard lock(mu_);
  auto it = byUser_.find(user);
  if (it == byUser_.end()) return false;
  auto entry = it->second;
  if (now_() >= entry->expires) {
    // The map key is a view into the entry's own user string, so the map element must go before
    // the list node.
    byUser_.erase(it);
    lru_.erase(entry);
    return false;
  }
  // A mismatch leaves the entry in place, so a mistyped password does not cost the user the
  // remembered one.
  if (CRYPTO_memcmp(entry->digest.data(), d.data(), d.size()) != 0) return false;
  lru_.splice(lru_.begin(), lru_, entry);
  return true;
}

void CredentialCache::remember(std::string_view user, const Digest& d, Clock::time_point expires) {
  std::lock_guard lock(mu_);
  // A user has at most one entry: a new confirmation overwrites the old digest and expiry, and the
  // map key stays valid because the node is only moved.
  if (auto it = byUser_.find(user); it != byUser_.end()) {
    it->second->digest = d;
    it->second->expires = expires;
    lru_.splice(lru_.begin(), lru_, it->second);
    return;
  }
  lru_.push_front(Entry{std::string(user), d, expires});
  // The key must view the string inside the list node, not the user argument, which may not
  // outlive the call. List nodes keep their address when spliced.
  byUser_.emplace(lru_.front().user, lru_.begin());
  while (lru_.size() > capacity_) {
    byUser_.erase(lru_.back().user);
    lru_.pop_back();
  }
}

bool CredentialCache::Check(std::string_view user, std::string_view storedHash,
                            std::string_view password, const Matcher& matches) {
  if (ttl_.count() <= 0 || capacity_ == 0) return matches(storedHash, password);
  const std::optional<Digest> d = digest(storedHash, password);
  // Without a digest the matcher still decides, but its result is not kept.
  if (!d) return matches(storedHash, password);
  if (remembered(user, *d)) return true;
  // The entry's life starts before the comparison: never longer than ttl
  // past the moment the hash was read.
  const Clock::time_point expires = now_() + ttl_;
  // The lock is free during the comparison, so two threads may both compare for one user; the
  // later success simply overwrites the earlier.
  if (!matches(storedHash, password)) return false;
  remember(user, *d, expires);
  return true;
}

// Counts expired entries too, as they leave only when looked up or pushed out by capacity.
size_t CredentialCache::Size() const {
  std::lock_guard lock(mu_);
  return lru_.size();
}

}  // namespace orrery
