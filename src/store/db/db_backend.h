// The calendar store on PostgreSQL.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "store/calendar_store.h"
#include "store/user_verifier.h"

namespace orrery {

class CredentialCache;
class PgPool;
struct PgPoolOptions;
class WorkerPool;
struct StoredRow;

// Made once at start and never changed; safe for any number of concurrent
// requests. Every operation runs single statements on pooled connections
// (reads of the change log run theirs in a short transaction holding the
// calendar's change lock) and holds at most one connection at a time.
//
// Reads share one step: rows are fetched, then parsed and privacy-filtered a
// batch at a time (readBatch), and only then handed on.
class DBBackend final : public CalendarStore, public UserVerifier {
 public:
  // executor runs the parsing of a batch on several threads; without one the
  // caller's thread does all of it. It must outlive the store. A positive
  // authCacheTtl lets VerifyUser skip bcrypt for credentials it confirmed
  // against the same stored hash within that time.
  DBBackend(std::unique_ptr<PgPool> pool, std::string redactionText,
            WorkerPool* executor = nullptr,
            std::chrono::seconds authCacheTtl = std::chrono::seconds(0));
  ~DBBackend() override;

  Result<std::string> CurrentUserPrincipal(const RequestContext& ctx) override;
  Result<std::string> CalendarHomeSetPath(const RequestContext& ctx) override;

  // Grantees whose mode is not exactly "read-write" get readOnly set.
  Result<std::vector<CalendarInfo>> ListCalendars(const RequestContext& ctx) override;
  Result<CalendarInfo> GetCalendar(const RequestContext& ctx, std::string_view path) override;
  Status CreateCalendar(const RequestContext& ctx, const CalendarInfo& calendar) override;

  // Holds every stored text of the calendar, but builds the trees a batch at
  // a time; a failure in a later batch still fails the whole call.
  Status ForEachCalendarObject(const RequestContext& ctx, std::string_view calendarPath,
                               const CalendarQueryRequest* query,
                               const ObjectVisitor& visit) override;
  // Reads each calendar once: one access check and one statement for all its
  // paths, so the answer is a snapshot per calendar.
  std::vector<Result<ObjectRecord>> GetCalendarObjects(const RequestContext& ctx,
                                                       const std::vector<std::string>& paths,
                                                       const DataRequest& request) override;
  Result<ObjectRecord> GetCalendarObject(const RequestContext& ctx, std::string_view path,
                                         const DataRequest& request) override;
  // Honours If-Match / If-None-Match (412 "precondition failed"). A requester
  // who is not the owner may not replace an object holding items hidden or
  // redacted for them (403 "object holds items hidden from you"); one hidden
  // from them entirely meets their conditions as a missing object would. An
  // empty object name (a path ending in "/") is 400 "invalid object path".
  Result<ObjectRecord> PutCalendarObject(const RequestContext& ctx, std::string_view path,
                                         const IcsComponent& calendar,
                                         const PutConditions& conditions) override;
  // Same conditions, protection and paths as a store; an object hidden
  // entirely from the requester answers as a missing one (404 "calendar
  // object not found", 412 under If-Match).
  Status DeleteCalendarObject(const RequestContext& ctx, std::string_view path,
                              const PutConditions& conditions) override;

  // Tokens are "urn:orrery:sync:<epoch>:<view>:<revision>": the owner's view
  // moves with every change, the one shared by all other readers only with
  // changes to objects they can see (or could see before the change).
  Result<std::string> CalendarSyncToken(const RequestContext& ctx,
                                        std::string_view calendarPath) override;
  Result<CalendarChanges> CalendarChangesSince(const RequestContext& ctx,
                                               std::string_view calendarPath,
                                               std::string_view token, size_t limit) override;

  Result<bool> VerifyUser(const RequestContext& ctx, std::string_view username,
                          std::string_view password) override;

  // The steps below are internal to the store; they are public so that its
  // tests can drive them directly.

  // Creates the tables if missing (and the change log's columns).
  Status initSchema(const RequestContext& ctx);
  // Drops removal records older than `days` days beyond the newest
  // keepPerCalendar of each calendar; tokens from before them become
  // invalid. Error: "failed to compact change log: %v".
  Status compactChanges(const RequestContext& ctx, int64_t keepPerCalendar, int days);
  // Mirrors users, calendars and grants in one transaction.
  Status syncConfig(const RequestContext& ctx, const Config& config);
  // The requester's user name: the principal without its outer slashes.
  Result<std::string> getUsername(const RequestContext& ctx);
  // The calendar id when the requester may use the calendar in that mode
  // ("write", anything else reads).
  Result<int64_t> checkAccess(const RequestContext& ctx, std::string_view calendarPath,
                              std::string_view requiredMode);
  // Fills the pre-selection columns of rows that lack them or hold them for
  // an older version, until done or stopping() says so; the number filled.
  Result<int64_t> fillPreselection(const std::function<bool()>& stopping);
  // Runs fillPreselection on a thread of its own; the destructor stops it.
  void startPreselectionFill();

  const std::unique_ptr<PgPool> pool;
  const std::string redactionText;
  const CredentialCache& credentialCache() const { return *credentials_; }

  // How much removal history is kept: at least this many records per
  // calendar, and all that are younger than this many days.
  static constexpr int64_t kKeptRemovals = 10000;
  static constexpr int kKeptRemovalDays = 30;

 private:
  const std::unique_ptr<CredentialCache> credentials_;

  // Deletes since start; every so many of them compact the log.
  std::atomic<uint64_t> deletes_{0};

  // The outcome of the access check, with what it learnt on the way, so that
  // the privacy decision needs no lookup of its own.
  struct AccessGrant {
    int64_t calendarID = 0;
    std::string ownerName;  // the calendar owner's user name
    bool owner = false;     // the requester is the owner
    std::string mode;       // the grant's mode; empty for the owner
  };
  Result<AccessGrant> access(const RequestContext& ctx, std::string_view calendarPath,
                             std::string_view requiredMode);
  // The privacy filter: the tree whole for the owner, the filtered view for
  // anyone else; nullopt when nothing of it is visible to the requester.
  std::optional<IcsComponent> filterCalendar(const AccessGrant& grant, IcsComponent calendar) const;

  // What one stored row gives the requester.
  struct RowView {
    enum class Kind { Visible, Hidden, Failed };
    Kind kind = Kind::Hidden;
    ObjectRecord record;          // when Visible
    std::optional<Error> failure;  // when Failed (the text does not parse)
  };
  // The one read step of listings, queries and fetches: parses the rows
  // (several at once on the executor), passes each tree through the privacy
  // filter, then judges the query on what is left, so that it sees only what
  // the requester may see. A text the writer wrote, seen whole and judged
  // already, goes on as it is stored, unparsed; `held` keeps it alive. One
  // view per row, in row order.
  std::vector<RowView> readBatch(const AccessGrant& grant, const std::vector<StoredRow>& rows,
                                 const std::shared_ptr<const void>& held,
                                 const CalendarQueryRequest* query) const;
  // The answers for the paths at `which`, all under the calendar `parent`.
  void getObjectsOfCalendar(const RequestContext& ctx, const std::string& parent,
                            const std::vector<size_t>& which, const std::vector<std::string>& paths,
                            std::vector<std::optional<Result<ObjectRecord>>>& answers);
  Status deleteObject(const RequestContext& ctx, std::string_view path,
                      const PutConditions& conditions);

  WorkerPool* const executor_;
  std::atomic<bool> stopFill_{false};
  std::thread fill_;
};

// The pool settings of the configuration.
PgPoolOptions PoolOptionsOf(const DatabaseConfig& db);

// Builds the pool from config.Database.URL (no connection yet), creates the
// tables, mirrors users, calendars and grants in one transaction and
// compacts the change log.
// Errors: "failed to connect to postgres: %v", "failed to execute schema
// query: %v", and the mirror's messages. Instances starting at once against
// one database take turns (advisory locks) for the schema and the mirror.
// executor as for the constructor.
Result<std::unique_ptr<DBBackend>> NewDBBackend(const RequestContext& ctx, const Config& config,
                                                WorkerPool* executor = nullptr);

}  // namespace orrery
