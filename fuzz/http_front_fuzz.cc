// Raw bytes through the session's own steps (the request reader as the
// server sets it up, its refusals, its own answers, the real gate and the
// protocol layer over a dumb store), then the answer as it would go on the
// wire. Every request read or refused must give exactly one well-formed
// answer: a real status, no line break inside a header, and a Content-Length
// that matches the body. Pipelined requests in one input are read one after
// another while the connection stays open.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

#include "dav/dav.h"
#include "support/fake_store.h"
#include "front/gate.h"
#include "front/server.h"
#include "ics/ics.h"

namespace {

using namespace orrery;
namespace beast = boost::beast;

constexpr std::string_view kEvent =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//fuzz//EN\r\nBEGIN:VEVENT\r\nUID:one\r\n"
    "DTSTAMP:20240101T000000Z\r\nDTSTART:20240102T100000Z\r\nSUMMARY:Meeting\r\nEND:VEVENT\r\n"
    "END:VCALENDAR\r\n";

// One user, "alice" with "secret"; "broken" makes the check itself fail.
class OneUser : public UserVerifier {
 public:
  Result<bool> VerifyUser(const RequestContext&, std::string_view user, std::string_view password) override {
    if (user == "broken") return Error::Plain("failed to query user: connection refused");
    return user == "alice" && password == "secret";
  }
};

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

void checkAnswer(bool head, const HttpResponse& res) {
  const unsigned status = res.result_int();
  if (status < 100 || status > 599) fail("status out of range", std::to_string(status));
  for (const auto& field : res) {
    if (field.name_string().empty() || hasLineBreak(field.name_string())) {
      fail("bad header name", std::string(field.name_string()));
    }
    if (hasLineBreak(field.value())) {
      fail("line break in header value", std::string(field.name_string()) + ": " + std::string(field.value()));
    }
  }
  auto length = res.find(http::field::content_length);
  if (length != res.end() && !head && length->value() != std::to_string(res.body().size())) {
    fail("Content-Length differs from the body", std::string(length->value()) + " vs " +
                                                     std::to_string(res.body().size()));
  }

  // The bytes the server would send must read back as exactly one answer.
  std::string wire;
  {
    http::response_serializer<http::string_body> sr{res};
    if (head) sr.split(true);
    beast::error_code ec;
    auto collect = [&](beast::error_code&, const auto& buffers) {
      for (auto b : beast::buffers_range_ref(buffers)) wire.append(static_cast<const char*>(b.data()), b.size());
      sr.consume(beast::buffer_bytes(buffers));
    };
    if (head) {
      while (!sr.is_header_done()) sr.next(ec, collect);
    } else {
      while (!sr.is_done() && !ec) sr.next(ec, collect);
    }
    if (ec) fail("answer does not serialise", ec.message());
  }
  http::response_parser<http::string_body> back;
  back.eager(true);
  back.skip(head);
  back.body_limit(boost::none);
  beast::error_code ec;
  const size_t used = back.put(boost::asio::buffer(wire), ec);
  if (!ec && !back.is_done()) back.put_eof(ec);
  if (ec || !back.is_done()) fail("answer does not read back", ec.message() + "\n" + wire);
  if (used != wire.size()) fail("bytes after the answer", wire);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const IcsComponent event = [] {
    StringSource source(kEvent);
    auto tree = ReadCalendarText(source);
    if (!tree) fail("seed event does not read", tree.error().Message());
    return *tree;
  }();

  testing::FakeStore store;
  ObjectRecord rec;
  rec.path = "/alice/calendars/work/one.ics";
  rec.etag = "tag \"1\"";
  rec.data = event;
  store.AddObject(rec);
  DavHandler dav(store, "");
  OneUser users;
  Gate gate(users, [&dav](const ServerRequest& req, HttpResponse& res) { dav.Serve(req, res); });
  const RequestHandler handler = [&gate](const ServerRequest& req, HttpResponse& res) { gate.Serve(req, res); };
  const ServerOptions options;

  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (int round = 0; round < 4 && !input.empty(); ++round) {
    RawExchange ex = ExchangeRawBytes(input, handler, options, "127.0.0.1:4242");
    // Incomplete (the server would wait, then drop) or cut off: no answer.
    if (!ex.answered) return 0;
    checkAnswer(ex.request && ex.request->method() == http::verb::head, ex.response);
    if (!ex.keepOpen) return 0;
    input.remove_prefix(ex.used);
  }
  return 0;
}
