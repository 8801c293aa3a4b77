// The seam between the protocol layer and the calendar store. Nothing here
// knows about the database.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ics/ics.h"

namespace orrery {

using UtcTime = std::chrono::sys_seconds;

struct CalendarInfo {
  std::string path;  // ends in "/"
  std::string name;
  std::string description;
  int64_t maxResourceSize = 0;  // 0: no limit stated
  std::vector<std::string> supportedComponentSet;
  // The requester may read but not write (a grant other than "read-write").
  bool readOnly = false;
};

// A text that lives in something else (a result of the database, say) and
// is kept alive with it, so that handing it on copies nothing.
struct SharedText {
  std::string_view view;
  std::shared_ptr<const void> owner;

  static SharedText Copy(std::string text) {
    auto held = std::make_shared<const std::string>(std::move(text));
    return SharedText{*held, held};
  }
};

struct ObjectRecord {
  std::string path;
  std::optional<UtcTime> modTime;  // unset: not reported
  int64_t contentLength = 0;       // 0: not reported
  std::string etag;                // bare token, may be empty
  IcsComponent data;
  // When set, the writer's text of the object, which data then need not
  // hold: stored text known to be what the writer would write again.
  std::optional<SharedText> text;
};

// The components and properties a client asked for in calendar data.
struct DataRequest {
  std::string name;
  bool allProps = false;
  std::vector<std::string> props;
  bool allComps = false;
  std::vector<DataRequest> comps;
};

struct TextCondition {
  std::string text;
  bool negate = false;
  std::string collation;  // as the client named it; empty for the default
};

struct ParameterFilter {
  std::string name;
  bool isNotDefined = false;
  std::optional<TextCondition> textMatch;
};

struct PropertyFilter {
  std::string name;
  bool isNotDefined = false;
  std::optional<UtcTime> start, end;
  std::optional<TextCondition> textMatch;
  std::vector<ParameterFilter> params;
};

struct ComponentFilter {
  std::string name;
  bool isNotDefined = false;
  std::optional<UtcTime> start, end;
  std::vector<PropertyFilter> props;
  std::vector<ComponentFilter> comps;
};

struct CalendarQueryRequest {
  DataRequest compRequest;
  ComponentFilter filter;
};

// Takes one record of a listing, on the caller's thread; a failure it
// returns ends the listing with that failure.
using ObjectVisitor = std::function<Status(ObjectRecord&&)>;

// Raw "If-Match" / "If-None-Match" header values (first header of each),
// empty when absent.
struct PutConditions {
  std::string ifMatch;
  std::string ifNoneMatch;
};

// What changed in a calendar since a sync token, as the requester sees it.
struct CalendarChanges {
  // False when the token is malformed, of another calendar or view, from
  // the future, or older than the kept history; nothing else is then set.
  bool tokenValid = true;
  std::string token;                 // the token to continue from
  std::vector<std::string> changed;  // created or replaced members' paths
  std::vector<std::string> removed;  // removed, or no longer visible
  bool truncated = false;            // limit reached; token continues from there
};

// Every operation takes the request context first (it names the requester)
// and is safe to call from many threads at once. Refusals are StatusErrors:
// 400 "invalid object path", 403 "access denied", 403 "read-only access",
// 403 "calendar creation only via config", 404 "calendar not found",
// 404 "calendar object not found". Anything else is a plain error (500).
class CalendarStore {
 public:
  CalendarStore() = default;
  CalendarStore(const CalendarStore&) = delete;
  CalendarStore& operator=(const CalendarStore&) = delete;
  virtual ~CalendarStore() = default;

  // The requester's principal path "/<user>/".
  virtual Result<std::string> CurrentUserPrincipal(const RequestContext& ctx) = 0;
  // The requester's calendar home set "/<user>/calendars/".
  virtual Result<std::string> CalendarHomeSetPath(const RequestContext& ctx) = 0;

  // Calendars the requester owns or holds a grant on, each once.
  virtual Result<std::vector<CalendarInfo>> ListCalendars(const RequestContext& ctx) = 0;
  // One calendar's record, after the read check.
  virtual Result<CalendarInfo> GetCalendar(const RequestContext& ctx, std::string_view path) = 0;
  // Always refused: calendars come from the configuration.
  virtual Status CreateCalendar(const RequestContext& ctx, const CalendarInfo& calendar) = 0;

  // Reading objects. The store fetches, parses and privacy-filters in
  // batches; callers only build answers from the records they are handed.
  // Every store implements these three; the collectors below are built on
  // them, so that tests and production drive the same calls.

  // The objects of the calendar the requester may see, privacy-filtered,
  // handed to visit one at a time in the store's order, so that neither side
  // need hold them all at once. query is the calendar-query handed over
  // (nullptr for a plain listing); it does not narrow the objects today. Any
  // failure, the visitor's included, ends the call with that failure; the
  // caller must then discard what it was handed.
  virtual Status ForEachCalendarObject(const RequestContext& ctx, std::string_view calendarPath,
                                       const CalendarQueryRequest* query,
                                       const ObjectVisitor& visit) = 0;
  // The objects at these paths, each answered as GetCalendarObject answers
  // it, in the same order; a repeated path is answered again. A store may
  // read each calendar once for all its paths.
  virtual std::vector<Result<ObjectRecord>> GetCalendarObjects(const RequestContext& ctx,
                                                               const std::vector<std::string>& paths,
                                                               const DataRequest& request) = 0;
  // One object, privacy-filtered; 404 when nothing of it is visible.
  virtual Result<ObjectRecord> GetCalendarObject(const RequestContext& ctx, std::string_view path,
                                                 const DataRequest& request) = 0;

  // Every object of the calendar the requester may see, collected from
  // ForEachCalendarObject. The data request does not narrow the records.
  Result<std::vector<ObjectRecord>> ListCalendarObjects(const RequestContext& ctx,
                                                        std::string_view calendarPath,
                                                        const DataRequest& request) {
    (void)request;
    return collectObjects(ctx, calendarPath, nullptr);
  }
  // The same objects as the listing: the query is handed over but does not
  // narrow them.
  Result<std::vector<ObjectRecord>> QueryCalendarObjects(const RequestContext& ctx,
                                                         std::string_view calendarPath,
                                                         const CalendarQueryRequest& query) {
    return collectObjects(ctx, calendarPath, &query);
  }
  // The calendar's current sync token, a URI that changes with every change
  // the requester can see and only then. Stores without change tracking
  // answer 404.
  virtual Result<std::string> CalendarSyncToken(const RequestContext& ctx,
                                                std::string_view calendarPath) {
    (void)ctx, (void)calendarPath;
    return Error::Status(404, "sync tokens not supported");
  }
  // The members changed and removed since the token, oldest change first
  // (empty token: nothing listed, only the current token). With a limit
  // above 0 at most that many paths are listed and the rest is left to the
  // token given back.
  virtual Result<CalendarChanges> CalendarChangesSince(const RequestContext& ctx,
                                                       std::string_view calendarPath,
                                                       std::string_view token, size_t limit) {
    (void)ctx, (void)calendarPath, (void)token, (void)limit;
    return Error::Status(501, "caldav: sync-collection not supported");
  }

  // Stores (creates or replaces) the object; returns its new entity tag.
  virtual Result<ObjectRecord> PutCalendarObject(const RequestContext& ctx, std::string_view path,
                                                 const IcsComponent& calendar,
                                                 const PutConditions& conditions) = 0;
  // Removes the object; 404 when none is stored at the path.
  virtual Status DeleteCalendarObject(const RequestContext& ctx, std::string_view path,
                                      const PutConditions& conditions) = 0;

 private:
  Result<std::vector<ObjectRecord>> collectObjects(const RequestContext& ctx,
                                                   std::string_view calendarPath,
                                                   const CalendarQueryRequest* query) {
    std::vector<ObjectRecord> all;
    Status st = ForEachCalendarObject(ctx, calendarPath, query, [&all](ObjectRecord&& object) {
      all.push_back(std::move(object));
      return OkStatus();
    });
    if (!st.ok()) return st.error();
    return all;
  }
};

}  // namespace orrery
