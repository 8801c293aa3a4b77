// XML request bodies through the whole protocol entry: the first byte picks
// the method (PROPFIND, REPORT, PROPPATCH, MKCOL), the rest is the body.
#include <cstddef>
#include <cstdint>
#include <string>

#include "dav/dav.h"
#include "support/fake_store.h"
#include "dav/xml.h"

namespace {

struct Target {
  const char* method;
  const char* path;
};

constexpr Target kTargets[] = {
    {"PROPFIND", "/owner1/calendars/work/"},
    {"REPORT", "/owner1/calendars/work/"},
    {"PROPPATCH", "/owner1/calendars/work/"},
    {"MKCOL", "/owner1/calendars/new/"},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orrery;
  if (size == 0) return 0;
  const Target& t = kTargets[data[0] % 4];
  std::string body(reinterpret_cast<const char*>(data + 1), size - 1);

  (void)ParseXmlDocument(body);

  HttpRequest msg;
  msg.method_string(t.method);
  msg.target(t.path);
  msg.version(11);
  msg.set(http::field::content_type, "application/xml; charset=utf-8");
  msg.set("Depth", "1");
  msg.body() = body;
  ServerRequest req{msg, t.path, "", "127.0.0.1:1", RequestContext{"/owner1/"}};
  testing::FakeStore store;
  DavHandler handler(store);
  HttpResponse res{http::status::ok, 11};
  handler.Serve(req, res);
  if (res.result_int() < 200 || res.result_int() > 599) __builtin_trap();
  return 0;
}
