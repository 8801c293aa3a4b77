// The HTTP/1.x server: an asynchronous listener and sessions on a few I/O
// threads, handlers on a worker pool (they block on bcrypt and the database).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http.h"
#include "base/http_date.h"

namespace orrery {

// Answers one request completely into the response. Called on a worker
// thread, possibly for many requests at once.
using RequestHandler = std::function<void(const ServerRequest&, HttpResponse&)>;

// Decides on a request from its header block alone, before any of its body
// is read (req.msg's body is empty): false when res holds the whole answer,
// true to go on, with req.ctx as it leaves handed on to the handler. Called
// on a worker thread, possibly for many requests at once.
using RequestAdmission = std::function<bool(ServerRequest&, HttpResponse&)>;

struct ServerOptions {
  // The whole request, header and body, must arrive within this time of
  // starting to read it; this also bounds how long a keep-alive connection
  // may sit idle.
  std::chrono::milliseconds readTimeout{5000};
  // The answer must be written within this time of the header having been
  // read; otherwise the connection is cut.
  std::chrono::milliseconds writeTimeout{10000};
  size_t headerLimit = (1u << 20) + 4096;
  int ioThreads = 2;
  int workerThreads = 0;  // 0: max(8, 2 * processors)
  // Largest request body read; a larger one is refused with 413 before more
  // than this is read.
  uint64_t maxBodyBytes = 101ull << 20;
  // Descriptors kept free of client connections, for the database pool and
  // the log. Near the limit the connection idle longest is closed instead.
  size_t descriptorReserve = 64;
};

class RequestParser;

// Sets up a request reader with the limits the server reads requests with.
void ConfigureRequestParser(RequestParser& parser, const ServerOptions& options);

// A request let through on its header block, as the handler will see it.
struct AdmittedRequest {
  std::string path;
  std::string rawQuery;
  RequestContext ctx;
};

// The step on the header block: the server's own answers ("*", undecodable
// or unclean paths), then the admission (none: everything goes on). nullopt
// when res holds the whole answer. No sockets; exceptions pass through.
std::optional<AdmittedRequest> AdmitRequest(const HttpRequest& head, const std::string& peer,
                                            const RequestAdmission& admission, HttpResponse& res);

// The handler on the whole request.
void ServeAdmitted(const HttpRequest& msg, const AdmittedRequest& admitted, const std::string& peer,
                   const RequestHandler& handler, HttpResponse& res);

// Both steps on a request read whole, with no admission of its own.
void AnswerRequest(const HttpRequest& msg, const std::string& peer, const RequestHandler& handler,
                   HttpResponse& res);

// Puts the answer into the form it goes out in: version, Date, keep-alive,
// Content-Length (or none where the status forbids a body). Returns whether
// the connection may stay open afterwards.
bool FinishResponse(const HttpRequest& req, HttpResponse& res);

// One request read from the front of some bytes as a connection would read
// it, and its answer. No sockets, no timeouts; for fuzzing and tests.
struct RawExchange {
  size_t used = 0;        // bytes the request took; the next one starts there
  bool answered = false;  // false: the connection would be closed without an answer
  bool keepOpen = false;  // the connection would stay open for another request
  std::optional<HttpRequest> request;  // unset when the server refused it
  HttpResponse response;               // as finished for the wire
  std::string wire;                    // the bytes that would go out
};
RawExchange ExchangeRawBytes(std::string_view bytes, const RequestHandler& handler, const ServerOptions& options,
                             const std::string& peer);

// The answer's bytes only ("" where the connection would be closed without
// one).
std::string AnswerRawRequest(std::string_view bytes, const RequestHandler& handler,
                             size_t headerLimit = ServerOptions{}.headerLimit);

// Thread-safe: Stop may be called from any thread.
class HttpServer {
 public:
  explicit HttpServer(RequestHandler handler, ServerOptions options = {}, RequestAdmission admission = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens the listening socket on "host:port"; an empty host means every
  // interface, "[v6addr]:port" is accepted, port 0 picks a free one.
  Status Listen(std::string_view bindAddress);
  // The bound port; valid after a successful Listen.
  uint16_t Port() const;
  // Serves until accepting fails for good (the error is returned), Stop, or
  // the end of a drain.
  Status Serve();
  void Stop();
  // Stops accepting at once, closes idle connections, lets every request
  // whose header has been read be answered (with "Connection: close"), and
  // ends Serve when no connection is left, or after the read and write
  // timeouts and a second more.
  void Drain();
  // SIGTERM and SIGINT start a drain; a second one during it ends the
  // process at once (exit status 1). Call before Serve.
  void DrainOnSignals();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Listen and Serve in one, draining on SIGTERM and SIGINT; returns when
// serving fails or a drain has ended.
Status ListenAndServe(std::string_view bindAddress, RequestHandler handler, ServerOptions options = {},
                      RequestAdmission admission = {});

}  // namespace orrery
