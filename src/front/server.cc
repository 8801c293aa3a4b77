/*
 * Listens on one TCP address and serves HTTP/1.x with Asio coroutines and Beast. Listen binds the
 * acceptor; Serve then starts the accept loop and the I/O threads and blocks until finish marks
 * the server done, through Stop or a lasting accept error. An accepted socket gets its own strand
 * and a coroutine that reads a request, checks its header, runs the handler on the worker pool and
 * writes the answer, again and again while the connection may be kept. The request lives in the
 * coroutine's frame while a worker uses it, so the coroutine has to stay suspended until the
 * worker is finished.
 */
#include "front/server.h"

#include <cxxabi.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/log.h"
#include "front/request_parser.h"

namespace orrery {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Awaited operations return their error code as the first element of a tuple instead of throwing,
// so it has to be looked at after the co_await.
constexpr auto kUseTuple = asio::experimental::as_tuple(asio::use_awaitable);

// How long a closing connection may keep sending before it is reset; long
// enough for a client to read an error answer sent mid-upload.
constexpr auto kLingerTime = 500ms;

// An answer the server gives itself for a request it will not serve: text
// body "<code> <reason>[: detail]", and the connection is closed afterwards.
void setRefusal(HttpResponse& res, int code, std::string_view detail = {}) {
  res.result(static_cast<unsigned>(code));
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  // FinishResponse finds this token through hasCloseToken and then reports that the connection
  // must not be kept.
  res.set(http::field::connection, "close");
  std::string body = std::to_string(code) + " " + std::string(StatusReason(code));
  if (!detail.empty()) {
    body += ": ";
    body += detail;
  }
  res.body() = std::move(body);
}

// Faults of the header that the parser lets through but HTTP/1.x forbids.
std::optional<std::pair<int, std::string>> headerFault(const HttpRequest& msg) {
  // Beast gives the version as ten times the major number plus the minor one, so 10 to 19 is
  // HTTP/1.x, and 9 or 20 is answered with 505.
  if (msg.version() < 10 || msg.version() >= 20) {
    return std::make_pair(505, std::string("unsupported protocol version"));
  }
  // HTTP/1.0 does not require Host, so version 10 skips this. From 11 on there must be exactly one
  // field; two are refused even when their values are equal.
  if (msg.version() >= 11) {
    auto hosts = msg.equal_range(http::field::host);
    const auto count = std::distance(hosts.first, hosts.second);
    if (count == 0) return std::make_pair(400, std::string("missing required Host header"));
    if (count > 1) return std::make_pair(400, std::string("too many Host headers"));
  }
  return std::nullopt;
}

// Splits a request target into raw path and query. False when the target
// has none of the forms a server accepts.
bool splitTarget(const HttpRequest& msg, std::string_view target, std::string_view& rawPath,
                 std::string_view& rawQuery, bool& hasQuery) {
  std::string_view rest = target;
  // A target starting with '/' goes straight to the split at '?', and so does an empty one, which
  // yields an empty path.
  if (!rest.empty() && rest.front() != '/') {
    const size_t colon = rest.find(':');
    const bool schemeOk =
        colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(rest[0])) &&
        std::all_of(rest.begin(), rest.begin() + colon, [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        });
    if (schemeOk && rest.substr(colon + 1, 2) == "//") {
      rest.remove_prefix(colon + 3);
      const size_t end = rest.find_first_of("/?");
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    } else if (msg.method() == http::verb::connect) {
      // CONNECT names a host and port, not a path. "host:443" gets here because "44", not "//",
      // follows its colon.
      rawPath = {};
      rawQuery = {};
      hasQuery = false;
      return true;
    } else {
      return false;
    }
  }
  const size_t q = rest.find('?');
  // Tells "/a?" from "/a", whose rawQuery is empty too, so that a redirect can put the bare '?'
  // back. Both views point into the target's memory and must not outlive it.
  hasQuery = q != std::string_view::npos;
  rawPath = rest.substr(0, q);
  rawQuery = hasQuery ? rest.substr(q + 1) : std::string_view();
  return true;
}

// Connection may be repeated and may hold a list such as "keep-alive, Close", so the tokens are
// compared one by one, ignoring case. Beast keeps fields of the same name next to each other,
// which lets the walk end at the first other name.
bool hasCloseToken(const HttpResponse& res) {
  for (auto it = res.find(http::field::connection); it != res.end() && it->name() == http::field::connection;
       ++it) {
    for (auto token : http::token_list{it->value()}) {
      if (beast::iequals(token, "close")) return true;
    }
  }
  return false;
}

// An IPv4 client of a dual-stack listener arrives with a v4-mapped IPv6 address; it is turned back
// into plain IPv4 so the client's name does not depend on the listener's family. Real IPv6
// addresses get brackets to keep their colons apart from the port's. A socket that is no longer
// connected gives "unknown".
std::string peerName(const tcp::socket& socket) {
  beast::error_code ec;
  tcp::endpoint ep = socket.remote_endpoint(ec);
  if (ec) return "unknown";
  asio::ip::address addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

// Tells errors of a single connection or a passing shortage, after which acceptLoop waits and
// retries, from those that make Serve return. The category is checked first because the values are
// errno numbers only within the system category.
bool isTemporaryAcceptError(const beast::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case EAGAIN:
    case EINTR:
    case ETIMEDOUT:
    case EPROTO:
    case EPERM:
      return true;
    default:
      return false;
  }
}

// System error texts in the lower-case form of the system's other messages.
std::string systemText(const beast::error_code& ec) {
  std::string m = ec.message();
  // "Address already in use" becomes "address already in use"; a text whose second letter is a
  // capital as well, as in an acronym, stays as it is.
  if (m.size() > 1 && std::isupper(static_cast<unsigned char>(m[0])) &&
      !std::isupper(static_cast<unsigned char>(m[1]))) {
    m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  }
  return m;
}

// Never rounds: 1000 ms gives "1s", but 1500 ms gives "1500ms".
std::string formatDuration(std::chrono::milliseconds d) {
  if (d >= 1s && d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// What a handler run on the pool hands back.
struct Outcome {
  // Counts only while failure is null; a handler that threw may have left it half filled.
  HttpResponse res;
  std::exception_ptr failure;
  std::string failureType;
};

// Works only while an exception is being handled, so call it inside a catch block; elsewhere the
// runtime reports no type and the result is "unknown".
std::string currentExceptionType() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "unknown";
  int status = 0;
  char* name = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name != nullptr ? name : type->name();
  // The demangled name was allocated with malloc and has been copied into out by now. After a
  // failed demangling name is null, which free accepts.
  std::free(name);
  return out;
}

// failure must not be null, as rethrow_exception requires; callers test it first.
std::string describe(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Runs fn on the pool and resumes the awaiting coroutine on its own executor
// with the result.
template <class T, class F>
asio::awaitable<T> runOnPool(asio::thread_pool& pool, F fn) {
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
      [&pool](auto handler, F fn) {
        // The handler can only be moved, hence the mutable lambdas that pass it along. An
        // exception leaving fn would escape the pool thread and end the process, so fn has to
        // catch its own, as the one in serveConnection does.
        asio::post(pool, [handler = std::move(handler), fn = std::move(fn)]() mutable {
          T result = fn();
          auto ex = asio::get_associated_executor(handler);
          // Going back through the handler's executor keeps the code after the co_await on the
          // connection's strand, where it cannot run at the same time as the connection's timers.
          asio::dispatch(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        });
      },
      asio::use_awaitable, std::move(fn));
}

// Only cuts the text; the port is not checked until Listen resolves it. In "[v6addr]:80" the
// bracket closes at 7, so the host is the 6 characters from 1 and the port starts at 9. ":8080"
// gives an empty host.
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view addr) {
  const std::string prefix = "listen tcp " + std::string(addr) + ": ";
  if (!addr.empty() && addr.front() == '[') {
    const size_t close = addr.find(']');
    if (close == std::string_view::npos) return Error::Plain(prefix + "missing ']' in address");
    if (close + 1 >= addr.size() || addr[close + 1] != ':') {
      return Error::Plain(prefix + "missing port in address");
    }
    return std::make_pair(std::string(addr.substr(1, close - 1)), std::string(addr.substr(close + 2)));
  }
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Error::Plain(prefix + "missing port in address");
  std::string host(addr.substr(0, colon));
  // The last colon was taken as the separator, so another one in the host means an IPv6 address
  // without brackets, where address and port cannot be told apart.
  if (host.find(':') != std::string::npos) return Error::Plain(prefix + "too many colons in address");
  return std::make_pair(std::move(host), std::string(addr.substr(colon + 1)));
}

}  // namespace

// The names come from fixed tables because an HTTP date must not follow the locale. gmtime_r gives
// UTC and fills the caller's own struct, so several threads may format dates at once.
std::string HttpDate(std::chrono::system_clock::time_point t) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Gives the server's own answers first and calls the handler only for a target that could be split
// and decoded and, except for CONNECT, has a canonical path. What the handler throws passes
// through to the caller.
void AnswerRequest(const HttpRequest& msg, const std::string& peer, const RequestHandler& handler,
                   HttpResponse& res) {
  const std::string_view target = msg.target();
  // This form concerns the server as a whole and has no path, so it is settled before the target
  // is split.
  if (target == "*") {
    if (msg.method() == http::verb::options) {
      res.result(http::status::ok);
      res.set(http::field::content_length, "0");
    } else {
      res.result(http::status::bad_request);
      if (msg.version() >= 11) res.set(http::field::connection, "close");
    }
    return;
  }

  std::string_view rawPath, rawQuery;
  bool hasQuery = false;
  if (!splitTarget(msg, target, rawPath, rawQuery, hasQuery)) {
    setRefusal(res, 400, "malformed request target");
    return;
  }
  std::optional<std::string> path = PercentDecode(rawPath);
  if (!path) {
    setRefusal(res, 400, "invalid URL escape");
    return;
  }

  if (msg.method() != http::verb::connect) {
    // Compared after decoding, so an unclean path written with escapes is caught too. The redirect
    // escapes the canonical path anew but carries the query over exactly as it came.
    std::string canonical = CanonicalRequestPath(*path);
    if (canonical != *path) {
      std::string location = EscapePath(canonical);
      if (hasQuery) {
        location += "?";
        location += rawQuery;
      }
      SetRedirect(msg.method_string(), res, 301, location);
      return;
    }
  }

  ServerRequest req{msg, std::move(*path), std::string(rawQuery), peer, {}};
  handler(req, res);
}

bool FinishResponse(const HttpRequest& req, HttpResponse& res) {
  // Has to be worked out before res.keep_alive below rewrites the Connection field that
  // hasCloseToken reads. The version is also set before that call, because what keep_alive writes
  // depends on it: 1.1 persists by default, 1.0 does not.
  const bool keep = req.keep_alive() && !hasCloseToken(res);
  res.version(req.version() >= 11 ? 11 : 10);
  res.keep_alive(keep);
  res.set(http::field::date, HttpDate(std::chrono::system_clock::now()));

  const unsigned status = res.result_int();
  // These statuses end at the header block. A body sent with one would be taken by the client for
  // the start of the next answer on a kept connection.
  const bool bodyForbidden = (status >= 100 && status < 200) || status == 204 || status == 304;
  if (bodyForbidden) {
    res.body().clear();
    res.erase(http::field::content_length);
    res.erase(http::field::transfer_encoding);
  } else if (req.method() == http::verb::head) {
    // The length of the body a GET would get, unless the handler said so.
    if (res.find(http::field::content_length) == res.end() && !res.body().empty()) {
      // With an empty body no length is added, since 0 would claim that a GET gets nothing.
      res.content_length(res.body().size());
    }
    res.erase(http::field::transfer_encoding);
    res.body().clear();
  } else {
    // Sets Content-Length from the body, which tells the client where the answer ends when the
    // connection stays open.
    res.prepare_payload();
  }
  return keep;
}

struct HttpServer::Impl {
  // With no worker count given, 4 processors yield 8 workers and 16 yield 32. hardware_concurrency
  // may return 0 for unknown, which counts as 1.
  Impl(RequestHandler h, ServerOptions o)
      : handler(std::move(h)),
        options(o),
        ioc(std::max(1, o.ioThreads)),
        pool(o.workerThreads > 0 ? o.workerThreads
                                 : std::max(8u, 2 * std::max(1u, std::thread::hardware_concurrency()))),
        acceptor(ioc) {}

  RequestHandler handler;
  ServerOptions options;
  // Declared before the acceptor, which is built on it and must be destroyed first.
  asio::io_context ioc;
  asio::thread_pool pool;
  tcp::acceptor acceptor;
  std::string address;

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<Error> failure;
  std::vector<std::thread> threads;

  // The first call wins: a Stop after an accept failure does not wipe out the error, and failure
  // is not written again once done is set. done never goes back to false, so a later Serve returns
  // at once.
  void finish(std::optional<Error> err) {
    std::lock_guard<std::mutex> lock(mu);
    if (done) return;
    done = true;
    failure = std::move(err);
    cv.notify_all();
  }

  bool stopping() {
    std::lock_guard<std::mutex> lock(mu);
    return done;
  }

  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> serveConnection(tcp::socket socket);
  asio::awaitable<void> refuseAndClose(std::shared_ptr<beast::tcp_stream> conn, const HttpRequest* req,
                                       int code, std::string_view detail);
  static asio::awaitable<void> lingerClose(std::shared_ptr<beast::tcp_stream> conn);
};

asio::awaitable<void> HttpServer::Impl::acceptLoop() {
  std::chrono::milliseconds backoff{0};
  asio::steady_timer pause(ioc);
  for (;;) {
    // The new socket is bound to a strand of its own, so the coroutine and timers of one
    // connection never run in parallel although several threads run ioc.
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ioc), kUseTuple);
    if (ec) {
      // An accept that fails after Stop is no error to report.
      if (stopping()) co_return;
      if (isTemporaryAcceptError(ec)) {
        // The wait runs 5, 10, 20 ms and so on to 640 ms, then stays at 1 s. Without it, a
        // shortage of descriptors would make the loop spin, as the waiting connection stays in the
        // queue. A successful accept resets it.
        backoff = backoff.count() == 0 ? 5ms : std::min<std::chrono::milliseconds>(backoff * 2, 1s);
        LogLine("http: Accept error: accept tcp " + address + ": " + systemText(ec) + "; retrying in " +
                formatDuration(backoff));
        pause.expires_after(backoff);
        co_await pause.async_wait(kUseTuple);
        continue;
      }
      finish(Error::Plain("accept tcp " + address + ": " + systemText(ec)));
      co_return;
    }
    backoff = 0ms;
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto ex = socket.get_executor();
    // An exception that escapes a connection's coroutine ends up here and is logged, so it ends
    // that connection alone.
    asio::co_spawn(ex, serveConnection(std::move(socket)), [](std::exception_ptr failure) {
      if (failure) LogLine("http: connection ended by failure: " + EscapeForLog(describe(failure)));
    });
  }
}

// Sends the end of the answer, then reads and drops what the client still sends. Closing with
// unread input would make TCP reset the connection, and the client could lose the answer. The time
// is set once for the whole loop, so steady sending does not prolong it.
asio::awaitable<void> HttpServer::Impl::lingerClose(std::shared_ptr<beast::tcp_stream> conn) {
  beast::error_code ec;
  conn->socket().shutdown(tcp::socket::shutdown_send, ec);
  conn->expires_after(kLingerTime);
  char scratch[4096];
  for (;;) {
    auto [err, n] = co_await conn->async_read_some(asio::buffer(scratch), kUseTuple);
    if (err) break;
  }
  conn->close();
}

// req is null when no header could be parsed; the answer then goes out as HTTP/1.1. detail is only
// a view, so its text must live until the caller's co_await ends, which holds even for a temporary
// in that expression.
asio::awaitable<void> HttpServer::Impl::refuseAndClose(std::shared_ptr<beast::tcp_stream> conn,
                                                       const HttpRequest* req, int code,
                                                       std::string_view detail) {
  HttpResponse res;
  setRefusal(res, code, detail);
  res.version(req != nullptr && req->version() == 10 ? 10 : 11);
  res.set(http::field::date, HttpDate(std::chrono::system_clock::now()));
  res.prepare_payload();
  conn->expires_after(options.writeTimeout);
  auto [ec, n] = co_await http::async_write(*conn, res, kUseTuple);
  if (ec) {
    conn->close();
    co_return;
  }
  co_await lingerClose(conn);
}

asio::awaitable<void> HttpServer::Impl::serveConnection(tcp::socket socket) {
  const std::string peer = peerName(socket);
  auto conn = std::make_shared<beast::tcp_stream>(std::move(socket));
  // Lives across requests, because a read may already have fetched the beginning of the next one.
  beast::flat_buffer buffer;
  // Serves only for its category, which tells Beast's HTTP parse errors, answered with 400, from
  // socket errors and timeouts, which just close. The two parse errors excepted below mean that
  // the client stopped sending.
  const beast::error_code parseCategory = http::error::bad_target;

  for (;;) {
    RequestParser parser;
    parser.header_limit(static_cast<std::uint32_t>(options.headerLimit));
    parser.body_limit(boost::none);

    // Set once for header and body together; it is not renewed before the body is read.
    conn->expires_after(options.readTimeout);
    auto [ec, n] = co_await http::async_read_header(*conn, buffer, parser, kUseTuple);
    if (ec) {
      if (ec == http::error::header_limit) {
        co_await refuseAndClose(conn, nullptr, 431, {});
      } else if (ec.category() == parseCategory.category() && ec != http::error::end_of_stream &&
                 ec != http::error::partial_message) {
        co_await refuseAndClose(conn, nullptr, 400, ec.message());
      } else {
        conn->close();  // idle timeout, client gone, or cut off mid-header
      }
      co_return;
    }
    // Counted from the end of the header, so the upload uses it up as well: with the default 10 s,
    // a body that takes 4 s leaves 6 s for handler and answer.
    const auto writeDeadline = std::chrono::steady_clock::now() + options.writeTimeout;

    if (auto fault = headerFault(parser.get())) {
      co_await refuseAndClose(conn, &parser.get(), fault->first, fault->second);
      co_return;
    }

    if (!parser.is_done()) {
      const auto& head = parser.get();
      // Such a client holds its body back until the interim answer arrives, so reading on without
      // it could wait until the deadline.
      if (head.version() >= 11 && beast::iequals(head[http::field::expect], "100-continue")) {
        static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [wec, wn] = co_await asio::async_write(*conn, asio::buffer(kContinue), kUseTuple);
        if (wec) {
          conn->close();
          co_return;
        }
      }
      auto [bec, bn] = co_await http::async_read(*conn, buffer, parser, kUseTuple);
      if (bec) {
        if (bec.category() == parseCategory.category() && bec != http::error::end_of_stream &&
            bec != http::error::partial_message) {
          co_await refuseAndClose(conn, &parser.get(), 400, bec.message());
        } else {
          conn->close();  // body too slow or client gone
        }
        co_return;
      }
    }
    // Ends the read deadline; until the answer is written, the timer below is the limit.
    conn->expires_never();

    HttpRequest req = parser.release();

    // Cut the connection at the write deadline even while the handler runs.
    asio::steady_timer cut(conn->get_executor(), writeDeadline);
    // Holds its own reference to conn, so the stream outlives the coroutine if need be. Cancelling
    // passes an error and closes nothing. The handler is not interrupted: the coroutine resumes
    // only when it returns.
    cut.async_wait([conn](const beast::error_code& e) {
      if (!e) conn->close();
    });

    // The captured references stay valid because this frame is suspended until the result is back.
    // All exceptions are caught here, as runOnPool requires.
    Outcome outcome = co_await runOnPool<Outcome>(pool, [this, &req, &peer]() {
      Outcome out;
      try {
        AnswerRequest(req, peer, handler, out.res);
      } catch (...) {
        out.failure = std::current_exception();
        out.failureType = currentExceptionType();
      }
      return out;
    });
    cut.cancel();

    if (outcome.failure) {
      LogLine("http: panic serving " + peer + ": " + EscapeForLog(describe(outcome.failure)) +
              "\nexception of type " + outcome.failureType + "\nwhile serving " +
              std::string(req.method_string()) + " " + EscapeForLog(req.target()));
      conn->close();
      co_return;
    }

    HttpResponse& res = outcome.res;
    const bool keep = FinishResponse(req, res);
    // The timer may have closed the socket during the handler, or may have expired with its
    // callback still queued, so both the clock and the socket are checked.
    if (std::chrono::steady_clock::now() >= writeDeadline || !conn->socket().is_open()) {
      conn->close();
      co_return;
    }
    conn->expires_at(writeDeadline);
    beast::error_code wec;
    if (req.method() == http::verb::head) {
      http::response_serializer<http::string_body> sr{res};
      // Only the header block goes out; its Content-Length may speak of a body that is not sent.
      // sr refers to res, which has to outlive the write.
      auto [e, w] = co_await http::async_write_header(*conn, sr, kUseTuple);
      wec = e;
    } else {
      auto [e, w] = co_await http::async_write(*conn, res, kUseTuple);
      wec = e;
    }
    if (wec) {
      conn->close();
      co_return;
    }
    if (!keep) {
      co_await lingerClose(conn);
      co_return;
    }
  }
}

HttpServer::HttpServer(RequestHandler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), options)) {}

// The I/O threads end before the pool is joined. The join waits for handlers still running, which
// use impl_ and the suspended coroutines' requests, so impl_ may only be destroyed afterwards.
HttpServer::~HttpServer() {
  Stop();
  impl_->ioc.stop();
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
  impl_->pool.join();
}

Status HttpServer::Listen(std::string_view bindAddress) {
  impl_->address = std::string(bindAddress);
  const std::string prefix = "listen tcp " + impl_->address + ": ";
  auto hp = splitHostPort(bindAddress);
  if (!hp) return hp.error();
  const auto& [host, port] = *hp;

  std::vector<tcp::endpoint> candidates;
  beast::error_code ec;
  if (host.empty()) {
    // The IPv6 wildcard comes first, since with v6_only off it takes IPv4 clients too; the IPv4
    // one is the fallback for a host without IPv6. The resolver is used here just to turn the port
    // text, a number or a service name, into a number.
    candidates.emplace_back(asio::ip::address_v6::any(), 0);
    candidates.emplace_back(asio::ip::address_v4::any(), 0);
    tcp::resolver resolver(impl_->ioc);
    auto results = resolver.resolve("", port, tcp::resolver::passive | tcp::resolver::numeric_host, ec);
    uint16_t portNumber = 0;
    if (ec || results.empty()) {
      return Error::Plain(prefix + "unknown port " + port);
    }
    portNumber = results.begin()->endpoint().port();
    for (auto& c : candidates) c.port(portNumber);
  } else {
    tcp::resolver resolver(impl_->ioc);
    auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
    if (ec) return Error::Plain(prefix + systemText(ec));
    // IPv4 addresses are tried before IPv6 ones. The first that can be bound is the only one
    // listened on.
    for (const auto& r : results) {
      if (r.endpoint().address().is_v4()) candidates.push_back(r.endpoint());
    }
    for (const auto& r : results) {
      if (r.endpoint().address().is_v6()) candidates.push_back(r.endpoint());
    }
    if (candidates.empty()) return Error::Plain(prefix + "no suitable address found");
  }

  std::string lastError;
  for (const auto& ep : candidates) {
    tcp::acceptor& acc = impl_->acceptor;
    beast::error_code e;
    acc.open(ep.protocol(), e);
    if (e) {
      lastError = "socket: " + systemText(e);
      continue;
    }
    if (ep.address().is_v6() && host.empty()) acc.set_option(asio::ip::v6_only(false), e);
    // Lets a restarted server bind while old connections on the port are still in TIME_WAIT.
    acc.set_option(asio::socket_base::reuse_address(true), e);
    acc.bind(ep, e);
    if (e) {
      // Built before close, which overwrites e. If no candidate works, only the last failure is
      // reported.
      lastError = "bind: " + systemText(e);
      acc.close(e);
      // An address in use stays in use on the other family; report it.
      if (lastError.find("in use") != std::string::npos) break;
      continue;
    }
    acc.listen(asio::socket_base::max_listen_connections, e);
    if (e) {
      lastError = "listen: " + systemText(e);
      acc.close(e);
      continue;
    }
    return OkStatus();
  }
  return Error::Plain(prefix + lastError);
}

// Asks the socket itself, so after binding port 0 it gives the port the system picked; 0 means
// there is no bound socket.
uint16_t HttpServer::Port() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

Status HttpServer::Serve() {
  if (!impl_->acceptor.is_open()) return Error::Plain("http: Server is not listening");
  asio::co_spawn(impl_->ioc, impl_->acceptLoop(), asio::detached);
  const int n = std::max(1, impl_->options.ioThreads);
  for (int i = 0; i < n; ++i) {
    impl_->threads.emplace_back([this] {
      // A throwing handler ends only the operation it ran; keep the loop going.
      for (;;) {
        try {
          // Returns once ioc is stopped. After an exception it may be called again without a
          // restart.
          impl_->ioc.run();
          return;
        } catch (const std::exception& e) {
          LogLine(std::string("http: ") + EscapeForLog(e.what()));
        }
      }
    });
  }
  {
    std::unique_lock<std::mutex> lock(impl_->mu);
    impl_->cv.wait(lock, [this] { return impl_->done; });
  }
  // Connections still open are abandoned here, not drained. failure can be read without the lock
  // below, because finish does not change it once done is set.
  impl_->ioc.stop();
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
  if (impl_->failure) return *impl_->failure;
  return OkStatus();
}

// Only marks the end and wakes Serve, without waiting for it, so even a handler may call it.
void HttpServer::Stop() { impl_->finish(std::nullopt); }

// Blocks the caller while serving; the server is destroyed on return, after Serve's result has
// been taken.
Status ListenAndServe(std::string_view bindAddress, RequestHandler handler) {
  HttpServer server(std::move(handler));
  if (auto st = server.Listen(bindAddress); !st) return st.error();
  return server.Serve();
}

}  // namespace orrery
