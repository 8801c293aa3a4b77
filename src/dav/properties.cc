/*
 * Builds property tables for the kinds of resource and turns them into responses, singly or, for
 * many objects, in batches. A table pairs names with functions that write the value, so
 * AnswerProperties runs only those it needs and sorts the results into propstats by status.
 * ObjectResponses queues objects, has one batch built on the executor while the next is gathered,
 * and passes the bytes to the writer in the order they were added. At most one batch is in flight
 * and failure_ keeps the first failure. Finish must be called to write what is still queued.
 */
#include "dav/properties.h"

#include "base/batching.h"
#include "base/http_date.h"
#include "base/parallel.h"
#include "base/quote.h"
#include "ics/ics.h"

namespace orrery {
namespace {

PropertyValue text(std::string value) {
  // The function owns its copy of the value, so the table may outlive the string it was made from.
  return [value = std::move(value)](XmlOut& x) {
    x.Text(value);
    return OkStatus();
  };
}

PropertyValue principalHref(std::string principal) {
  return [principal = std::move(principal)](XmlOut& x) {
    // No namespace is given because the enclosing current-user-principal element already declares
    // the DAV one.
    x.Href(principal);
    return OkStatus();
  };
}

// Asked of the store at answer time, as the value may be refused.
PropertyValue askedPrincipalHref(CalendarStore& store, const RequestContext& ctx) {
  return [&store, &ctx](XmlOut& x) -> Status {
    auto principal = store.CurrentUserPrincipal(ctx);
    if (!principal) return principal.error();
    x.Href(*principal);
    return OkStatus();
  };
}

PropertyValue askedSyncToken(CalendarStore& store, const RequestContext& ctx,
                             const std::string& calendarPath) {
  // Holds references to the store, the context and the path, so all three must outlive the table.
  return [&store, &ctx, &calendarPath](XmlOut& x) -> Status {
    auto token = store.CalendarSyncToken(ctx, calendarPath);
    if (!token) return token.error();
    x.Text(*token);
    return OkStatus();
  };
}

Status supportedReports(XmlOut& x) {
  const std::pair<std::string_view, std::string_view> reports[] = {
      {kCalDavNs, "calendar-query"}, {kCalDavNs, "calendar-multiget"}, {kDavNs, "sync-collection"}};
  for (const auto& [ns, local] : reports) {
    x.Open(kDavNs, "supported-report");
    x.Open(kDavNs, "report");
    x.Empty(ns, local);
    x.Close("report");
    x.Close("supported-report");
  }
  return OkStatus();
}

Status resourceTypes(XmlOut& x, bool principal, bool calendar) {
  x.Empty(kDavNs, "collection");
  if (principal) x.Empty(kDavNs, "principal");
  if (calendar) x.Empty(kCalDavNs, "calendar");
  return OkStatus();
}

Status emptyValue(XmlOut&) { return OkStatus(); }

// The propstat of that status, opened at the end on first use.
std::string& propstatFor(std::vector<Propstat>& propstats, int status) {
  for (Propstat& ps : propstats) {
    if (ps.status == status) return ps.props;
  }
  // The push may move the vector, so a reference from an earlier call must not be used after it.
  propstats.push_back(Propstat{status, {}});
  return propstats.back().props;
}

void answerOne(std::vector<Propstat>& propstats, const Property& p, bool produce) {
  auto slot = [&](int status) -> std::string& { return propstatFor(propstats, status); };
  // A propname request lists names only, so p.value is not run.
  if (!produce) {
    XmlOut(slot(200)).Empty(p.ns, p.local);
    return;
  }
  // Written straight into the 200 propstat; a failure takes it back out,
  // including a propstat opened only for it.
  const size_t before = propstats.size();
  std::string& ok = slot(200);
  const bool opened = propstats.size() != before;
  const size_t mark = ok.size();
  XmlOut x(ok);
  x.Open(p.ns, p.local);
  Status st = p.value(x);
  if (st) {
    x.Close(p.local);
    return;
  }
  // If the first property is refused with 403, the 200 propstat opened for it is still the last
  // one and is popped, leaving just a 403 propstat. If 200 already held other properties, only the
  // bytes after mark are cut, the opening tag included.
  if (opened) {
    propstats.pop_back();
  } else {
    ok.resize(mark);
  }
  // An error without a status code counts as 500. The failure stays with this property; the others
  // are still answered.
  const StatusError* se = st.error().AsStatus();
  XmlOut(slot(se ? se->code : 500)).Empty(p.ns, p.local);
}

}  // namespace

void AddRequestedNames(PropRequest& req, const XmlElement& prop) {
  // Keeps the order and the duplicates of the request, so a property named twice is answered
  // twice.
  for (const XmlElement& child : prop.children) req.names.emplace_back(child.ns, child.local);
}

Result<DavResponse> AnswerProperties(std::string href, const PropertyTable& table,
                                     const PropRequest& req) {
  if (req.kind == PropRequest::Kind::None) {
    return Error::Status(400, "webdav: request missing propname, allprop or prop element");
  }
  static const Property kEmptyResourceType{kDavNs, "resourcetype", emptyValue};
  // A table without a resourcetype gets an empty one below, so asking for it does not end in 404.
  bool hasResourceType = false;
  for (const Property& p : table) {
    if (p.ns == kDavNs && p.local == "resourcetype") hasResourceType = true;
  }

  DavResponse response;
  response.href = std::move(href);
  std::vector<Propstat>& propstats = response.propstats;
  auto find = [&](std::string_view ns, std::string_view local) -> const Property* {
    for (const Property& p : table) {
      if (p.ns == ns && p.local == local) return &p;
    }
    if (!hasResourceType && ns == kDavNs && local == "resourcetype") return &kEmptyResourceType;
    return nullptr;
  };

  switch (req.kind) {
    case PropRequest::Kind::PropName:
    case PropRequest::Kind::AllProp: {
      const bool produce = req.kind == PropRequest::Kind::AllProp;
      for (const Property& p : table) {
        // namedOnly properties are left out of allprop and propname alike; a request has to name
        // them.
        if (!p.namedOnly) answerOne(propstats, p, produce);
      }
      if (!hasResourceType) answerOne(propstats, kEmptyResourceType, produce);
      break;
    }
    case PropRequest::Kind::Prop:
      // With no names at all, the response carries its href and no propstat.
      for (const auto& [ns, local] : req.names) {
        if (const Property* p = find(ns, local)) {
          answerOne(propstats, *p, true);
        } else {
          XmlOut(propstatFor(propstats, 404)).Empty(ns, local);
        }
      }
      break;
    case PropRequest::Kind::None:
      break;
  }
  return response;
}

PropertyTable RootProperties(const std::string& principal) {
  return {
      {kDavNs, "current-user-principal", principalHref(principal)},
      {kDavNs, "resourcetype", [](XmlOut& x) { return resourceTypes(x, false, false); }},
  };
}

PropertyTable PrincipalProperties(const std::string& principal, const std::string& homeSet) {
  return {
      {kDavNs, "current-user-principal", principalHref(principal)},
      {kCalDavNs, "calendar-home-set",
       [homeSet](XmlOut& x) {
         // The parent is a CalDAV element here, so href must declare the DAV namespace itself.
         x.Href(homeSet, kDavNs);
         return OkStatus();
       }},
      {kDavNs, "resourcetype", [](XmlOut& x) { return resourceTypes(x, true, false); }},
  };
}

PropertyTable HomeSetProperties(const std::string& principal) {
  return {
      {kDavNs, "current-user-principal", principalHref(principal)},
      {kDavNs, "resourcetype", [](XmlOut& x) { return resourceTypes(x, false, false); }},
  };
}

// Some functions in the table refer to store, ctx and calendar, so it must be used while all three
// still exist.
PropertyTable CalendarProperties(CalendarStore& store, const RequestContext& ctx,
                                 const CalendarInfo& calendar) {
  PropertyTable t = {
      {kDavNs, "current-user-principal", askedPrincipalHref(store, ctx)},
      {kDavNs, "resourcetype", [](XmlOut& x) { return resourceTypes(x, false, true); }},
      {kCalDavNs, "calendar-description", text(calendar.description)},
      {kCalDavNs, "supported-calendar-data",
       [](XmlOut& x) {
         x.Empty(kCalDavNs, "calendar-data", {{"content-type", "text/calendar"}, {"version", "2.0"}});
         return OkStatus();
       }},
      {kCalDavNs, "supported-calendar-component-set",
       [&calendar](XmlOut& x) {
         // An empty component set is announced as VEVENT alone.
         if (calendar.supportedComponentSet.empty()) {
           x.Empty(kCalDavNs, "comp", {{"name", "VEVENT"}});
         }
         for (const std::string& name : calendar.supportedComponentSet) {
           x.Empty(kCalDavNs, "comp", {{"name", name}});
         }
         return OkStatus();
       }},
      // Write is announced only where the store would accept it, so clients
      // do not offer edits that are bound to be refused.
      {kDavNs, "current-user-privilege-set",
       [readOnly = calendar.readOnly](XmlOut& x) {
         x.Open(kDavNs, "privilege");
         x.Empty(kDavNs, "read");
         if (!readOnly) x.Empty(kDavNs, "write");
         x.Close("privilege");
         return OkStatus();
       }},
  };
  // Change detection, for clients that ask for it by name.
  t.push_back({kDavNs, "sync-token", askedSyncToken(store, ctx, calendar.path), true});
  t.push_back({kCalendarServerNs, "getctag", askedSyncToken(store, ctx, calendar.path), true});
  t.push_back({kDavNs, "supported-report-set", supportedReports, true});
  // A calendar without a name has no displayname at all, so asking for it gives 404, not an empty
  // element. The same goes for a size limit of zero.
  if (!calendar.name.empty()) t.push_back({kDavNs, "displayname", text(calendar.name)});
  if (calendar.maxResourceSize > 0) {
    t.push_back({kCalDavNs, "max-resource-size", text(std::to_string(calendar.maxResourceSize))});
  }
  return t;
}

// The calendar-data function refers to object, so the record must stay in place until the table
// has been used.
PropertyTable ObjectProperties(CalendarStore& store, const RequestContext& ctx,
                               const ObjectRecord& object) {
  PropertyTable t = {
      {kDavNs, "resourcetype", emptyValue},
      {kDavNs, "current-user-principal", askedPrincipalHref(store, ctx)},
      {kDavNs, "getcontenttype", text("text/calendar")},
      {kCalDavNs, "calendar-data",
       [&object](XmlOut& x) {
         // Text the record already holds is used as it is; otherwise the calendar is written line
         // by line straight into the response. If that fails halfway, answerOne cuts the partial
         // text out again.
         if (object.text) {
           x.Text(object.text->view);
           return OkStatus();
         }
         return WriteCalendarText(object.data, [&x](std::string_view line) { x.Text(line); });
       }},
  };
  // A zero length, a missing time or an empty etag leaves its property out, so a request naming it
  // gets 404.
  if (object.contentLength > 0) {
    t.push_back({kDavNs, "getcontentlength", text(std::to_string(object.contentLength))});
  }
  if (object.modTime) t.push_back({kDavNs, "getlastmodified", text(HttpDate(*object.modTime))});
  if (!object.etag.empty()) t.push_back({kDavNs, "getetag", text(Quote(object.etag))});
  return t;
}

// Shared between the queue and the caller's handle, so the same bytes can be written more than
// once. They are freed with the last holder.
struct ObjectResponses::Answer {
  // Set by the batch that writes it, read only after that batch is done.
  std::optional<Result<std::string>> written;
  // Atomic because WrittenSize may read it while a worker is still building. It is 0 until the
  // response is built, and stays 0 if that fails.
  std::atomic<size_t> size{0};
};

ObjectResponses::~ObjectResponses() = default;

void ObjectResponses::push(Pending pending) {
  pending_.push_back(std::move(pending));
  if (pending_.size() >= kResponsesPerBatch) flush(false);
}

ObjectResponses::Handle ObjectResponses::Add(ObjectRecord&& object) {
  auto answer = std::make_shared<Answer>();
  if (!failure_ && out_.Gone()) failure_ = AnswerAbandoned();
  // The caller still gets a handle, but nothing is queued for it.
  if (failure_) return answer;
  push(Pending{std::move(object), answer, true});
  return answer;
}

ObjectResponses::Handle ObjectResponses::AddReady(const DavResponse& response) {
  auto answer = std::make_shared<Answer>();
  std::string bytes;
  AppendResponse(bytes, response);
  answer->size = bytes.size();
  answer->written = std::move(bytes);
  if (!failure_ && out_.Gone()) failure_ = AnswerAbandoned();
  if (failure_) return answer;
  // There is nothing to build; the entry is queued only to keep its place among the objects around
  // it.
  push(Pending{ObjectRecord{}, answer, false});
  return answer;
}

void ObjectResponses::AddAgain(const Handle& answer) {
  if (!failure_ && out_.Gone()) failure_ = AnswerAbandoned();
  if (failure_) return;
  // The first entry for this answer sits in this batch or an earlier one, so its bytes are ready
  // when collect gets here. With the build flag off, no second thread writes to the same Answer.
  push(Pending{ObjectRecord{}, answer, false});
}

size_t ObjectResponses::WrittenSize(const Handle& answer) { return answer->size.load(); }

Status ObjectResponses::Finish() {
  flush(true);
  if (failure_) return *failure_;
  return OkStatus();
}

void ObjectResponses::build(Batch& batch) const {
  // The chunks split the items by index, so each Pending belongs to one thread, while store_ and
  // ctx_ may be used by several at once. failure_ is not touched here; errors travel in the
  // answers.
  ParallelChunks(executor_, batch.items.size(), kMinResponsesPerThread, [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      Pending& p = batch.items[i];
      if (!p.build) continue;
      auto response = AnswerProperties(p.object.path, ObjectProperties(store_, ctx_, p.object), req_);
      // The property functions refer to p.object, so it can be dropped only now. This frees the
      // calendar data before the batch is collected.
      p.object = ObjectRecord{};
      if (!response) {
        // Unlike a failed property, this ends the whole answer when collect reaches it.
        p.answer->written = response.error();
        continue;
      }
      std::string bytes;
      AppendResponse(bytes, *response);
      p.answer->size = bytes.size();
      p.answer->written = std::move(bytes);
    }
  });
}

// Writes the batch in flight, in order, up to the first failure.
void ObjectResponses::collect() {
  if (!inFlight_) return;
  // Waits for the build; the answers must not be read before this returns.
  building_->Get();
  building_.reset();
  Batch& batch = *inFlight_;
  for (size_t i = 0; i < batch.items.size() && !failure_; ++i) {
    // Filled for each entry by now: built in this batch, written by AddReady, or shared with an
    // earlier entry.
    const Result<std::string>& written = *batch.items[i].answer->written;
    if (!written) {
      failure_ = written.error();
      break;
    }
    out_.AddWritten(*written);
    if (out_.Gone()) failure_ = AnswerAbandoned();
  }
  inFlight_.reset();
}

void ObjectResponses::flush(bool wait) {
  // Collecting the previous batch first keeps the order and limits memory to one batch being built
  // and one being gathered.
  collect();
  if (failure_ || pending_.empty()) return;
  auto batch = std::make_unique<Batch>();
  batch->items = std::move(pending_);
  // A moved-from vector has no guaranteed content, so it is cleared before it is filled again.
  pending_.clear();
  Batch* b = batch.get();
  inFlight_ = std::move(batch);
  // b stays valid because inFlight_ owns the batch, and collect resets inFlight_ only after the
  // job has finished.
  building_.emplace(executor_, [this, b] {
    build(*b);
    return true;
  });
  // The last batch has no later flush to collect it, so Finish asks for the wait here.
  if (wait) collect();
}

}  // namespace orrery
