// Requests built by hand for the protocol layer, as the front hands them on.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http.h"
#include "base/parallel.h"
#include "dav/dav.h"

namespace orrery::testing {

struct TestRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::string body = {};
};

// Answers are built on threads, as in the server.
inline WorkerPool& TestExecutor() {
  static WorkerPool pool(4);
  return pool;
}

// Calls f with the request as the dispatcher receives it and gives back
// what f returns.
template <class F>
auto WithServerRequest(const TestRequest& r, F f, const std::string& principal = "/owner1/") {
  HttpRequest msg;
  msg.method_string(r.method);
  msg.target(r.path);
  msg.version(11);
  for (const auto& [name, value] : r.headers) msg.insert(name, value);
  msg.body() = r.body;
  const ServerRequest req{msg, r.path, "", "127.0.0.1:4000", RequestContext{principal}};
  return f(req);
}

// The answer of a whole DavHandler.
inline HttpResponse Serve(CalendarStore& store, const TestRequest& r,
                          const std::string& principal = "/owner1/") {
  DavHandler handler(store, "", &TestExecutor());
  HttpResponse res{http::status::ok, 11};
  WithServerRequest(
      r, [&](const ServerRequest& req) { handler.Serve(req, res); return 0; }, principal);
  return res;
}

inline std::string Header(const HttpResponse& res, std::string_view name) {
  auto it = res.find(name);
  return it == res.end() ? "<absent>" : std::string(it->value());
}

}  // namespace orrery::testing
