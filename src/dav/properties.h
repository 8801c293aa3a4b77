// Properties of the resources the protocol layer serves, and the property
// answer: how a propname, allprop or prop request selects among them.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/parallel.h"
#include "dav/multistatus.h"
#include "dav/xml.h"
#include "store/calendar_store.h"

namespace orrery {

// Appends the content of the property element. A failure discards whatever
// it appended; the property is then answered empty under the failure's
// status (500 unless the failure is itself a StatusError).
using PropertyValue = std::function<Status(XmlOut&)>;

struct Property {
  std::string_view ns;
  std::string_view local;
  PropertyValue value;
  // Answered only when a request names it, never to propname or allprop.
  bool namedOnly = false;
};

// The properties a resource has. Values are produced only when answered, so
// the referenced records, store and context must outlive the table's use.
using PropertyTable = std::vector<Property>;

// What a PROPFIND or REPORT body asks for.
struct PropRequest {
  enum class Kind { None, PropName, AllProp, Prop };
  Kind kind = Kind::None;
  // For Kind::Prop: the requested names (namespace, local name) in document
  // order, repeats kept.
  std::vector<std::pair<std::string, std::string>> names;
};

// Adds the children of a "prop" element to req.names.
void AddRequestedNames(PropRequest& req, const XmlElement& prop);

// The property answer of one resource: one href, then one propstat per status
// in order of first occurrence. Fails with 400 "webdav: request missing
// propname, allprop or prop element" when req names no form.
Result<DavResponse> AnswerProperties(std::string href, const PropertyTable& table,
                                     const PropRequest& req);

PropertyTable RootProperties(const std::string& principal);
PropertyTable PrincipalProperties(const std::string& principal, const std::string& homeSet);
PropertyTable HomeSetProperties(const std::string& principal);
// current-user-principal is asked of the store when answered.
PropertyTable CalendarProperties(CalendarStore& store, const RequestContext& ctx,
                                 const CalendarInfo& calendar);
// calendar-data is written from the record's tree only when answered.
PropertyTable ObjectProperties(CalendarStore& store, const RequestContext& ctx,
                               const ObjectRecord& object);

// Answers calendar objects into a document in the order they are handed in.
// Each batch is built (properties answered and the response written) on the
// executor, several objects at once, while the caller goes on fetching the
// next; each tree is released once answered. Without an executor the
// caller's thread builds each batch when it is full. The first failure stops
// the answering (what comes after is only dropped) and is what Finish gives
// back, so a caller can let its store finish first and report the store's
// failure ahead of it; a document nobody reads any more counts as a failure.
// The store must be safe to call from several threads; the store, context,
// request, writer and executor must outlive this object.
class ObjectResponses {
 public:
  // One answer as written, to be written again where it is asked for again.
  struct Answer;
  using Handle = std::shared_ptr<Answer>;

  ObjectResponses(CalendarStore& store, const RequestContext& ctx, const PropRequest& req,
                  MultistatusWriter& out, WorkerPool* executor)
      : store_(store), ctx_(ctx), req_(req), out_(out), executor_(executor) {}
  ObjectResponses(const ObjectResponses&) = delete;
  ObjectResponses& operator=(const ObjectResponses&) = delete;
  ~ObjectResponses();

  Handle Add(ObjectRecord&& object);
  // A response that is ready (a multiget's error response), kept in order.
  Handle AddReady(const DavResponse& response);
  // The same answer once more, in order.
  void AddAgain(const Handle& answer);
  // Bytes of the answer once written (0 until then).
  static size_t WrittenSize(const Handle& answer);
  // Answers everything pending; the first failure so far.
  Status Finish();
  // A failure has been met; nothing more will be answered.
  bool Failed() const { return failure_.has_value(); }

 private:
  struct Pending {
    ObjectRecord object;
    Handle answer;
    bool build = false;  // this entry writes the answer; others repeat it
  };
  struct Batch {
    std::vector<Pending> items;
  };
  void push(Pending pending);
  // Starts building the pending batch; the one before it is written first.
  void flush(bool wait);
  void build(Batch& batch) const;
  void collect();

  CalendarStore& store_;
  const RequestContext& ctx_;
  const PropRequest& req_;
  MultistatusWriter& out_;
  WorkerPool* executor_;
  std::vector<Pending> pending_;
  std::optional<Error> failure_;
  std::unique_ptr<Batch> inFlight_;
  std::optional<Offloaded<bool>> building_;
};

}  // namespace orrery
