// The one formatter of HTTP dates (Date, Last-Modified, getlastmodified).
#pragma once

#include <chrono>
#include <string>

namespace orrery {

// The time in IMF-fixdate form, UTC, to the second below:
// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDate(std::chrono::system_clock::time_point t);

}  // namespace orrery
