// Minimal UTF-8 helpers shared by the text writers.
#pragma once

#include <locale.h>

#include <string>
#include <string_view>
#include <utility>

namespace orrery {

// Decodes the first character of s. Returns {code point, byte length}; the
// length is 0 when s starts with an invalid or truncated sequence (or is empty).
inline std::pair<char32_t, size_t> DecodeUtf8(std::string_view s) {
  if (s.empty()) return {0, 0};
  unsigned char b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t len;
  char32_t c;
  char32_t min;
  if (b0 >= 0xc2 && b0 <= 0xdf) { len = 2; c = b0 & 0x1f; min = 0x80; }
  else if (b0 >= 0xe0 && b0 <= 0xef) { len = 3; c = b0 & 0x0f; min = 0x800; }
  else if (b0 >= 0xf0 && b0 <= 0xf4) { len = 4; c = b0 & 0x07; min = 0x10000; }
  else return {0, 0};
  if (s.size() < len) return {0, 0};
  for (size_t i = 1; i < len; ++i) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if ((b & 0xc0) != 0x80) return {0, 0};
    c = (c << 6) | (b & 0x3f);
  }
  if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return {0, 0};
  return {c, len};
}

// A C.UTF-8 character-type locale for the wide-character functions (the
// plain "C" locale where the system has none), made once.
locale_t Utf8Locale();

// Unicode simple upper-case mapping of one code point.
char32_t UpperRune(char32_t c);

inline void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
}

}  // namespace orrery
