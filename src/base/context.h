// What a request carries through the layers. Made by the authentication
// gate for one request and never shared beyond it.
#pragma once

#include <optional>
#include <string>

namespace orrery {

struct RequestContext {
  // The requester's principal path ("/<user>/"), set by the gate.
  std::optional<std::string> principal;
};

}  // namespace orrery
