/*
 * Reads and writes percent escapes and splits request targets. The splitter decodes nothing and
 * returns views into the target, so the target's text must outlive the parts; decoding is a
 * separate step on a copy.
 */
#include "base/url.h"

#include <algorithm>
#include <cctype>

namespace orrery {
namespace {

const char kUpperHex[] = "0123456789ABCDEF";

}  // namespace

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must exist: "%41" has size 3 and passes at i = 0, while "%4" is refused.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = HexValue(s[i + 1]);
    const int lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    // Together with the loop's own step this passes the whole escape, so decoded output is not
    // read again: "%2541" gives "%41".
    i += 2;
  }
  return out;
}

void AppendPercentEscape(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kUpperHex[c >> 4]);
  out.push_back(kUpperHex[c & 0xf]);
}

std::string EscapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    // "%" is not in the set, so the path must come in decoded; "%20" would turn into "%2520". "?"
    // is encoded too and cannot start a query.
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~' || c == '$' || c == '&' ||
                      c == '+' || c == ',' || c == '/' || c == ':' || c == ';' || c == '=' || c == '@';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      AppendPercentEscape(out, c);
    }
  }
  return out;
}

std::optional<TargetParts> SplitRequestTarget(std::string_view target, bool allowAuthority) {
  std::string_view rest = target;
  // An empty target skips this block and yields an empty path without a query.
  if (!rest.empty() && rest.front() != '/') {
    const size_t colon = rest.find(':');
    const bool schemeOk =
        colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(rest[0])) &&
        std::all_of(rest.begin(), rest.begin() + colon, [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        });
    // "host:443" passes the scheme test, so the "//" is what tells an absolute target from an
    // authority.
    if (schemeOk && rest.substr(colon + 1, 2) == "//") {
      rest.remove_prefix(colon + 3);
      const size_t end = rest.find_first_of("/?");
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    } else if (allowAuthority) {
      return TargetParts{};
    } else {
      return std::nullopt;
    }
  }
  TargetParts parts;
  const size_t q = rest.find('?');
  // This flag is what tells "/p?" from "/p", since rawQuery is empty for both.
  parts.hasQuery = q != std::string_view::npos;
  parts.rawPath = rest.substr(0, q);
  if (parts.hasQuery) parts.rawQuery = rest.substr(q + 1);
  return parts;
}

}  // namespace orrery
