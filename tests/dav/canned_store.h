// A dumb store for protocol tests: canned records and errors, and a note of
// the last query handed over. Access rules are the real store's business and
// are tested against it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/beast/http.hpp>

#include "base/http.h"
#include "store/calendar_store.h"

namespace orrery::testing {

// Tests fill the public fields and the read methods answer from them. The RequestContext is
// ignored, so each requester gets the same answers. Listing goes through GetCalendar, so a
// calendar has to be in calendars before its entry in objects can be listed, whereas
// GetCalendarObject searches objects alone.
class CannedStore : public CalendarStore {
 public:
  std::string principal = "/owner1/";
  std::string homeSet = "/owner1/calendars/";
  std::optional<Error> principalError;
  std::vector<CalendarInfo> calendars;
  std::map<std::string, std::vector<ObjectRecord>> objects;  // by calendar path
  std::map<std::string, Error> objectErrors;                 // by object path

  std::optional<CalendarQueryRequest> lastQuery;
  // Holds one entry for each GetCalendarObject call, in call order and including failed ones,
  // since the entry is added before the lookup.
  std::vector<std::pair<std::string, DataRequest>> fetched;

  Result<std::string> CurrentUserPrincipal(const RequestContext&) override {
    if (principalError) return *principalError;
    return principal;
  }
  Result<std::string> CalendarHomeSetPath(const RequestContext&) override { return homeSet; }
  Result<std::vector<CalendarInfo>> ListCalendars(const RequestContext&) override {
    return calendars;
  }
  Result<CalendarInfo> GetCalendar(const RequestContext&, std::string_view path) override {
    // Paths are compared as plain text, so "/owner1/calendars/work" does not match a calendar
    // stored as "/owner1/calendars/work/".
    for (const CalendarInfo& c : calendars) {
      if (c.path == path) return c;
    }
    return Error::Status(404, "calendar not found");
  }
  Status CreateCalendar(const RequestContext&, const CalendarInfo&) override {
    return Error::Plain("Not implemented");
  }
  Result<std::vector<ObjectRecord>> ListCalendarObjects(const RequestContext&,
                                                        std::string_view calendarPath,
                                                        const DataRequest&) override {
    // A known calendar without an entry in objects gives an empty list, not a 404, because
    // operator[] creates the entry. Checking the calendar first keeps unknown paths from being
    // added.
    if (GetCalendar({}, calendarPath).ok()) return objects[std::string(calendarPath)];
    return Error::Status(404, "calendar not found");
  }
  Result<std::vector<ObjectRecord>> QueryCalendarObjects(const RequestContext& ctx,
                                                         std::string_view calendarPath,
                                                         const CalendarQueryRequest& q) override {
    // Recorded before the listing, so the query is kept even when the calendar is unknown. Nothing
    // in q narrows the result: the calendar's whole list comes back.
    lastQuery = q;
    return ListCalendarObjects(ctx, calendarPath, q.compRequest);
  }
  Result<ObjectRecord> GetCalendarObject(const RequestContext&, std::string_view path,
                                         const DataRequest& req) override {
    fetched.emplace_back(std::string(path), req);
    // A canned error wins over a record with the same path, and needs no such record to exist.
    if (auto e = objectErrors.find(std::string(path)); e != objectErrors.end()) return e->second;
    for (const auto& [cal, list] : objects) {
      for (const ObjectRecord& o : list) {
        if (o.path == path) return o;
      }
    }
    return Error::Status(404, "calendar object not found");
  }
  Result<ObjectRecord> PutCalendarObject(const RequestContext&, std::string_view,
                                         const IcsComponent&, const PutConditions&) override {
    return Error::Plain("Not implemented");
  }
  Status DeleteCalendarObject(const RequestContext&, std::string_view,
                              const PutConditions&) override {
    return Error::Plain("Not implemented");
  }
};

// A small valid calendar holding one event.
inline IcsComponent OneEvent(const std::string& uid) {
  auto prop = [](std::string name, std::string value) {
    return IcsProperty{name, {}, std::move(value)};
  };
  IcsComponent event{"VEVENT", {}, {}};
  event.props["UID"] = {prop("UID", uid)};
  event.props["DTSTAMP"] = {prop("DTSTAMP", "20240101T000000Z")};
  // The event is copied into the calendar here, so its properties must be set before this line.
  IcsComponent cal{"VCALENDAR", {}, {event}};
  cal.props["PRODID"] = {prop("PRODID", "-//t//t")};
  cal.props["VERSION"] = {prop("VERSION", "2.0")};
  return cal;
}

// The text OneEvent is written as, escaped for the document.
inline std::string OneEventXml(const std::string& uid) {
  // DTSTAMP stands before UID although OneEvent sets UID first. The uid is inserted as it is, so
  // it must hold nothing that XML or iCalendar text would escape.
  return "BEGIN:VCALENDAR&#xD;&#xA;PRODID:-//t//t&#xD;&#xA;VERSION:2.0&#xD;&#xA;"
         "BEGIN:VEVENT&#xD;&#xA;DTSTAMP:20240101T000000Z&#xD;&#xA;UID:" +
         uid + "&#xD;&#xA;END:VEVENT&#xD;&#xA;END:VCALENDAR&#xD;&#xA;";
}

// A request as the dispatcher hands it over.
struct TestRequest {
  HttpRequest msg;
  std::string path;

  TestRequest(std::string method, std::string p, std::string body = {},
              std::string contentType = "application/xml")
      : path(std::move(p)) {
    msg.method_string(method);
    // Reads the member, because p has already been moved from.
    msg.target(path);
    // The default content type is sent even with an empty body. To leave the header out, pass an
    // empty contentType along with an empty body.
    if (!body.empty() || !contentType.empty()) {
      msg.set(boost::beast::http::field::content_type, contentType);
    }
    msg.body() = std::move(body);
  }
  ServerRequest Server() const {
    return ServerRequest{msg, path, "", "127.0.0.1:1", RequestContext{"/owner1/"}};
  }
};

}  // namespace orrery::testing
