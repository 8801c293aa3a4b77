// GET, HEAD, PUT, DELETE and MKCOL on single resources.
#include "base/http_date.h"
#include "base/quote.h"
#include "dav/handlers.h"
#include "dav/media_type.h"
#include "dav/resource.h"
#include "dav/xml.h"

namespace orrery {
namespace {

// An empty etag or an absent time leaves its header out, so a record lacking either is still
// answered.
void setTagAndTime(HttpResponse& res, const ObjectRecord& rec) {
  // Header names go out in the server's canonical capitalisation, as "Dav" does.
  if (!rec.etag.empty()) res.set("Etag", Quote(rec.etag));
  if (rec.modTime) res.set(http::field::last_modified, HttpDate(*rec.modTime));
}

// "set" > "prop" of a mkcol body: the resource type must name a calendar
// collection; the display name is taken along.
Result<CalendarInfo> readMkcolBody(const ServerRequest& req) {
  auto root = ReadRequiredXmlBody(req, kDavNs, "mkcol");
  if (!root) return root.error();
  CalendarInfo info;
  info.path = req.path;
  bool collection = false;
  bool calendar = false;
  for (const XmlElement& set : root->children) {
    // Elements with other local names are passed over, but a "set" or "prop" outside the DAV
    // namespace ends the read with CheckNamespace's error.
    if (set.local != "set") continue;
    if (auto st = CheckNamespace(set, kDavNs); !st) return st.error();
    for (const XmlElement& prop : set.children) {
      if (prop.local != "prop") continue;
      if (auto st = CheckNamespace(prop, kDavNs); !st) return st.error();
      for (const XmlElement& p : prop.children) {
        // A later displayname overwrites an earlier one, even across several "prop" elements.
        if (p.Is(kDavNs, "displayname")) info.name = p.text;
        if (!p.Is(kDavNs, "resourcetype")) continue;
        for (const XmlElement& t : p.children) {
          // Both flags only ever turn true, so the two types count wherever they appear, even in
          // separate "prop" elements.
          collection = collection || t.Is(kDavNs, "collection");
          calendar = calendar || t.Is(kCalDavNs, "calendar");
        }
      }
    }
  }
  if (!collection || !calendar) {
    return Error::Status(400, "caldav: MKCOL request must create a calendar collection");
  }
  return info;
}

}  // namespace

// HEAD takes the same path as GET but does not ask for all properties and skips the text, so its
// body stays empty while the headers still come from the record.
Status ServeGetHead(CalendarStore& store, const ServerRequest& req, HttpResponse& res) {
  const bool head = req.msg.method_string() == "HEAD";
  DataRequest want;
  want.allProps = !head;
  auto rec = store.GetCalendarObject(req.ctx, req.path, want);
  if (!rec) return rec.error();

  // Written whole before anything is set, so a refusal is a clean 500.
  std::string text;
  // Text kept with the record goes out as it is; only without it is rec->data written out, a step
  // that can fail.
  if (!head && rec->text) {
    text = std::string(rec->text->view);
  } else if (!head) {
    auto written = WriteCalendarTextToString(rec->data);
    if (!written) return written.error();
    text = std::move(*written);
  }
  res.result(http::status::ok);
  res.set(http::field::content_type, "text/calendar");
  if (rec->contentLength > 0) res.set(http::field::content_length, std::to_string(rec->contentLength));
  setTagAndTime(res, *rec);
  res.body() = std::move(text);
  return OkStatus();
}

Status ServePut(CalendarStore& store, const ServerRequest& req, HttpResponse& res) {
  // Taken before parsing, and floored to whole seconds because iCalendar times carry no fractions.
  const auto received = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  PutConditions conditions;
  // An absent header reads as an empty string. The conditions go to the store as received; nothing
  // is compared with the current etag here.
  conditions.ifNoneMatch = std::string(req.msg["If-None-Match"]);
  conditions.ifMatch = std::string(req.msg["If-Match"]);

  auto type = ParseMediaType(req.msg[http::field::content_type]);
  if (!type) return Error::Status(400, "caldav: malformed Content-Type: " + type.error().Message());
  if (type->type != "text/calendar") {
    return Error::Status(400, "caldav: unsupported Content-Type " + Quote(type->type));
  }

  StringSource body(req.msg.body());
  auto calendar = ReadCalendarText(body, 4096);
  if (!calendar) {
    return Error::Status(400, "caldav: failed to parse iCalendar: " + calendar.error().Message());
  }
  // Clients that leave DTSTAMP out still mean "written now"; the receipt
  // time is the honest value.
  SupplyMissingDtstamp(*calendar, received);

  auto rec = store.PutCalendarObject(req.ctx, req.path, *calendar, conditions);
  if (!rec) return rec.error();
  res.result(http::status::created);
  setTagAndTime(res, *rec);
  // Encoded as hrefs are, so no path can split the answer.
  if (!rec->path.empty()) res.set(http::field::location, EscapePath(rec->path));
  res.body().clear();
  return OkStatus();
}

Status ServeDelete(CalendarStore& store, const ServerRequest& req, HttpResponse&) {
  PutConditions conditions;
  // Only If-Match is passed on; ifNoneMatch keeps its default.
  conditions.ifMatch = std::string(req.msg["If-Match"]);
  return store.DeleteCalendarObject(req.ctx, req.path, conditions);
}

Status ServeMkcol(CalendarStore& store, const ServerRequest& req, HttpResponse&) {
  // Checked before the body is read: "/a/b/c" passes, while "/a/b" is a HomeSet and gets 403
  // whatever was sent.
  if (ClassifyPath(req.path) != ResourceClass::Calendar) {
    return Error::Status(403, "caldav: calendar creation not allowed at given location");
  }
  CalendarInfo info;
  info.path = req.path;
  if (!req.msg.body().empty()) {
    auto fromBody = readMkcolBody(req);
    if (!fromBody) return fromBody.error();
    // The whole struct is replaced, path included, which works because readMkcolBody fills in
    // req.path itself. An empty body skips this and creates the calendar from the path alone.
    info = std::move(*fromBody);
  }
  return store.CreateCalendar(req.ctx, info);
}

}  // namespace orrery
