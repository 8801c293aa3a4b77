// The way out for an answer sent while it is still being produced, so that
// a large answer never sits in memory whole. The connection makes one per
// request; a handler that has no use for it answers into its response as
// usual.
#pragma once

#include <string_view>

#include "base/http.h"

namespace orrery {

class AnswerStream {
 public:
  virtual ~AnswerStream() = default;

  // Sends status and headers of head; the stream adds the framing (chunked
  // on HTTP/1.1, ended by closing on HTTP/1.0). Once only, before Write.
  virtual bool Begin(HttpResponse& head) = 0;
  // Sends bytes of the body. Blocks while the connection is more than a
  // little behind, so the sender never runs far ahead of the client.
  virtual bool Write(std::string_view bytes) = 0;
  // Ends the body and waits until all of it is out.
  virtual bool End() = 0;
  // Nobody will read the answer any more (the client went away or the
  // write deadline passed): work on it should stop. Every call above
  // returns false from then on.
  virtual bool Gone() const = 0;
};

}  // namespace orrery
