// Request targets and percent escapes: the one place that reads "%XX" and
// splits a target into path and query, so the front, the protocol layer and
// the media-type reader cannot drift apart on what a valid escape is.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orrery {

// The value of a hex digit of either case; -1 for anything else.
int HexValue(char c);

// Decodes %XX escapes; nullopt on a malformed escape. "+" stays "+".
std::optional<std::string> PercentDecode(std::string_view s);

// Appends "%" and the byte as two upper-case hex digits.
void AppendPercentEscape(std::string& out, unsigned char c);

// Percent-encodes every byte except ASCII letters, digits and - . _ ~ $ & + , / : ; = @
// as "%" and two upper-case hex digits.
std::string EscapePath(std::string_view path);

struct TargetParts {
  std::string_view rawPath;
  std::string_view rawQuery;  // without "?"
  bool hasQuery = false;
};

// The raw path and query of a request target in origin form ("/p?q") or
// absolute form ("scheme://authority/p?q"); an authority-form target
// (allowAuthority, for CONNECT) has neither. nullopt for any other form.
std::optional<TargetParts> SplitRequestTarget(std::string_view target, bool allowAuthority);

}  // namespace orrery
