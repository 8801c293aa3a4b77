#include <openssl/rand.h>

#include "store/db/internal.h"

namespace orrery {
namespace {

bool isOws(char c) { return c == ' ' || c == '\t'; }

bool isEtagChar(unsigned char c) { return c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80; }

}  // namespace

TagCondition parseTagCondition(std::string_view header) {
  TagCondition cond;
  while (!header.empty() && isOws(header.front())) header.remove_prefix(1);
  while (!header.empty() && isOws(header.back())) header.remove_suffix(1);
  if (header.empty()) return cond;
  cond.present = true;
  if (header == "*") {
    cond.any = true;
    return cond;
  }
  // Tags up to the first malformed one; what follows it is ignored, so a
  // garbled list can only match less, never more.
  while (true) {
    while (!header.empty() && (isOws(header.front()) || header.front() == ',')) {
      header.remove_prefix(1);
    }
    if (header.empty()) break;
    bool weak = false;
    if (header.substr(0, 2) == "W/") {
      weak = true;
      header.remove_prefix(2);
    }
    if (header.empty() || header.front() != '"') break;
    size_t end = 1;
    while (end < header.size() && isEtagChar(static_cast<unsigned char>(header[end]))) ++end;
    if (end >= header.size() || header[end] != '"') break;
    std::string opaque(header.substr(1, end - 1));
    header.remove_prefix(end + 1);
    if (!header.empty() && !isOws(header.front()) && header.front() != ',') break;
    if (!weak) cond.strongTags.push_back(opaque);
    cond.allTags.push_back(std::move(opaque));
  }
  return cond;
}

Result<std::string> newEntityTag() {
  // Random rather than derived from the text: a digest of a predictable
  // text lets a reader confirm guesses at parts hidden from them.
  unsigned char bits[16];
  if (RAND_bytes(bits, sizeof bits) != 1) return Error::Plain("no random entity tag available");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string tag;
  tag.reserve(2 * sizeof bits);
  for (unsigned char b : bits) {
    tag += kHex[b >> 4];
    tag += kHex[b & 0xf];
  }
  return tag;
}

}  // namespace orrery
