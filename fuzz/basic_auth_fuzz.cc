// The Basic credentials reader: never crashes, and whatever it reads comes
// back unchanged when written again as "Basic " + padded base64.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "front/gate.h"

namespace {

// Standard base64 with padding, written here so that the check does not depend on the reader's own
// code.
std::string encodeBase64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // The casts stop bytes from 0x80 up from being sign-extended into the other bits.
    const unsigned v = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8 |
                       static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = in.size() - i;
  if (rest > 0) {
    // One byte left gives two characters and two signs of padding, two bytes give three and one:
    // "a:" becomes "YTo=".
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  auto creds = orrery::ParseBasicAuthorization(value);
  // Refusing the input is a valid outcome.
  if (!creds) return 0;
  // The first colon ends the user name, so one inside it would move the border when joined again
  // below. The password may hold colons.
  if (creds->user.find(':') != std::string::npos) {
    std::fprintf(stderr, "user name holds a colon: %s\n", creds->user.c_str());
    std::abort();
  }
  auto again = orrery::ParseBasicAuthorization("Basic " + encodeBase64(creds->user + ":" + creds->password));
  if (!again || again->user != creds->user || again->password != creds->password) {
    std::fprintf(stderr, "credentials do not survive re-encoding\n");
    std::abort();
  }
  return 0;
}
