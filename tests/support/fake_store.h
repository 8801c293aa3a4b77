// A dumb store for protocol tests: canned calendars, objects and failures,
// and a record of what was handed in. Access rules and privacy are the real
// store's business and are tested against it. It implements only the core
// of the interface, so protocol tests drive the calls production drives.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/calendar_store.h"

namespace orrery::testing {

class FakeStore : public CalendarStore {
 public:
  std::string principal = "/owner1/";
  std::string homeSet = "/owner1/calendars/";
  std::optional<Error> principalError;  // CurrentUserPrincipal only
  std::optional<Error> failWith;        // every operation, when set
  std::vector<CalendarInfo> calendars;
  // By calendar path, in listing order; an object is found by its path in
  // any of them, whether or not the calendar is in `calendars`.
  std::map<std::string, std::vector<ObjectRecord>> objects;
  std::map<std::string, Error> objectErrors;  // fetching these paths fails so
  std::string putTag = "tag-1";

  // Calls of the object and creation operations.
  int calls = 0;
  std::vector<std::pair<std::string, IcsComponent>> puts;
  PutConditions lastConditions;
  std::optional<CalendarInfo> created;
  std::optional<DataRequest> lastRequest;
  std::optional<CalendarQueryRequest> lastQuery;
  std::vector<std::pair<std::string, DataRequest>> fetched;

  // Files the record under its calendar (the path up to its last "/").
  ObjectRecord& AddObject(ObjectRecord rec) {
    std::vector<ObjectRecord>& list = objects[rec.path.substr(0, rec.path.rfind('/') + 1)];
    list.push_back(std::move(rec));
    return list.back();
  }
  ObjectRecord* FindObject(std::string_view path) {
    for (auto& [calendar, list] : objects) {
      for (ObjectRecord& o : list) {
        if (o.path == path) return &o;
      }
    }
    return nullptr;
  }

  Result<std::string> CurrentUserPrincipal(const RequestContext&) override {
    if (failWith) return *failWith;
    if (principalError) return *principalError;
    return principal;
  }
  Result<std::string> CalendarHomeSetPath(const RequestContext&) override {
    if (failWith) return *failWith;
    return homeSet;
  }
  Result<std::vector<CalendarInfo>> ListCalendars(const RequestContext&) override {
    if (failWith) return *failWith;
    return calendars;
  }
  Result<CalendarInfo> GetCalendar(const RequestContext&, std::string_view path) override {
    if (failWith) return *failWith;
    for (const CalendarInfo& c : calendars) {
      if (c.path == path) return c;
    }
    return Error::Status(404, "calendar not found");
  }
  Status CreateCalendar(const RequestContext&, const CalendarInfo& calendar) override {
    ++calls;
    if (failWith) return *failWith;
    created = calendar;
    return Error::Status(403, "calendar creation only via config");
  }

  Status ForEachCalendarObject(const RequestContext& ctx, std::string_view calendarPath,
                               const CalendarQueryRequest* query,
                               const ObjectVisitor& visit) override {
    ++calls;
    if (query != nullptr) lastQuery = *query;
    if (failWith) return *failWith;
    auto calendar = GetCalendar(ctx, calendarPath);
    if (!calendar.ok()) return calendar.error();
    for (const ObjectRecord& o : objects[std::string(calendarPath)]) {
      if (Status st = visit(ObjectRecord(o)); !st.ok()) return st;
    }
    return OkStatus();
  }
  std::vector<Result<ObjectRecord>> GetCalendarObjects(const RequestContext& ctx,
                                                       const std::vector<std::string>& paths,
                                                       const DataRequest& request) override {
    std::vector<Result<ObjectRecord>> out;
    for (const std::string& path : paths) out.push_back(GetCalendarObject(ctx, path, request));
    return out;
  }
  Result<ObjectRecord> GetCalendarObject(const RequestContext&, std::string_view path,
                                         const DataRequest& request) override {
    // Multigets fetch from several threads at once.
    std::lock_guard<std::mutex> lock(fetchMu_);
    ++calls;
    lastRequest = request;
    fetched.emplace_back(std::string(path), request);
    if (failWith) return *failWith;
    if (auto e = objectErrors.find(std::string(path)); e != objectErrors.end()) return e->second;
    if (const ObjectRecord* o = FindObject(path)) return *o;
    return Error::Status(404, "calendar object not found");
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
    for (auto& [calendar, list] : objects) {
      for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->path != path) continue;
        list.erase(it);
        return OkStatus();
      }
    }
    return Error::Status(404, "calendar object not found");
  }
 private:
  std::mutex fetchMu_;
};

// A small valid calendar holding one event.
inline IcsComponent OneEvent(const std::string& uid) {
  auto prop = [](std::string name, std::string value) {
    return IcsProperty{name, {}, std::move(value)};
  };
  IcsComponent event{"VEVENT", {}, {}};
  event.props["UID"] = {prop("UID", uid)};
  event.props["DTSTAMP"] = {prop("DTSTAMP", "20240101T000000Z")};
  IcsComponent cal{"VCALENDAR", {}, {event}};
  cal.props["PRODID"] = {prop("PRODID", "-//t//t")};
  cal.props["VERSION"] = {prop("VERSION", "2.0")};
  return cal;
}

// The text OneEvent is written as, escaped for the document.
inline std::string OneEventXml(const std::string& uid) {
  return "BEGIN:VCALENDAR&#xD;&#xA;PRODID:-//t//t&#xD;&#xA;VERSION:2.0&#xD;&#xA;"
         "BEGIN:VEVENT&#xD;&#xA;DTSTAMP:20240101T000000Z&#xD;&#xA;UID:" +
         uid + "&#xD;&#xA;END:VEVENT&#xD;&#xA;END:VCALENDAR&#xD;&#xA;";
}

}  // namespace orrery::testing
