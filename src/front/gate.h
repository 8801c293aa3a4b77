// The authentication gate: every request must carry Basic credentials of a
// stored user; it then goes on to the protocol layer with the requester's
// principal in its context.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/http.h"
#include "front/server.h"
#include "store/user_verifier.h"

namespace orrery {

struct BasicCredentials {
  std::string user;
  std::string password;
};

// Reads an "Authorization" value of the form "Basic <base64(user:password)>".
// The scheme word is matched without regard to case and must be followed by
// exactly one blank; CR and LF inside the base64 text are skipped. nullopt
// when the value is not such a credential.
std::optional<BasicCredentials> ParseBasicAuthorization(std::string_view value);

class Gate {
 public:
  // Holds both references; they must outlive the gate.
  Gate(UserVerifier& verifier, RequestHandler next);

  // All three are thread-safe and keep no state between requests.

  // Decides on the header block alone (req.msg's body is not looked at):
  // false when res holds the whole answer (401, 500, the discovery
  // redirect); true when the credentials are verified, with the principal
  // now in req.ctx, for Forward once the body is in.
  bool Admit(ServerRequest& req, HttpResponse& res);
  // Hands an admitted request, its body read, to the protocol layer.
  void Forward(const ServerRequest& req, HttpResponse& res);
  // Admit and Forward in one, for a request read whole.
  void Serve(const ServerRequest& req, HttpResponse& res);

 private:
  UserVerifier& verifier_;
  RequestHandler next_;
};

}  // namespace orrery
