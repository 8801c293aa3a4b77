/*
 * Checks a user's name and password against the users table, and decides which calendar a request
 * may touch and how. VerifyUser fetches the stored hash and leaves the comparison to the
 * credential cache. access takes the requester from the context, looks the calendar up by path,
 * and reads a grant row only when the requester is not the owner. checkAccess runs the same
 * decision and keeps just the calendar id.
 */
#include "store/db/db_backend.h"
#include "store/db/credential_cache.h"
#include "store/db/internal.h"
#include "store/db/pg/pool.h"

namespace orrery {

Result<bool> DBBackend::VerifyUser(const RequestContext& ctx, std::string_view username,
                                   std::string_view password) {
  // No stored name holds a NUL; sending it would cut the name short.
  if (username.find('\0') != std::string_view::npos) return false;
  std::string stored;
  {
    auto lease = pool->Acquire(ctx);
    if (!lease) return lease.error();
    // The hash is read on every call, even when the cache could answer, so a changed hash no
    // longer matches the remembered digest.
    auto r = lease->Exec("SELECT password FROM users WHERE name = $1", {username});
    if (!r) return r.error();
    if (r->Rows() == 0) return false;
    stored = r->Text(0, 0);
  }
  // The connection goes back before the deliberately slow comparison.
  return credentials_->Check(username, stored, password, bcryptMatches);
}

Result<DBBackend::AccessGrant> DBBackend::access(const RequestContext& ctx,
                                                 std::string_view calendarPath,
                                                 std::string_view requiredMode) {
  auto user = getUsername(ctx);
  if (!user) return user.error();
  std::string path(calendarPath);
  // The lookup is an exact match on a path ending in a slash: "/cal/work" becomes "/cal/work/",
  // and an empty path becomes "/".
  if (path.empty() || path.back() != '/') path += '/';

  AccessGrant grant;
  {
    auto lease = pool->Acquire(ctx);
    if (!lease) return lease.error();
    auto cal = lease->Exec(
        "SELECT c.id, u.name FROM calendars c JOIN users u ON c.owner_id = u.id WHERE c.path = $1",
        {path});
    if (!cal) return cal.error();
    if (cal->Rows() == 0) return Error::Status(404, "calendar not found");
    grant.calendarID = cal->Int(0, 0);
    grant.ownerName = cal->Text(0, 1);
    // Owners pass whatever requiredMode asks, and grant.mode is never filled in for them, so
    // callers must test grant.owner before reading the mode.
    if (grant.ownerName == *user) {
      grant.owner = true;
      return grant;
    }
  }
  {
    auto lease = pool->Acquire(ctx);
    if (!lease) return lease.error();
    auto mode = lease->Exec(
        "SELECT mode FROM calendar_access WHERE calendar_id = $1 AND user_id = (SELECT id FROM "
        "users WHERE name = $2)",
        {grant.calendarID, *user});
    if (!mode) return mode.error();
    if (mode->Rows() == 0) return Error::Status(403, "access denied");
    grant.mode = mode->Text(0, 0);
  }
  // For "read" a grant row of whatever mode is enough; for "write" only the exact text
  // "read-write" passes, so a row holding "read" ends in the 403 below.
  if (requiredMode != "write") return grant;
  if (grant.mode == "read-write") return grant;
  return Error::Status(403, "read-only access");
}

Result<int64_t> DBBackend::checkAccess(const RequestContext& ctx, std::string_view calendarPath,
                                       std::string_view requiredMode) {
  auto grant = access(ctx, calendarPath, requiredMode);
  if (!grant) return grant.error();
  return grant->calendarID;
}

}  // namespace orrery
