// The process log: plain lines on standard error, "YYYY/MM/DD HH:MM:SS message"
// in local time. Safe to call from any thread; lines never interleave.
#pragma once

#include <string>
#include <string_view>

namespace orrery {

// Writes one line; a line feed is added unless the message ends with one.
void LogLine(std::string_view message);

// Logs the message and ends the process at once with exit status 1.
[[noreturn]] void LogFatal(std::string_view message);

// Request-supplied text made safe for one log line: control characters are
// written as backslash escapes (LF as \n, ESC as \x1b, U+009B as \u009b), as
// are bytes that are not valid UTF-8 (\xff); all else unchanged.
std::string EscapeForLog(std::string_view text);

}  // namespace orrery
