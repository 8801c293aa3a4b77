// Content-Type header values: a media type and its parameters.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orrery {

struct MediaType {
  std::string type;                           // lower case, e.g. "text/calendar"
  std::map<std::string, std::string> params;  // lower-case names, decoded values
};

// Reads "type/subtype; name=value; ...". The text before the first ";" is
// lower-cased and trimmed and must be a token, optionally "/" and a second
// token; values are tokens or quoted strings; a trailing lone ";" is allowed;
// RFC 2231 extended values are decoded. Errors are plain "mime: ..." texts:
// no media type, expected slash after first token, expected token after
// slash, unexpected content after media subtype, invalid media parameter,
// duplicate parameter name, invalid RFC 2231 parameter encoding.
Result<MediaType> ParseMediaType(std::string_view value);

// The media type with its parameters ignored: the lower-cased, trimmed text
// before the first ";".
std::string BareMediaType(std::string_view value);

// True for "application/xml" and "text/xml", parameters ignored.
bool IsXmlMediaType(std::string_view value);

}  // namespace orrery
