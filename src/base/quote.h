// The quoted form used in messages ("%q") and for entity tags on the wire:
// double quotes around the text; backslash before \ and "; \a \b \f \n \r \t \v;
// other bytes below 0x20, 0x7f and invalid UTF-8 bytes as \xHH (lower-case hex);
// non-printable non-ASCII characters as \uHHHH or \UHHHHHHHH.
#pragma once

#include <string>
#include <string_view>

namespace orrery {

std::string Quote(std::string_view text);

// One character in single quotes, escaped the same way (a ' gets a backslash,
// a " does not). The argument is a code point.
std::string QuoteRune(char32_t c);

}  // namespace orrery
