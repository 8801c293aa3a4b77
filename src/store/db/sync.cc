#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/log.h"
#include "store/db/db_backend.h"
#include "store/db/internal.h"
#include "store/db/pg/pool.h"

namespace orrery {
namespace {

// What the three tables held before the mirror ran, as far as the
// configuration can change it.
struct MirroredState {
  std::map<std::string, std::string> passwords;  // user name -> stored hash
  std::map<std::string, std::string> owners;     // calendar path -> owner's name
  // calendar path -> user name -> mode
  std::map<std::string, std::map<std::string, std::string>> grants;
};

Result<MirroredState> readMirroredState(PgLease& tx) {
  MirroredState state;
  auto users = tx.Exec("SELECT name, password FROM users");
  if (!users) return users.error();
  for (int i = 0; i < users->Rows(); ++i) {
    state.passwords[std::string(users->Text(i, 0))] = std::string(users->Text(i, 1));
  }
  auto calendars = tx.Exec(
      "SELECT c.path, COALESCE(u.name, '') FROM calendars c LEFT JOIN users u ON u.id = "
      "c.owner_id");
  if (!calendars) return calendars.error();
  for (int i = 0; i < calendars->Rows(); ++i) {
    state.owners[std::string(calendars->Text(i, 0))] = std::string(calendars->Text(i, 1));
  }
  auto grants = tx.Exec(
      "SELECT c.path, u.name, a.mode FROM calendar_access a JOIN calendars c ON c.id = "
      "a.calendar_id JOIN users u ON u.id = a.user_id");
  if (!grants) return grants.error();
  for (int i = 0; i < grants->Rows(); ++i) {
    state.grants[std::string(grants->Text(i, 0))][std::string(grants->Text(i, 1))] =
        std::string(grants->Text(i, 2));
  }
  return state;
}

struct MirroredUser {
  std::string hashed;
  std::optional<std::string> clearText;  // set when the configured value was hashed here
};

// One line per change the mirror made to what the tables held. A clear-text
// password whose stored hash still matches is no change, although the hash
// is new (fresh salt at every start).
std::vector<std::string> driftLines(const Config& config, const MirroredState& before,
                                    const std::map<std::string, MirroredUser>& users) {
  std::vector<std::string> lines;
  std::set<std::string> seen;
  for (const User& user : config.Users) {
    if (!seen.insert(user.Name).second) continue;
    const MirroredUser& now = users.at(user.Name);
    auto old = before.passwords.find(user.Name);
    if (old == before.passwords.end()) {
      lines.push_back("config: user " + user.Name + " added");
    } else if (old->second != now.hashed &&
               !(now.clearText && bcryptMatches(old->second, *now.clearText))) {
      lines.push_back("config: " + user.Name + "'s password hash replaced");
    }
  }

  // A later entry for the same path replaces an earlier one's grants.
  std::map<std::string, const Calendar*> last;
  std::vector<std::string> order;
  for (const Calendar& calendar : config.Calendars) {
    std::string path = "/" + calendar.Owner + "/calendars/" + calendar.ID + "/";
    if (last.emplace(path, &calendar).second) order.push_back(path);
    last[path] = &calendar;
  }
  static const std::map<std::string, std::string> kNone;
  for (const std::string& path : order) {
    const Calendar& calendar = *last.at(path);
    auto owner = before.owners.find(path);
    if (owner == before.owners.end()) {
      lines.push_back("config: calendar " + path + " added");
    } else if (owner->second != calendar.Owner) {
      lines.push_back("config: calendar " + path + " owner changed from " + owner->second +
                      " to " + calendar.Owner);
    }
    auto held = before.grants.find(path);
    const auto& old = held == before.grants.end() ? kNone : held->second;
    std::map<std::string, std::string> now;
    for (const Access& grant : calendar.Access) now[grant.User] = grant.Mode;
    for (const auto& [user, mode] : old) {
      if (!now.count(user)) {
        lines.push_back("config: " + user + "'s " + mode + " grant on " + path + " removed");
      }
    }
    for (const Access& grant : calendar.Access) {
      auto was = old.find(grant.User);
      if (was == old.end()) {
        lines.push_back("config: " + grant.User + "'s " + grant.Mode + " grant on " + path +
                        " added");
      } else if (was->second != grant.Mode) {
        lines.push_back("config: " + grant.User + "'s grant on " + path + " changed from " +
                        was->second + " to " + grant.Mode);
      }
    }
  }
  return lines;
}

struct Mirrored {
  std::optional<MirroredState> before;  // unset when it could not be read
  std::map<std::string, MirroredUser> users;
};

// The mirror's statements in order; the caller rolls back on any failure.
// Gives what the tables held before and what the users got, from which the
// caller tells the drift once the mirror is committed.
Result<Mirrored> mirror(PgLease& tx, const Config& config) {
  // Instances starting at once would otherwise collide on the grants they
  // delete and insert again.
  if (auto r = tx.Exec("SELECT pg_advisory_xact_lock($1::bigint)", {kStartLockKey}); !r) {
    return r.error();
  }
  // Only read to tell the drift: whatever fails here must leave the mirror
  // to run, and to fail, exactly as it would have without it.
  if (auto r = tx.Exec("SAVEPOINT before_mirror"); !r) return r.error();
  auto before = readMirroredState(tx);
  if (!before) {
    if (auto r = tx.Exec("ROLLBACK TO SAVEPOINT before_mirror"); !r) return r.error();
  }

  std::set<std::string> userNames;
  std::map<std::string, MirroredUser> mirrored;
  for (const User& user : config.Users) {
    userNames.insert(user.Name);
    MirroredUser& entry = mirrored[user.Name];
    entry.clearText.reset();
    auto hashed = resolvePassword(user, &entry.clearText);
    if (!hashed) return hashed.error();
    entry.hashed = *hashed;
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
  std::optional<MirroredState> held;
  if (before) held = std::move(*before);
  return Mirrored{std::move(held), std::move(mirrored)};
}

}  // namespace

Status DBBackend::syncConfig(const RequestContext&, const Config& config) {
  auto lease = pool->Acquire();
  if (!lease) return lease.error();
  if (auto r = lease->Exec("BEGIN"); !r) return r.error();
  auto mirrored = mirror(*lease, config);
  if (!mirrored) {
    // A failed roll-back leaves the transaction open: never hand that
    // connection out again.
    if (!lease->Exec("ROLLBACK")) lease->Discard();
    return mirrored.error();
  }
  if (auto r = lease->Exec("COMMIT"); !r) {
    lease->Discard();
    return r.error();
  }
  // Told after the commit, outside the lock: a start from an older file
  // that reverted another instance's change shows here.
  if (mirrored->before) {
    for (const std::string& line : driftLines(config, *mirrored->before, mirrored->users)) {
      LogLine(line);
    }
  }
  return OkStatus();
}

}  // namespace orrery
