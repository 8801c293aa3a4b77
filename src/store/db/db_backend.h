// The calendar store on PostgreSQL.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "store/calendar_store.h"

namespace orrery {

class PgPool;
struct PgPoolOptions;

// Made once at start and never changed; safe for any number of concurrent
// requests. Every operation runs single statements on pooled connections and
// holds at most one connection at a time.
class DBBackend final : public CalendarStore, public UserVerifier {
 public:
  DBBackend(std::unique_ptr<PgPool> pool, std::string redactionText);
  ~DBBackend() override;

  Result<std::string> CurrentUserPrincipal(const RequestContext& ctx) override;
  Result<std::string> CalendarHomeSetPath(const RequestContext& ctx) override;

  // Grantees whose mode is not exactly "read-write" get readOnly set.
  Result<std::vector<CalendarInfo>> ListCalendars(const RequestContext& ctx) override;
  Result<CalendarInfo> GetCalendar(const RequestContext& ctx, std::string_view path) override;
  Status CreateCalendar(const RequestContext& ctx, const CalendarInfo& calendar) override;

  Result<std::vector<ObjectRecord>> ListCalendarObjects(const RequestContext& ctx,
                                                        std::string_view calendarPath,
                                                        const DataRequest& request) override;
  Result<std::vector<ObjectRecord>> QueryCalendarObjects(const RequestContext& ctx,
                                                         std::string_view calendarPath,
                                                         const CalendarQueryRequest& query) override;
  Result<ObjectRecord> GetCalendarObject(const RequestContext& ctx, std::string_view path,
                                         const DataRequest& request) override;
  // Reads each calendar once: one access check and one statement for all its
  // paths, so the answer is a snapshot per calendar.
  std::vector<Result<ObjectRecord>> GetCalendarObjects(const RequestContext& ctx,
                                                       const std::vector<std::string>& paths,
                                                       const DataRequest& request) override;
  // Holds every stored text, but builds the trees a batch at a time and
  // several at once; a failure in a later batch still fails the whole call.
  Status ForEachCalendarObject(const RequestContext& ctx, std::string_view calendarPath,
                               const CalendarQueryRequest* query,
                               const std::function<Status(ObjectRecord&&)>& visit) override;
  // Honours If-Match / If-None-Match (412 "precondition failed"). A requester
  // who is not the owner may not replace an object holding items hidden or
  // redacted for them (403 "object holds items hidden from you").
  Result<ObjectRecord> PutCalendarObject(const RequestContext& ctx, std::string_view path,
                                         const IcsComponent& calendar,
                                         const PutConditions& conditions) override;
  // Same conditions and protection as a store; an object hidden entirely from
  // the requester answers 404 "calendar object not found".
  Status DeleteCalendarObject(const RequestContext& ctx, std::string_view path,
                              const PutConditions& conditions) override;

  Result<bool> VerifyUser(const RequestContext& ctx, std::string_view username,
                          std::string_view password) override;

  // The steps below are internal to the store; they are public so that its
  // tests can drive them directly.

  // Creates the four tables if missing.
  Status initSchema(const RequestContext& ctx);
  // Mirrors users, calendars and grants in one transaction.
  Status syncConfig(const RequestContext& ctx, const Config& config);
  // The requester's user name: the principal without its outer slashes.
  Result<std::string> getUsername(const RequestContext& ctx);
  // The calendar id when the requester may use the calendar in that mode
  // ("write", anything else reads).
  Result<int64_t> checkAccess(const RequestContext& ctx, std::string_view calendarPath,
                              std::string_view requiredMode);
  // The tree as the requester may see it; nullopt when nothing is visible.
  Result<std::optional<IcsComponent>> filterCalendar(const RequestContext& ctx, int64_t calendarID,
                                                     IcsComponent calendar);

  const std::unique_ptr<PgPool> pool;
  const std::string redactionText;

 private:
  struct AccessGrant {
    int64_t calendarID = 0;
    bool owner = false;
    std::string mode;  // the grant's mode; empty for the owner
  };
  Result<AccessGrant> access(const RequestContext& ctx, std::string_view calendarPath,
                             std::string_view requiredMode);
  // The owner of the calendar once per batch of count objects, one result
  // per object.
  Result<std::vector<Result<std::string>>> ownerLookups(const RequestContext& ctx,
                                                        int64_t calendarID, size_t count);
  // The answers for the paths at `which`, all under the calendar `parent`.
  void getObjectsOfCalendar(const RequestContext& ctx, const std::string& parent,
                            const std::vector<size_t>& which, const std::vector<std::string>& paths,
                            std::vector<std::optional<Result<ObjectRecord>>>& answers);
  // filterCalendar for each object of one calendar, given the result of
  // each one's owner lookup; drops what is invisible.
  Status filterEach(const RequestContext& ctx, const std::vector<Result<std::string>>& owners,
                    std::vector<ObjectRecord>& objects);
  Result<std::vector<ObjectRecord>> listObjects(const RequestContext& ctx,
                                                std::string_view calendarPath);
};

// The pool settings of the configuration.
PgPoolOptions PoolOptionsOf(const DatabaseConfig& db);

// Builds the pool from config.Database.URL (no connection yet), creates the
// four tables and mirrors users, calendars and grants in one transaction.
// Errors: "failed to connect to postgres: %v", "failed to execute schema
// query: %v", and the mirror's messages. Instances starting at once against
// one database take turns (advisory locks) for the schema and the mirror.
Result<std::unique_ptr<DBBackend>> NewDBBackend(const RequestContext& ctx, const Config& config);

}  // namespace orrery
