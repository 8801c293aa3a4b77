/*
 * Upper-cases names, looks up the default value type of a property, and sets text properties in
 * escaped form. SetTextProperty ties these together: it upper-cases the name, escapes the text,
 * then uses the type table to decide whether a VALUE parameter is needed. The table is constant
 * and the functions keep no state between calls.
 */
#include "ics/text.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/utf8.h"
#include "ics/ics.h"

namespace orrery {
namespace {

// RFC 5545 sections 3.7 and 3.8, and RFC 7986; sorted by name.
constexpr std::array<std::pair<std::string_view, std::string_view>, 52> kDefaultTypes = {{
    {"ACTION", "TEXT"},
    {"ATTACH", "URI"},
    {"ATTENDEE", "CAL-ADDRESS"},
    {"CALSCALE", "TEXT"},
    {"CATEGORIES", "TEXT"},
    {"CLASS", "TEXT"},
    {"COLOR", "TEXT"},
    {"COMMENT", "TEXT"},
    {"COMPLETED", "DATE-TIME"},
    {"CONFERENCE", "URI"},
    {"CONTACT", "TEXT"},
    {"CREATED", "DATE-TIME"},
    {"DESCRIPTION", "TEXT"},
    {"DTEND", "DATE-TIME"},
    {"DTSTAMP", "DATE-TIME"},
    {"DTSTART", "DATE-TIME"},
    {"DUE", "DATE-TIME"},
    {"DURATION", "DURATION"},
    {"EXDATE", "DATE-TIME"},
    {"FREEBUSY", "PERIOD"},
    {"GEO", "FLOAT"},
    {"IMAGE", "URI"},
    {"LAST-MODIFIED", "DATE-TIME"},
    {"LOCATION", "TEXT"},
    {"METHOD", "TEXT"},
    {"NAME", "TEXT"},
    {"ORGANIZER", "CAL-ADDRESS"},
    {"PERCENT-COMPLETE", "INTEGER"},
    {"PRIORITY", "INTEGER"},
    {"PRODID", "TEXT"},
    {"RDATE", "DATE-TIME"},
    {"RECURRENCE-ID", "DATE-TIME"},
    {"REFRESH-INTERVAL", "DURATION"},
    {"RELATED-TO", "TEXT"},
    {"REPEAT", "INTEGER"},
    {"REQUEST-STATUS", "TEXT"},
    {"RESOURCES", "TEXT"},
    {"RRULE", "RECUR"},
    {"SEQUENCE", "INTEGER"},
    {"SOURCE", "URI"},
    {"STATUS", "TEXT"},
    {"SUMMARY", "TEXT"},
    {"TRANSP", "TEXT"},
    {"TRIGGER", "DURATION"},
    {"TZID", "TEXT"},
    {"TZNAME", "TEXT"},
    {"TZOFFSETFROM", "UTC-OFFSET"},
    {"TZOFFSETTO", "UTC-OFFSET"},
    {"TZURL", "URI"},
    {"UID", "TEXT"},
    {"URL", "URI"},
    {"VERSION", "TEXT"},
}};

// The lookup below is a binary search, so an entry added out of order would be missed; this stops
// the build instead.
static_assert(std::is_sorted(kDefaultTypes.begin(), kDefaultTypes.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; }));

}  // namespace

void AssignUpper(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    // Stops at the first byte that might change. A name already in ASCII capitals, such as
    // DTSTART, is thus copied in one go and the second loop does nothing.
    if ((b >= 'a' && b <= 'z') || b >= 0x80) break;
    ++i;
  }
  out.assign(s.data(), i);
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b >= 'a' && b <= 'z' ? b - ('a' - 'A') : b));
      ++i;
      continue;
    }
    // A length of 0 means no character could be decoded here. One byte is then copied as it is, so
    // the loop still moves forward.
    auto [c, len] = DecodeUtf8(s.substr(i));
    if (len == 0) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    AppendUtf8(out, UpperRune(c));
    i += len;
  }
}

// Expects the name in upper case and answers an empty view for one not in the table. The views
// returned point at string literals, so they never expire.
std::string_view DefaultValueType(std::string_view propertyName) {
  auto it = std::lower_bound(kDefaultTypes.begin(), kDefaultTypes.end(), propertyName,
                             [](const auto& e, std::string_view n) { return e.first < n; });
  // lower_bound gives the first entry not less than the name, which need not be equal: DTEMP lands
  // on DTEND.
  if (it == kDefaultTypes.end() || it->first != propertyName) return {};
  return it->second;
}

// Takes plain, unescaped text and leaves exactly one property of that name. Text that is already
// escaped would be escaped twice: each backslash in it becomes two.
void SetTextProperty(IcsProps& props, std::string_view name, std::string_view text) {
  IcsProperty prop;
  AssignUpper(prop.name, name);
  prop.value.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    switch (c) {
      case '\\': prop.value += "\\\\"; ++i; continue;
      case ';': prop.value += "\\;"; ++i; continue;
      case ',': prop.value += "\\,"; ++i; continue;
      case '\n': prop.value += "\\n"; ++i; continue;
      default: break;
    }
    if (static_cast<unsigned char>(c) < 0x80) {
      prop.value.push_back(c);
      ++i;
      continue;
    }
    auto [rune, len] = DecodeUtf8(text.substr(i));
    if (len == 0) {
      // Unlike AssignUpper, this replaces an undecodable byte with U+FFFD, one for each such byte,
      // so the stored value does not carry it on.
      AppendUtf8(prop.value, 0xfffd);
      ++i;
      continue;
    }
    prop.value.append(text.substr(i, len));
    i += len;
  }
  // Names outside the table have an empty default, so they get VALUE=TEXT too; SUMMARY, whose
  // default is TEXT, does not.
  if (DefaultValueType(prop.name) != "TEXT") prop.params["VALUE"].push_back("TEXT");
  std::string key = prop.name;
  std::vector<IcsProperty>& list = props[key];
  list.clear();
  list.push_back(std::move(prop));
}

}  // namespace orrery
