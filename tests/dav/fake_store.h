// A dumb store for protocol tests: canned objects, a canned failure, and a
// record of what was handed in. Anything no test needs is "Not implemented".
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "store/calendar_store.h"

namespace orrery {

// Backs handler tests by splitting the interface in two: the six discovery, listing and query
// methods return a fixed plain error and touch no state, while the four that create a calendar or
// read, put and delete objects count the call and then either return failWith or act. Tests fill
// the public fields before a call and read the recordings after it.
class FakeStore : public CalendarStore {
 public:
  std::map<std::string, ObjectRecord> objects;
  // Checked after the call is counted and its request or conditions are noted, so those are
  // recorded on a failing call too, whereas puts and created stay as they were.
  std::optional<Error> failWith;  // returned by every operation when set
  std::string putTag = "tag-1";

  int calls = 0;
  // A put lands here and not in objects, so getting the same path afterwards still depends on what
  // the test placed there.
  std::vector<std::pair<std::string, IcsComponent>> puts;
  PutConditions lastConditions;
  std::optional<CalendarInfo> created;
  std::optional<DataRequest> lastRequest;

  Result<std::string> CurrentUserPrincipal(const RequestContext&) override { return notImplemented(); }
  Result<std::string> CalendarHomeSetPath(const RequestContext&) override { return notImplemented(); }
  Result<std::vector<CalendarInfo>> ListCalendars(const RequestContext&) override {
    return notImplemented();
  }
  Result<CalendarInfo> GetCalendar(const RequestContext&, std::string_view) override {
    return notImplemented();
  }
  Result<std::vector<ObjectRecord>> ListCalendarObjects(const RequestContext&, std::string_view,
                                                        const DataRequest&) override {
    return notImplemented();
  }
  Result<std::vector<ObjectRecord>> QueryCalendarObjects(const RequestContext&, std::string_view,
                                                         const CalendarQueryRequest&) override {
    return notImplemented();
  }

  Status CreateCalendar(const RequestContext&, const CalendarInfo& calendar) override {
    ++calls;
    if (failWith) return *failWith;
    // The calendar is kept although the answer below is a refusal, so a test can check what was
    // handed in.
    created = calendar;
    return Error::Status(403, "calendar creation only via config");
  }

  Result<ObjectRecord> GetCalendarObject(const RequestContext&, std::string_view path,
                                         const DataRequest& request) override {
    ++calls;
    lastRequest = request;
    if (failWith) return *failWith;
    auto it = objects.find(std::string(path));
    if (it == objects.end()) return Error::Status(404, "calendar object not found");
    return it->second;
  }

  Result<ObjectRecord> PutCalendarObject(const RequestContext&, std::string_view path,
                                         const IcsComponent& calendar,
                                         const PutConditions& conditions) override {
    ++calls;
    lastConditions = conditions;
    if (failWith) return *failWith;
    puts.emplace_back(std::string(path), calendar);
    ObjectRecord rec;
    rec.path = std::string(path);
    rec.etag = putTag;
    return rec;
  }

  Status DeleteCalendarObject(const RequestContext&, std::string_view path,
                              const PutConditions& conditions) override {
    ++calls;
    lastConditions = conditions;
    if (failWith) return *failWith;
    // erase reports how many entries went, so deleting the same path twice gives success and then
    // 404.
    if (objects.erase(std::string(path)) == 0) return Error::Status(404, "calendar object not found");
    return OkStatus();
  }

 private:
  static Error notImplemented() { return Error::Plain("Not implemented"); }
};

}  // namespace orrery
