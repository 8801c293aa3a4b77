// The pre-selection columns of calendar_objects: written by each store (in
// objects.cc), filled for older rows by a pass after start, and read by
// queries. A row
// counts as filled only while instants_etag equals its etag, so a row that
// an older instance wrote or replaced is always a candidate.
#include <chrono>
#include <cstdio>

#include "store/db/db_backend.h"
#include "store/db/internal.h"
#include "store/db/pg/pool.h"
#include "store/db/query.h"

namespace orrery {
namespace {

constexpr const char* kSelectUnfilled =
    "SELECT id, data, etag FROM calendar_objects WHERE id > $1 AND instants_etag IS DISTINCT FROM "
    "etag ORDER BY id LIMIT 256";
constexpr const char* kFillPreselection =
    "UPDATE calendar_objects SET component_types = $2::text[], first_instant = $3::timestamptz, "
    "last_instant = $4::timestamptz, instants_etag = $5 WHERE id = $1 AND etag = $5";

// A bound as PostgreSQL reads it; open and out-of-range bounds are infinite.
std::string timestampText(const std::optional<UtcTime>& t, bool isEnd) {
  const char* open = isEnd ? "infinity" : "-infinity";
  if (!t) return open;
  using namespace std::chrono;
  const sys_days days = floor<std::chrono::days>(*t);
  const year_month_day ymd{days};
  const int y = static_cast<int>(ymd.year());
  if (y < 1 || y > 9999) return open;
  const hh_mm_ss<seconds> tod{*t - days};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02lld:%02lld:%02lld+00", y,
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long long>(tod.hours().count()),
                static_cast<long long>(tod.minutes().count()),
                static_cast<long long>(tod.seconds().count()));
  return buf;
}

}  // namespace

PreselectionText preselectionText(const IcsComponent& calendar) {
  Preselection p = preselectionOf(calendar);
  return {PgTextArray(p.componentTypes), timestampText(p.first, false),
          timestampText(p.last, true)};
}

std::string candidateBound(const std::optional<UtcTime>& t, bool isEnd) {
  return timestampText(t, isEnd);
}

Result<int64_t> DBBackend::fillPreselection(const std::function<bool()>& stopping) {
  int64_t lastID = 0, filled = 0;
  while (!stopping()) {
    struct Update {
      std::string id, types, first, last, etag;
    };
    std::vector<Update> updates;
    {
      auto lease = pool->Acquire();
      if (!lease) return lease.error();
      auto r = lease->Exec(kSelectUnfilled, {lastID});
      if (!r) return r.error();
      if (r->Rows() == 0) break;
      for (int i = 0; i < r->Rows(); ++i) {
        lastID = std::stoll(std::string(r->Text(i, 0)));
        StringSource source(r->Text(i, 1));
        auto tree = ReadCalendarText(source, 4096);
        // A text that cannot be read stays a candidate; its listing fails.
        if (!tree) continue;
        PreselectionText v = preselectionText(*tree);
        updates.push_back(Update{std::to_string(lastID), std::move(v.types), std::move(v.first),
                                 std::move(v.last), std::string(r->Text(i, 2))});
      }
    }
    if (updates.empty()) continue;
    auto lease = pool->Acquire();
    if (!lease) return lease.error();
    for (const Update& u : updates) {
      auto done = lease->Exec(kFillPreselection, {u.id, u.types, u.first, u.last, u.etag});
      if (!done) return done.error();
      filled += done->RowsAffected();
    }
  }
  return filled;
}

void DBBackend::startPreselectionFill() {
  fill_ = std::thread([this] {
    (void)fillPreselection([this] { return stopFill_.load(); });
  });
}

}  // namespace orrery
