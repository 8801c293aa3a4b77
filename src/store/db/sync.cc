#include <set>

#include "base/log.h"
#include "store/db/db_backend.h"
#include "store/db/internal.h"
#include "store/db/pg/pool.h"

namespace orrery {
namespace {

// The mirror's statements in order; the caller rolls back on any failure.
Status mirror(PgLease& tx, const Config& config) {
  // Instances starting at once would otherwise collide on the grants they
  // delete and insert again.
  if (auto r = tx.Exec("SELECT pg_advisory_xact_lock($1::bigint)", {kStartLockKey}); !r) {
    return r.error();
  }

  std::set<std::string> userNames;
  for (const User& user : config.Users) {
    userNames.insert(user.Name);
    auto hashed = resolvePassword(user);
    if (!hashed) return hashed.error();
    auto r = tx.Exec(
        "INSERT INTO users (name, password) VALUES ($1, $2) ON CONFLICT (name) DO UPDATE SET "
        "password = EXCLUDED.password",
        {user.Name, *hashed});
    if (!r) return r.error();
  }

  std::set<std::string> calendarPaths;
  for (const Calendar& calendar : config.Calendars) {
    std::string path = "/" + calendar.Owner + "/calendars/" + calendar.ID + "/";
    calendarPaths.insert(path);

    auto owner = tx.Exec("SELECT id FROM users WHERE name = $1", {calendar.Owner});
    if (!owner) return owner.error().Wrap("owner " + calendar.Owner + " not found");
    if (owner->Rows() == 0) {
      return Error::Plain("owner " + calendar.Owner + " not found: no rows in result set");
    }
    int64_t ownerID = owner->Int(0, 0);

    auto cal = tx.Exec(
        "INSERT INTO calendars (owner_id, path, name) VALUES ($1, $2, $3) ON CONFLICT (path) DO "
        "UPDATE SET owner_id = EXCLUDED.owner_id, name = EXCLUDED.name RETURNING id",
        {ownerID, path, calendar.ID});
    if (!cal) return cal.error();
    if (cal->Rows() == 0) return Error::Plain("no rows in result set");
    int64_t calID = cal->Int(0, 0);

    if (auto r = tx.Exec("DELETE FROM calendar_access WHERE calendar_id = $1", {calID}); !r) {
      return r.error();
    }
    for (const Access& grant : calendar.Access) {
      auto user = tx.Exec("SELECT id FROM users WHERE name = $1", {grant.User});
      if (!user) return user.error().Wrap("access user " + grant.User + " not found");
      if (user->Rows() == 0) {
        return Error::Plain("access user " + grant.User + " not found: no rows in result set");
      }
      int64_t userID = user->Int(0, 0);
      auto r = tx.Exec(
          "INSERT INTO calendar_access (calendar_id, user_id, mode) VALUES ($1, $2, $3)",
          {calID, userID, grant.Mode});
      if (!r) return r.error();
    }
  }

  auto users = tx.Exec("SELECT name FROM users");
  if (!users) return users.error();
  for (int i = 0; i < users->Rows(); ++i) {
    std::string name(users->Text(i, 0));
    if (!userNames.count(name)) {
      LogLine("WARNING: Orphaned user found in database: " + name + " (Not in config.yaml)");
    }
  }
  auto calendars = tx.Exec("SELECT path FROM calendars");
  if (!calendars) return calendars.error();
  for (int i = 0; i < calendars->Rows(); ++i) {
    std::string path(calendars->Text(i, 0));
    if (!calendarPaths.count(path)) {
      LogLine("WARNING: Orphaned calendar found in database: " + path + " (Not in config.yaml)");
    }
  }
  return OkStatus();
}

}  // namespace

Status DBBackend::syncConfig(const RequestContext&, const Config& config) {
  auto lease = pool->Acquire();
  if (!lease) return lease.error();
  if (auto r = lease->Exec("BEGIN"); !r) return r.error();
  Status s = mirror(*lease, config);
  if (!s) {
    // A failed roll-back leaves the transaction open: never hand that
    // connection out again.
    if (!lease->Exec("ROLLBACK")) lease->Discard();
    return s;
  }
  if (auto r = lease->Exec("COMMIT"); !r) {
    lease->Discard();
    return r.error();
  }
  return OkStatus();
}

}  // namespace orrery
