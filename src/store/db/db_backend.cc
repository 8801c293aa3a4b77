#include "store/db/db_backend.h"

#include <algorithm>

#include "store/db/credential_cache.h"
#include "store/db/internal.h"
#include "store/db/pg/pool.h"

namespace orrery {
namespace {

constexpr const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS users ( id SERIAL PRIMARY KEY, name TEXT UNIQUE NOT NULL, "
    "password TEXT NOT NULL )",
    "CREATE TABLE IF NOT EXISTS calendars ( id SERIAL PRIMARY KEY, owner_id INTEGER REFERENCES "
    "users(id) ON DELETE CASCADE, path TEXT UNIQUE NOT NULL, name TEXT, description TEXT )",
    "CREATE TABLE IF NOT EXISTS calendar_access ( calendar_id INTEGER REFERENCES calendars(id) "
    "ON DELETE CASCADE, user_id INTEGER REFERENCES users(id) ON DELETE CASCADE, mode TEXT NOT "
    "NULL, PRIMARY KEY (calendar_id, user_id) )",
    "CREATE TABLE IF NOT EXISTS calendar_objects ( id SERIAL PRIMARY KEY, calendar_id INTEGER "
    "REFERENCES calendars(id) ON DELETE CASCADE, path TEXT NOT NULL, data TEXT NOT NULL, etag "
    "TEXT NOT NULL, UNIQUE (calendar_id, path) )",
    // Change detection: every write draws a revision (see objects.cc for why
    // a late commit cannot be missed).
    "CREATE SEQUENCE IF NOT EXISTS calendar_change_revision",
    // Tokens below the horizon point into compacted history.
    "ALTER TABLE calendars ADD COLUMN IF NOT EXISTS sync_horizon BIGINT NOT NULL DEFAULT 0",
    // Tells a token of this calendar from one of another calendar or of an
    // earlier database.
    "ALTER TABLE calendars ADD COLUMN IF NOT EXISTS sync_epoch TEXT NOT NULL DEFAULT "
    "md5(random()::text)",
    // One row per path: its last change, and the last one that readers other
    // than the owner could see (null while it has never been visible to them).
    "CREATE TABLE IF NOT EXISTS calendar_changes ( calendar_id INTEGER NOT NULL REFERENCES "
    "calendars(id) ON DELETE CASCADE, path TEXT NOT NULL, revision BIGINT NOT NULL, "
    "shared_revision BIGINT, deleted BOOLEAN NOT NULL, hidden BOOLEAN NOT NULL, changed_at "
    "TIMESTAMPTZ NOT NULL DEFAULT now(), PRIMARY KEY (calendar_id, path) )",
    "CREATE INDEX IF NOT EXISTS calendar_changes_revision ON calendar_changes (calendar_id, "
    "revision)",
    "CREATE INDEX IF NOT EXISTS calendar_changes_shared_revision ON calendar_changes "
    "(calendar_id, shared_revision)",
    // Objects stored before the change log existed count as visible and
    // unchanged since revision 0.
    "INSERT INTO calendar_changes (calendar_id, path, revision, shared_revision, deleted, hidden) "
    "SELECT o.calendar_id, o.path, 0, 0, false, false FROM calendar_objects o WHERE "
    "o.calendar_id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM calendar_changes ch WHERE "
    "ch.calendar_id = o.calendar_id AND ch.path = o.path) ON CONFLICT DO NOTHING",
    // What lets a query pre-select candidates; the values belong to the
    // version whose entity tag is in instants_etag.
    "ALTER TABLE calendar_objects ADD COLUMN IF NOT EXISTS component_types TEXT[], ADD COLUMN IF "
    "NOT EXISTS first_instant TIMESTAMPTZ, ADD COLUMN IF NOT EXISTS last_instant TIMESTAMPTZ, ADD "
    "COLUMN IF NOT EXISTS instants_etag TEXT",
    "CREATE INDEX IF NOT EXISTS calendar_objects_span ON calendar_objects USING gist "
    "(tstzrange(first_instant, last_instant, '[]'))",
    "CREATE INDEX IF NOT EXISTS calendar_objects_unfilled ON calendar_objects (calendar_id) WHERE "
    "instants_etag IS DISTINCT FROM etag",
    "CREATE INDEX IF NOT EXISTS calendar_objects_types ON calendar_objects USING gin "
    "(component_types)",
    // The version of the writer that produced data, for the version whose
    // entity tag is in writer_etag; a row an older instance wrote or replaced
    // does not match and is read the long way.
    "ALTER TABLE calendar_objects ADD COLUMN IF NOT EXISTS writer_version INTEGER, ADD COLUMN IF "
    "NOT EXISTS writer_etag TEXT",
};

// A standby (or a server set to read-only) refuses the first CREATE TABLE;
// say what to change instead of only quoting the server.
std::optional<Error> readOnlyHint(const Error& e) {
  if (e.Message().find("(SQLSTATE 25006)") == std::string::npos) return std::nullopt;
  return e.Wrap(
      "failed to execute schema query: the database is read-only (a standby?); database.url "
      "must name the primary, for example with target_session_attrs=read-write");
}

}  // namespace

DBBackend::DBBackend(std::unique_ptr<PgPool> pool, std::string redactionText,
                     WorkerPool* executor, std::chrono::seconds authCacheTtl)
    : pool(std::move(pool)),
      redactionText(std::move(redactionText)),
      credentials_(std::make_unique<CredentialCache>(authCacheTtl)),
      executor_(executor) {}

DBBackend::~DBBackend() {
  stopFill_ = true;
  if (fill_.joinable()) fill_.join();
}

Status DBBackend::initSchema(const RequestContext&) {
  auto fail = [](const Error& e) { return e.Wrap("failed to execute schema query"); };
  auto lease = pool->Acquire();
  if (!lease) return fail(lease.error());
  // One transaction under a transaction-level lock: concurrent CREATE TABLE
  // IF NOT EXISTS of the same table can fail on the catalog's unique index,
  // and a session lock would not hold through a transaction pooler, which
  // may run each statement in another server session. The statements are
  // transactional, so a failure leaves none of them done.
  if (auto r = lease->Exec("BEGIN"); !r) return fail(r.error());
  Status status;
  if (auto r = lease->Exec("SELECT pg_advisory_xact_lock($1::bigint)", {kStartLockKey}); !r) {
    status = fail(r.error());
  }
  for (const char* statement : kSchema) {
    if (!status) break;
    auto r = lease->Exec(statement);
    if (!r) status = readOnlyHint(r.error()).value_or(fail(r.error()));
  }
  if (!status) {
    if (!lease->Exec("ROLLBACK")) lease->Discard();
    return status;
  }
  if (auto r = lease->Exec("COMMIT"); !r) {
    lease->Discard();
    return fail(r.error());
  }
  return status;
}

PgPoolOptions PoolOptionsOf(const DatabaseConfig& db) {
  using std::chrono::milliseconds;
  auto ms = [](double seconds) {
    return milliseconds(std::max<int64_t>(1, static_cast<int64_t>(seconds * 1000)));
  };
  PgPoolOptions options;
  options.maxConns = db.PoolSize;
  options.acquireTimeout = ms(db.PoolWaitSeconds);
  options.maxIdleTime = ms(db.PoolIdleSeconds);
  options.minIdle = db.PoolMinIdle;
  // Often enough that an idle connection goes within about its idle time.
  options.healthCheckPeriod = std::clamp(options.maxIdleTime / 4, milliseconds(50),
                                         milliseconds(std::chrono::seconds(15)));
  return options;
}

Result<std::unique_ptr<DBBackend>> NewDBBackend(const RequestContext& ctx, const Config& config,
                                                WorkerPool* executor) {
  auto pool = PgPool::Create(config.Database.URL, PoolOptionsOf(config.Database));
  if (!pool) return pool.error().Wrap("failed to connect to postgres");
  auto backend = std::make_unique<DBBackend>(std::move(pool).value(), config.Server.Redaction, executor,
                                            std::chrono::seconds(config.Server.AuthCacheSeconds));
  if (auto s = backend->initSchema(ctx); !s) return s.error();
  if (auto s = backend->syncConfig(ctx, config); !s) return s.error();
  if (auto s = backend->compactChanges(ctx, DBBackend::kKeptRemovals, DBBackend::kKeptRemovalDays);
      !s) {
    return s.error();
  }
  backend->startPreselectionFill();
  return backend;
}

Result<std::string> DBBackend::CurrentUserPrincipal(const RequestContext& ctx) {
  if (!ctx.principal) return Error::Plain("no principal in context");
  return *ctx.principal;
}

Result<std::string> DBBackend::getUsername(const RequestContext& ctx) {
  auto principal = CurrentUserPrincipal(ctx);
  if (!principal) return principal.error();
  std::string_view name = *principal;
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  return std::string(name);
}

Result<std::string> DBBackend::CalendarHomeSetPath(const RequestContext& ctx) {
  auto user = getUsername(ctx);
  if (!user) return user.error();
  return "/" + *user + "/calendars/";
}

}  // namespace orrery
