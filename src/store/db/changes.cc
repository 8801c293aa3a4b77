// Sync tokens and the change log read back. The log itself is written by the
// object writes (objects.cc), in the same statement as each write.
#include <charconv>

#include "store/db/db_backend.h"
#include "store/db/internal.h"
#include "store/db/pg/pool.h"

namespace orrery {
namespace {

// Two views of a calendar: the owner's, which every change moves, and the
// one every other reader shares, which changes to objects hidden from them
// leave alone.
constexpr std::string_view kOwnerView = "all";
constexpr std::string_view kSharedView = "shared";
constexpr std::string_view kTokenPrefix = "urn:orrery:sync:";

// Taken exclusively before the log is read, so that no write of the
// calendar is between drawing its revision and committing (objects.cc).
constexpr const char* kLockChanges = "SELECT pg_advisory_xact_lock(1869771385, $1::integer)";

// Epoch, owner's revision and the shared view's revision, in one snapshot.
constexpr const char* kSelectRevisions =
    "SELECT c.sync_epoch, greatest(c.sync_horizon, (SELECT max(revision) FROM calendar_changes "
    "WHERE calendar_id = c.id)), greatest(c.sync_horizon, (SELECT max(shared_revision) FROM "
    "calendar_changes WHERE calendar_id = c.id)) FROM calendars c WHERE c.id = $1";

// The changes after $2 together with the calendar's state, read in one
// snapshot so that a compaction in between cannot split them. $3 is the
// token's epoch; rows come only for a token this calendar can continue from.
// $4 caps the rows (NULL: all).
constexpr const char* kSelectOwnerChanges =
    "SELECT c.sync_epoch, greatest(c.sync_horizon, m.top), c.sync_horizon, ch.path, ch.deleted, "
    "ch.revision FROM calendars c CROSS JOIN LATERAL (SELECT max(revision) AS top FROM "
    "calendar_changes WHERE calendar_id = c.id) m LEFT JOIN calendar_changes ch ON ch.calendar_id "
    "= c.id AND ch.revision > $2 AND $2 BETWEEN c.sync_horizon AND greatest(c.sync_horizon, m.top) "
    "AND c.sync_epoch = $3 WHERE c.id = $1 ORDER BY ch.revision LIMIT $4";
constexpr const char* kSelectSharedChanges =
    "SELECT c.sync_epoch, greatest(c.sync_horizon, m.top), c.sync_horizon, ch.path, ch.deleted OR "
    "ch.hidden, ch.shared_revision FROM calendars c CROSS JOIN LATERAL (SELECT "
    "max(shared_revision) AS top FROM calendar_changes WHERE calendar_id = c.id) m LEFT JOIN "
    "calendar_changes ch ON ch.calendar_id = c.id AND ch.shared_revision > $2 AND $2 BETWEEN "
    "c.sync_horizon AND greatest(c.sync_horizon, m.top) AND c.sync_epoch = $3 WHERE c.id = $1 "
    "ORDER BY ch.shared_revision LIMIT $4";

// Removal records old enough and beyond the newest $3 of the calendar go;
// the horizon moves past the newest of them, in the same statement.
constexpr const char* kCalendarsToCompact =
    "SELECT DISTINCT calendar_id FROM calendar_changes WHERE deleted AND changed_at < now() - "
    "make_interval(days => $1)";
constexpr const char* kCompactCalendar =
    "WITH gone AS (DELETE FROM calendar_changes WHERE calendar_id = $1 AND deleted AND changed_at "
    "< now() - make_interval(days => $2) AND revision <= (SELECT revision FROM calendar_changes "
    "WHERE calendar_id = $1 AND deleted ORDER BY revision DESC OFFSET $3 LIMIT 1) RETURNING "
    "revision) UPDATE calendars SET sync_horizon = (SELECT max(revision) FROM gone) WHERE id = $1 "
    "AND sync_horizon < (SELECT max(revision) FROM gone)";

// Runs one query of the log under the calendar's change lock, in a
// transaction of its own that ends (and frees the lock) before returning.
Result<PgResult> readLog(PgLease& lease, int64_t calendarID, const char* sql,
                         std::initializer_list<PgParam> params) {
  if (auto r = lease.Exec("BEGIN"); !r) return r.error();
  auto locked = lease.Exec(kLockChanges, {calendarID});
  Result<PgResult> read = locked ? lease.Exec(sql, params) : Result<PgResult>(locked.error());
  if (!read) {
    if (!lease.Exec("ROLLBACK")) lease.Discard();
    return read;
  }
  if (auto r = lease.Exec("COMMIT"); !r) {
    lease.Discard();
    return r.error();
  }
  return read;
}

struct Token {
  std::string epoch;
  std::string view;
  int64_t revision = 0;
};

std::string formatToken(std::string_view epoch, std::string_view view, int64_t revision) {
  std::string token(kTokenPrefix);
  token += epoch;
  token += ':';
  token += view;
  token += ':';
  token += std::to_string(revision);
  return token;
}

std::optional<Token> parseToken(std::string_view text) {
  if (text.substr(0, kTokenPrefix.size()) != kTokenPrefix) return std::nullopt;
  text.remove_prefix(kTokenPrefix.size());
  const size_t first = text.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  const size_t second = text.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  Token token;
  token.epoch = text.substr(0, first);
  token.view = text.substr(first + 1, second - first - 1);
  std::string_view number = text.substr(second + 1);
  if (token.epoch.empty() || number.empty() || number.size() > 18) return std::nullopt;
  for (char c : number) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::from_chars(number.data(), number.data() + number.size(), token.revision);
  return token;
}

}  // namespace

Result<std::string> DBBackend::CalendarSyncToken(const RequestContext& ctx,
                                                 std::string_view calendarPath) {
  auto grant = access(ctx, calendarPath, "read");
  if (!grant) return grant.error();
  auto lease = pool->Acquire(ctx);
  if (!lease) return lease.error();
  auto r = readLog(*lease, grant->calendarID, kSelectRevisions, {grant->calendarID});
  if (!r) return r.error();
  if (r->Rows() == 0) return Error::Status(404, "calendar not found");
  if (grant->owner) return formatToken(r->Text(0, 0), kOwnerView, r->Int(0, 1));
  return formatToken(r->Text(0, 0), kSharedView, r->Int(0, 2));
}

Result<CalendarChanges> DBBackend::CalendarChangesSince(const RequestContext& ctx,
                                                        std::string_view calendarPath,
                                                        std::string_view tokenText,
                                                        size_t limit) {
  auto grant = access(ctx, calendarPath, "read");
  if (!grant) return grant.error();
  CalendarChanges changes;
  if (tokenText.empty()) {
    auto token = CalendarSyncToken(ctx, calendarPath);
    if (!token) return token.error();
    changes.token = std::move(token).value();
    return changes;
  }
  const std::string_view view = grant->owner ? kOwnerView : kSharedView;
  auto token = parseToken(tokenText);
  if (!token || token->view != view) {
    changes.tokenValid = false;
    return changes;
  }

  // One row more than the limit tells whether anything is left over.
  const PgParam rowCap = limit > 0 ? PgParam(static_cast<int64_t>(limit) + 1) : PgParam(nullptr);
  auto lease = pool->Acquire(ctx);
  if (!lease) return lease.error();
  auto r = readLog(*lease, grant->calendarID,
                   grant->owner ? kSelectOwnerChanges : kSelectSharedChanges,
                   {grant->calendarID, token->revision, token->epoch, rowCap});
  if (!r) return r.error();
  if (r->Rows() == 0) return Error::Status(404, "calendar not found");
  const int64_t current = r->Int(0, 1), horizon = r->Int(0, 2);
  if (r->Text(0, 0) != token->epoch || token->revision < horizon || token->revision > current) {
    changes.tokenValid = false;
    return changes;
  }
  int64_t reached = current;
  for (int i = 0; i < r->Rows(); ++i) {
    if (r->IsNull(i, 3)) break;
    if (limit > 0 && static_cast<size_t>(i) == limit) {
      changes.truncated = true;
      reached = r->Int(i - 1, 5);
      break;
    }
    (r->Text(i, 4) == "t" ? changes.removed : changes.changed).emplace_back(r->Text(i, 3));
  }
  changes.token = formatToken(token->epoch, view, reached);
  return changes;
}

Status DBBackend::compactChanges(const RequestContext&, int64_t keepPerCalendar, int days) {
  auto fail = [](const Error& e) { return e.Wrap("failed to compact change log"); };
  auto lease = pool->Acquire();
  if (!lease) return fail(lease.error());
  auto calendars = lease->Exec(kCalendarsToCompact, {static_cast<int64_t>(days)});
  if (!calendars) return fail(calendars.error());
  for (int i = 0; i < calendars->Rows(); ++i) {
    auto r = lease->Exec(kCompactCalendar,
                         {calendars->Int(i, 0), static_cast<int64_t>(days), keepPerCalendar});
    if (!r) return fail(r.error());
  }
  return OkStatus();
}

}  // namespace orrery
