// The seam between the authentication gate and the user store: the one
// thing the front asks of the store, kept apart from the calendar API.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace orrery {

// The password check of the authentication gate.
class UserVerifier {
 public:
  virtual ~UserVerifier() = default;
  // True when the password matches the stored hash of that user. False without
  // error for an unknown user, a wrong password or a stored value that is no
  // bcrypt hash; an error when the check cannot be made (database down).
  virtual Result<bool> VerifyUser(const RequestContext& ctx, std::string_view username,
                                  std::string_view password) = 0;
};

}  // namespace orrery
