// What a request carries through the layers. Made by the authentication
// gate for one request and never shared beyond it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace orrery {

class AnswerStream;

struct RequestContext {
  // The requester's principal path ("/<user>/"), set by the gate.
  std::optional<std::string> principal;
  // Where an answer may be sent while it is produced, and how a handler
  // learns that nobody waits for it any more; set by the connection, absent
  // where the answer is only wanted in memory.
  AnswerStream* stream = nullptr;
  // When the answer is due: database waits and statements still running
  // then are given up. Unset (start-up, tests) means no limit.
  std::optional<std::chrono::steady_clock::time_point> deadline{};
};

}  // namespace orrery
