// Builds a request by hand and runs it through DavHandler::Serve.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "dav/dav.h"

namespace orrery {

// Kept an aggregate so a test can write just {method, path}; headers and body then default to
// empty.
struct TestRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::string body = {};
};

inline HttpResponse Serve(CalendarStore& store, const TestRequest& r,
                          const std::string& principal = "/owner1/") {
  HttpRequest msg;
  msg.method_string(r.method);
  msg.target(r.path);
  msg.version(11);
  // insert appends, so a name listed twice reaches the handler as two fields.
  for (const auto& [name, value] : r.headers) msg.insert(name, value);
  msg.body() = r.body;
  // The principal goes straight into the request context, so no login step runs; pass another one
  // to act as a different user.
  ServerRequest req{msg, r.path, "", "127.0.0.1:4000", RequestContext{principal}};
  DavHandler handler(store);
  HttpResponse res{http::status::ok, 11};
  handler.Serve(req, res);
  return res;
}

// Returns "<absent>" for a missing header, which keeps it distinct from one present with an empty
// value.
inline std::string Header(const HttpResponse& res, std::string_view name) {
  auto it = res.find(name);
  return it == res.end() ? "<absent>" : std::string(it->value());
}

}  // namespace orrery
