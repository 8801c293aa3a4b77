/*
 * Lists the calendars a user owns or was granted, describes a single one, and refuses to create
 * any. ListCalendars works in two queries, first the visible calendars and then the paths that are
 * read-only for this user, and joins the two by path in memory. GetCalendar relies on access for
 * the permission decision and derives the same flag from the grant it returns.
 */
#include <set>

#include "store/db/db_backend.h"
#include "store/db/pg/pool.h"

namespace orrery {
namespace {

// Leaves readOnly for the caller to set, since it depends on who asks and not on the row.
CalendarInfo makeInfo(std::string_view path, std::string_view name) {
  CalendarInfo info;
  info.path = path;
  info.name = name;
  info.supportedComponentSet = {"VEVENT", "VTODO"};
  return info;
}

}  // namespace

Result<std::vector<CalendarInfo>> DBBackend::ListCalendars(const RequestContext& ctx) {
  auto user = getUsername(ctx);
  if (!user) return user.error();
  std::vector<CalendarInfo> calendars;
  {
    auto lease = pool->Acquire(ctx);
    if (!lease) return lease.error();
    // One scan of calendars with an OR, not a union of two lists, so a calendar both owned and
    // granted to the user appears once.
    auto r = lease->Exec(
        "SELECT path, name FROM calendars WHERE owner_id = (SELECT id FROM users WHERE name = $1) "
        "OR id IN (SELECT calendar_id FROM calendar_access WHERE user_id = (SELECT id FROM users "
        "WHERE name = $1))",
        {*user});
    if (!r) return r.error();
    for (int i = 0; i < r->Rows(); ++i) calendars.push_back(makeInfo(r->Text(i, 0), r->Text(i, 1)));
  }
  if (calendars.empty()) return calendars;

  // Which of them the requester may only read: granted, not owned, and the
  // grant is not exactly "read-write".
  std::set<std::string, std::less<>> readOnly;
  {
    auto lease = pool->Acquire(ctx);
    if (!lease) return lease.error();
    // IS DISTINCT FROM treats a NULL owner_id as someone else, where a plain <> would yield NULL
    // and drop the row, leaving the calendar marked writable.
    auto r = lease->Exec(
        "SELECT c.path FROM calendars c JOIN calendar_access a ON a.calendar_id = c.id WHERE "
        "a.user_id = (SELECT id FROM users WHERE name = $1) AND a.mode <> 'read-write' AND "
        "c.owner_id IS DISTINCT FROM a.user_id",
        {*user});
    if (!r) return r.error();
    for (int i = 0; i < r->Rows(); ++i) readOnly.emplace(r->Text(i, 0));
  }
  for (CalendarInfo& info : calendars) info.readOnly = readOnly.count(info.path) > 0;
  return calendars;
}

Result<CalendarInfo> DBBackend::GetCalendar(const RequestContext& ctx, std::string_view path) {
  auto grant = access(ctx, path, "read");
  if (!grant) return grant.error();
  // access adds the trailing slash to its own copy only, so the same step is repeated here;
  // without it "/cal/work" would pass the check and then find no row.
  std::string full(path);
  if (full.empty() || full.back() != '/') full += '/';
  auto lease = pool->Acquire(ctx);
  if (!lease) return lease.error();
  auto r = lease->Exec("SELECT path, name FROM calendars WHERE path = $1", {full});
  if (!r) return r.error();
  // Reached when the calendar disappears between the access check and this query, which are
  // separate statements.
  if (r->Rows() == 0) return Error::Status(404, "calendar not found");
  CalendarInfo info = makeInfo(r->Text(0, 0), r->Text(0, 1));
  // The owner test comes first because access leaves mode unset for owners. A grant of "read"
  // gives true, "read-write" gives false.
  info.readOnly = !grant->owner && grant->mode != "read-write";
  return info;
}

Status DBBackend::CreateCalendar(const RequestContext&, const CalendarInfo&) {
  return Error::Status(403, "calendar creation only via config");
}

}  // namespace orrery
