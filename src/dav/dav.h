// The CalDAV protocol layer: one entry for every authenticated request.
#pragma once

#include <string>

#include "base/http.h"
#include "store/calendar_store.h"

namespace orrery {

class WorkerPool;

class DavHandler {
 public:
  // Holds a reference to the store, which must outlive the handler. The
  // prefix is stripped from request paths (empty in this system). Answers
  // of many objects are built on executor when one is given; it must
  // outlive the handler too.
  explicit DavHandler(CalendarStore& store, std::string prefix = "",
                      WorkerPool* executor = nullptr);

  // Answers the request completely into res. Thread-safe; no state is kept.
  void Serve(const ServerRequest& req, HttpResponse& res);

 private:
  CalendarStore& store_;
  std::string prefix_;
  WorkerPool* executor_;
};

}  // namespace orrery
