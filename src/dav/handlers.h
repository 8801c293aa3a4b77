// The method handlers of the protocol layer. Each answers into res on success
// and returns the failure otherwise; the dispatcher turns failures into the
// one error answer.
#pragma once

#include "base/http.h"
#include "store/calendar_store.h"

namespace orrery {

class WorkerPool;

// executor: where the responses of many objects are built; nullptr builds
// them on the caller's thread.
Status ServePropfind(CalendarStore& store, const ServerRequest& req, HttpResponse& res,
                     WorkerPool* executor = nullptr);
Status ServeReport(CalendarStore& store, const ServerRequest& req, HttpResponse& res,
                   WorkerPool* executor = nullptr);

Status ServeGetHead(CalendarStore& store, const ServerRequest& req, HttpResponse& res);
Status ServePut(CalendarStore& store, const ServerRequest& req, HttpResponse& res);
Status ServeDelete(CalendarStore& store, const ServerRequest& req, HttpResponse& res);
Status ServeMkcol(CalendarStore& store, const ServerRequest& req, HttpResponse& res);

}  // namespace orrery
