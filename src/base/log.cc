/*
 * Writes log lines to standard error and escapes text meant for them. A line is put together in
 * full before the lock is taken, so threads wait for each other only during the write. Escaping is
 * a separate step for the caller: LogLine writes its message as given.
 */
#include "base/log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "base/utf8.h"

namespace orrery {
namespace {

// Created on first use, so logging also works while other static objects are still being set up.
std::mutex& logMutex() {
  static std::mutex m;
  return m;
}

}  // namespace

void LogLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills the caller's own buffer, where localtime would share one among threads.
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = stamp;
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard<std::mutex> lock(logMutex());
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void LogFatal(std::string_view message) {
  LogLine(message);
  // _Exit runs no destructors or exit handlers; the line is already out because LogLine flushes.
  std::_Exit(1);
}

std::string EscapeForLog(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  auto hex = [&](std::string& out, const char* prefix, unsigned v, int digits) {
    out += prefix;
    for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xf]);
  };
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // C1 controls (a terminal takes U+009B as CSI) and stray bytes are
      // escaped like the C0 ones; other characters pass whole.
      auto [rune, len] = DecodeUtf8(text.substr(i));
      // Only one byte is skipped, so a valid character right after a stray byte is still
      // recognised.
      if (len == 0) {
        hex(out, "\\x", c, 2);
        ++i;
      } else if (rune <= 0x9f) {
        hex(out, "\\u", static_cast<unsigned>(rune), 4);
        i += len;
      } else {
        out.append(text.substr(i, len));
        i += len;
      }
      continue;
    }
    ++i;
    if (c >= 0x20 && c != 0x7f) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: hex(out, "\\x", c, 2);
    }
  }
  return out;
}

}  // namespace orrery
