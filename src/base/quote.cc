/*
 * Writes text in quotes with unprintable parts escaped. Both entry points use the same escaping
 * step, which tries the quote mark and backslash first, then printable characters, then the short
 * escapes, and last the hex forms. Bytes that do not decode as UTF-8 never reach that step and are
 * written as hex directly.
 */
#include "base/quote.h"

#include <wctype.h>

#include "base/utf8.h"

namespace orrery {
namespace {

const char kHex[] = "0123456789abcdef";

// Printable as a quoted string shows it: graphic characters and the ASCII
// blank, but no other space separators.
bool isPrintable(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7f;
  switch (c) {
    // Decided here so that the answer for these does not depend on the locale's tables.
    case 0x00a0: case 0x1680: case 0x2028: case 0x2029: case 0x202f:
    case 0x205f: case 0x3000: case 0xfeff:
      return false;
    default:
      break;
  }
  if (c >= 0x2000 && c <= 0x200a) return false;
  return iswprint_l(static_cast<wint_t>(c), Utf8Locale()) != 0;
}

// Writes the highest digit first and drops bits beyond the given digits, so the caller must pick a
// width that holds c.
void appendHex(std::string& out, char32_t c, int digits) {
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(c >> (4 * i)) & 0xf]);
}

void appendEscaped(std::string& out, char32_t c, char quote) {
  // This must precede the printable test, which would let both characters through bare.
  if (c == static_cast<char32_t>(quote) || c == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(c));
    return;
  }
  if (isPrintable(c)) {
    AppendUtf8(out, c);
    return;
  }
  switch (c) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (c < 0x20 || c == 0x7f) {
    out += "\\x";
    appendHex(out, c, 2);
  } else if (c <= 0xffff) {
    out += "\\u";
    appendHex(out, c, 4);
  } else {
    out += "\\U";
    appendHex(out, c, 8);
  }
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    auto [c, len] = DecodeUtf8(text.substr(i));
    if (len == 0) {  // invalid byte
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[i]), 2);
      ++i;
      continue;
    }
    appendEscaped(out, c, '"');
    i += len;
  }
  out.push_back('"');
  return out;
}

std::string QuoteRune(char32_t c) {
  std::string out = "'";
  // AppendUtf8 does not check its input, so values that are no valid code point are replaced by
  // U+FFFD first.
  if (c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) c = 0xfffd;
  appendEscaped(out, c, '\'');
  out.push_back('\'');
  return out;
}

}  // namespace orrery
