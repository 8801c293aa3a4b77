/*
 * Answers a PROPFIND: reads which properties are wanted, works out from the path class and the
 * Depth header which resources are covered, and writes their responses into one multistatus
 * document. Body and depth are read before the store is asked, so a malformed request costs no
 * lookup. A single Propfind holds the writer for the whole request; collect picks the resources
 * and adds them parent first. Objects listed from a calendar pass through an ObjectResponses that
 * shares that writer and must be finished before anything else is added. The document is closed
 * only once collect has succeeded.
 */
#include <optional>
#include <string>

#include "dav/handlers.h"
#include "dav/multistatus.h"
#include "dav/properties.h"
#include "dav/resource.h"
#include "dav/xml.h"

namespace orrery {
namespace {

// An absent body counts as allprop. When several forms are present, propname wins over allprop and
// allprop over prop, whatever their order in the body. With none of them the kind stays None,
// which AnswerProperties turns into a 400.
Result<PropRequest> readPropfind(const std::optional<XmlElement>& body) {
  PropRequest req;
  if (!body) {
    req.kind = PropRequest::Kind::AllProp;
    return req;
  }
  bool propName = false, allProp = false, prop = false;
  for (const XmlElement& child : body->children) {
    if (child.local == "propname") {
      propName = true;
    } else if (child.local == "allprop") {
      allProp = true;
    } else if (child.local == "prop" || child.local == "include") {
      if (Status st = CheckNamespace(child, kDavNs); !st) return st.error();
      if (child.local == "prop") {
        prop = true;
        AddRequestedNames(req, child);
      }
    }
  }
  if (propName) {
    req.kind = PropRequest::Kind::PropName;
  } else if (allProp) {
    req.kind = PropRequest::Kind::AllProp;
  } else if (prop) {
    req.kind = PropRequest::Kind::Prop;
  }
  // Names are gathered before the winning form is known, so a body with both allprop and prop has
  // to shed them here.
  if (req.kind != PropRequest::Kind::Prop) req.names.clear();
  return req;
}

// Collects the responses of one PROPFIND; nothing reaches the answer unless
// every store call succeeds (a large answer already on its way is broken
// off instead, so the client cannot take it for whole).
class Propfind {
 public:
  Propfind(CalendarStore& store, const RequestContext& ctx, const PropRequest& req,
           WorkerPool* executor)
      : store_(store), ctx_(ctx), req_(req), executor_(executor), out_(ctx.stream) {}

  Status Add(std::string href, const PropertyTable& table) {
    auto response = AnswerProperties(std::move(href), table, req_);
    if (!response) return response.error();
    out_.Add(*response);
    // A client that has left is reported as a failure, so collect stops walking the store instead
    // of filling a document nobody reads.
    return out_.Gone() ? Status(AnswerAbandoned()) : OkStatus();
  }

  Status AddPrincipal() {
    auto principal = store_.CurrentUserPrincipal(ctx_);
    if (!principal) return principal.error();
    auto homeSet = store_.CalendarHomeSetPath(ctx_);
    if (!homeSet) return homeSet.error();
    return Add(*principal, PrincipalProperties(*principal, *homeSet));
  }

  Status AddHomeSet() {
    auto principal = store_.CurrentUserPrincipal(ctx_);
    if (!principal) return principal.error();
    auto homeSet = store_.CalendarHomeSetPath(ctx_);
    if (!homeSet) return homeSet.error();
    return Add(*homeSet, HomeSetProperties(*principal));
  }

  // The calendar's own response goes straight to out_, ahead of its objects. Finish must run
  // before this returns: the next calendar is written directly too, and batches still pending
  // would otherwise land behind it.
  Status AddCalendar(const CalendarInfo& calendar, bool withObjects) {
    if (Status st = Add(calendar.path, CalendarProperties(store_, ctx_, calendar)); !st) return st;
    if (!withObjects) return OkStatus();
    ObjectResponses objects(store_, ctx_, req_, out_, executor_);
    Status listed =
        store_.ForEachCalendarObject(ctx_, calendar.path, nullptr, [&](ObjectRecord&& object) {
          objects.Add(std::move(object));
          return out_.Gone() ? Status(AnswerAbandoned()) : OkStatus();
        });
    // The store's failure is returned ahead of any failure met while answering objects, which only
    // Finish reports.
    if (!listed) return listed;
    return objects.Finish();
  }

  Status AddAllCalendars(bool withObjects) {
    auto calendars = store_.ListCalendars(ctx_);
    if (!calendars) return calendars.error();
    for (const CalendarInfo& calendar : *calendars) {
      if (Status st = AddCalendar(calendar, withObjects); !st) return st;
    }
    return OkStatus();
  }

  Status AddObject(const ObjectRecord& object) {
    return Add(object.path, ObjectProperties(store_, ctx_, object));
  }

  Status Finish(HttpResponse& res) { return out_.Finish(res); }

 private:
  CalendarStore& store_;
  const RequestContext& ctx_;
  const PropRequest& req_;
  WorkerPool* executor_;
  MultistatusWriter out_;
};

// Adds the resources that the path and depth cover. A path of the right class that is not the
// current user's own adds nothing and still succeeds, so the answer is a multistatus without
// responses rather than an error.
Status collect(Propfind& pf, CalendarStore& store, const ServerRequest& req, Depth depth) {
  const RequestContext& ctx = req.ctx;
  switch (ClassifyPath(req.path)) {
    case ResourceClass::Root: {
      auto principal = store.CurrentUserPrincipal(ctx);
      if (!principal) return principal.error();
      return pf.Add(*principal, RootProperties(*principal));
    }
    case ResourceClass::Principal: {
      auto principal = store.CurrentUserPrincipal(ctx);
      if (!principal) return principal.error();
      if (req.path != *principal) return OkStatus();
      if (Status st = pf.AddPrincipal(); !st) return st;
      if (depth == Depth::Zero) return OkStatus();
      if (Status st = pf.AddHomeSet(); !st) return st;
      // Depth one stops at the home set; only infinity goes on to the calendars and their objects.
      if (depth != Depth::Infinity) return OkStatus();
      return pf.AddAllCalendars(true);
    }
    case ResourceClass::HomeSet: {
      auto homeSet = store.CalendarHomeSetPath(ctx);
      if (!homeSet) return homeSet.error();
      if (req.path != *homeSet) return OkStatus();
      if (Status st = pf.AddHomeSet(); !st) return st;
      if (depth == Depth::Zero) return OkStatus();
      // From the home set the calendars are one level down and their objects two, so depth one
      // lists calendars without objects.
      return pf.AddAllCalendars(depth == Depth::Infinity);
    }
    case ResourceClass::Calendar: {
      auto calendar = store.GetCalendar(ctx, req.path);
      if (!calendar) return calendar.error();
      return pf.AddCalendar(*calendar, depth != Depth::Zero);
    }
    case ResourceClass::Object: {
      auto object = store.GetCalendarObject(ctx, req.path, DataRequest{});
      if (!object) return object.error();
      return pf.AddObject(*object);
    }
    case ResourceClass::Other:
      return OkStatus();
  }
  return OkStatus();
}

}  // namespace

Status ServePropfind(CalendarStore& store, const ServerRequest& req, HttpResponse& res,
                     WorkerPool* executor) {
  auto body = ReadOptionalXmlBody(req, kDavNs, "propfind");
  if (!body.ok()) return body.error();
  auto propReq = readPropfind(body.value());
  if (!propReq) return propReq.error();
  auto depth = ReadDepth(req.msg);
  if (!depth) return depth.error();

  Propfind pf(store, req.ctx, *propReq, executor);
  if (Status st = collect(pf, store, req, *depth); !st) return st;
  return pf.Finish(res);
}

}  // namespace orrery
