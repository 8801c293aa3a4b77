#include "front/session.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/log.h"
#include "front/exchange.h"
#include "front/failure.h"
#include "front/net_text.h"
#include "front/request_parser.h"
#include "front/streamed_answer.h"

namespace orrery {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kUseTuple = asio::experimental::as_tuple(asio::use_awaitable);

// How long a closing connection may keep sending before it is reset; long
// enough for a client to read an error answer sent mid-upload.
constexpr auto kLingerTime = 500ms;

constexpr size_t kBodyReadSize = 64 * 1024;

// After a refusal, a body up to this size is read past to keep the
// connection; a larger one closes it.
constexpr uint64_t kDiscardableBody = 64 * 1024;

// What a step run on the pool hands back.
struct Outcome {
  HttpResponse res;
  std::optional<AdmittedRequest> admitted;  // the admission step: let through
  std::exception_ptr failure;
  std::string failureType;
};

bool expectsContinue(const HttpRequest& head) {
  return head.version() >= 11 && beast::iequals(head[http::field::expect], "100-continue");
}

// Runs fn on the pool and resumes the awaiting coroutine on its own executor
// with the result.
template <class T, class F>
asio::awaitable<T> runOnPool(asio::thread_pool& pool, F fn) {
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
      [&pool](auto handler, F fn) {
        asio::post(pool, [handler = std::move(handler), fn = std::move(fn)]() mutable {
          T result = fn();
          auto ex = asio::get_associated_executor(handler);
          asio::dispatch(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        });
      },
      asio::use_awaitable, std::move(fn));
}

// Each phase returns false once the connection is finished with (closed or
// being closed); run then just returns.
class Session {
 public:
  Session(tcp::socket socket, SessionSettings settings, uint64_t id)
      : settings_(settings),
        id_(id),
        peer_(PeerName(socket)),
        conn_(std::make_shared<beast::tcp_stream>(std::move(socket))) {
    // The session ends on its own executor, so a check posted there finds it
    // either alive or removed.
    settings_.drain.Watch(id_, [this, ex = conn_->get_executor(), &drain = settings_.drain, id = id_] {
      asio::post(ex, [this, &drain, id] {
        if (drain.IsOpen(id)) wakeForDrain();
      });
    });
  }
  ~Session() { settings_.drain.Remove(id_); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  asio::awaitable<void> run() {
    // Drops the entry however the session ends.
    struct Registration {
      ConnectionTable& table;
      std::optional<ConnectionTable::Handle> handle;
      ~Registration() {
        if (handle) table.Remove(*handle);
      }
    } registration{settings_.connections, std::nullopt};
    ConnectionTable::Handle handle;
    if (!settings_.connections.Add(closer(), handle)) {
      conn_->close();
      co_return;
    }
    registration.handle = handle;

    for (;;) {
      if (settings_.drain.Draining() && idle()) {
        conn_->close();
        co_return;
      }
      RequestParser parser;
      ConfigureRequestParser(parser, settings_.options);
      settings_.connections.SetIdle(handle, true);
      readDeadline_ = Clock::now() + settings_.options.readTimeout;
      if (!co_await readHeader(parser)) co_return;
      settings_.connections.SetIdle(handle, false);
      const Clock::time_point writeDeadline = Clock::now() + settings_.options.writeTimeout;
      if (auto refusal = HeaderRefusal(parser.get())) {
        co_await refuse(&parser.get(), *refusal);
        co_return;
      }

      // Nothing of the body is read before the header block is judged.
      const Clock::time_point judging = Clock::now();
      Outcome admission = co_await onPool(parser.get(), writeDeadline, [this, &parser](Outcome& out) {
        out.admitted = AdmitRequest(parser.get(), peer_, settings_.admission, out.res);
      });
      if (admission.failure) co_return;
      // The time the server spent deciding is not the client's.
      readDeadline_ += Clock::now() - judging;
      if (!admission.admitted) {
        if (!co_await answerUnread(parser, admission.res, writeDeadline)) co_return;
        continue;
      }
      if (auto refusal = BodyRefusal(contentLength(parser), settings_.options.maxBodyBytes)) {
        co_await refuse(&parser.get(), *refusal);
        co_return;
      }
      if (!co_await readBody(parser)) co_return;
      conn_->expires_never();

      HttpRequest req = parser.release();
      auto stream = std::make_shared<StreamedAnswer>(conn_, req);
      std::optional<HttpResponse> res = co_await answer(req, *admission.admitted, writeDeadline, stream);
      if (!res) co_return;
      if (stream->Begun() || stream->Gone()) {
        // Sent already, or nobody to send it to.
        if (!stream->Ended()) {
          conn_->close();
          co_return;
        }
        if (settings_.drain.Draining()) settings_.drain.CountFinished();
        if (!stream->KeepAlive() || settings_.drain.Draining()) {
          co_await lingerClose();
          co_return;
        }
        continue;
      }
      bool keep = FinishResponse(req, *res);
      if (keep && settings_.drain.Draining()) {
        res->keep_alive(false);
        keep = false;
      }
      if (!co_await write(req, *res, writeDeadline)) co_return;
      if (settings_.drain.Draining()) settings_.drain.CountFinished();
      if (!keep) {
        co_await lingerClose();
        co_return;
      }
    }
  }

 private:
  // Closes the connection from any thread, on its own strand.
  std::function<void()> closer() {
    return [weak = std::weak_ptr<beast::tcp_stream>(conn_)] {
      if (auto conn = weak.lock()) asio::post(conn->get_executor(), [conn] { conn->close(); });
    };
  }

  static std::optional<uint64_t> contentLength(const RequestParser& parser) {
    auto length = parser.content_length();
    if (!length) return std::nullopt;
    return *length;
  }

  // Nothing of a next request has come yet: neither buffered nor waiting in
  // the socket.
  bool idle() {
    beast::error_code ec;
    return buffer_.size() == 0 && conn_->socket().available(ec) == 0 && !ec;
  }

  // A drain wakes a connection that waits for a request; readHeader then
  // closes it unless a request has begun. (Bytes may be on their way from the
  // socket to the buffer right now, so the decision waits for the read.)
  void wakeForDrain() {
    if (!waitingForHeader_) return;
    wokenForDrain_ = true;
    conn_->cancel();
  }

  asio::awaitable<bool> readHeader(RequestParser& parser) {
    for (;;) {
      conn_->expires_at(readDeadline_);
      waitingForHeader_ = true;
      auto [ec, n] = co_await http::async_read_header(*conn_, buffer_, parser, kUseTuple);
      waitingForHeader_ = false;
      if (std::exchange(wokenForDrain_, false) && ec == asio::error::operation_aborted) {
        if (!idle()) continue;  // a request has begun: it is read and answered
        conn_->close();
        co_return false;
      }
      if (ec) {
        co_await refuseOrClose(nullptr, ec);
        co_return false;
      }
      co_return true;
    }
  }

  // Under the read deadline of the header, moved on by the time the server
  // took to judge it.
  asio::awaitable<bool> readBody(RequestParser& parser) {
    if (parser.is_done()) co_return true;
    conn_->expires_at(readDeadline_);
    // A chunked body is bounded as it arrives.
    parser.body_limit(settings_.options.maxBodyBytes);
    // Reads are sized by the buffer's free room, 512 bytes after a small
    // header: too few bytes per system call for large bodies.
    buffer_.reserve(kBodyReadSize);
    if (expectsContinue(parser.get())) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      const asio::const_buffer interim(kContinue.data(), kContinue.size());
      auto [wec, wn] = co_await asio::async_write(*conn_, interim, kUseTuple);
      if (wec) {
        conn_->close();
        co_return false;
      }
    }
    auto [ec, n] = co_await http::async_read(*conn_, buffer_, parser, kUseTuple);
    if (ec == http::error::body_limit) {
      co_await refuse(&parser.get(), BodyTooLarge(settings_.options.maxBodyBytes));
      co_return false;
    }
    if (ec) {
      co_await refuseOrClose(&parser.get(), ec);
      co_return false;
    }
    co_return true;
  }

  // An answer given on the header block alone. The connection is kept only
  // when what is left of the body is known and small enough to read past;
  // a client waiting for "100 Continue" may never send it, so it goes too.
  asio::awaitable<bool> answerUnread(RequestParser& parser, HttpResponse& res, Clock::time_point writeDeadline) {
    const HttpRequest& head = parser.get();
    const bool pending = !parser.is_done();
    const auto length = contentLength(parser);
    const bool readPast = pending && !expectsContinue(head) && length && *length <= kDiscardableBody;
    if ((pending && !readPast) || settings_.drain.Draining()) res.set(http::field::connection, "close");
    const bool keep = FinishResponse(head, res);
    if (!co_await write(head, res, writeDeadline)) co_return false;
    if (settings_.drain.Draining()) settings_.drain.CountFinished();
    if (!keep) {
      co_await lingerClose();
      co_return false;
    }
    if (pending) {
      conn_->expires_at(readDeadline_);
      auto [ec, n] = co_await http::async_read(*conn_, buffer_, parser, kUseTuple);
      if (ec) {
        conn_->close();
        co_return false;
      }
    }
    co_return true;
  }

  // Runs step on the pool, the connection cut at the write deadline even
  // while it runs. On a crash the failure is logged and the connection
  // closed; the outcome then carries the failure.
  // A stream being answered into is stopped at the deadline too.
  template <class Step>
  asio::awaitable<Outcome> onPool(const HttpRequest& req, Clock::time_point writeDeadline, Step step,
                                  std::shared_ptr<StreamedAnswer> stream = nullptr) {
    asio::steady_timer cut(conn_->get_executor(), writeDeadline);
    cut.async_wait([conn = conn_, stream](const beast::error_code& e) {
      if (e) return;
      if (stream) stream->Stop();
      conn->close();
    });
    Outcome outcome = co_await runOnPool<Outcome>(settings_.pool, [&step]() {
      Outcome out;
      try {
        step(out);
      } catch (...) {
        out.failure = std::current_exception();
        out.failureType = CurrentExceptionType();
      }
      return out;
    });
    cut.cancel();
    if (outcome.failure) {
      LogLine("http: panic serving " + peer_ + ": " + EscapeForLog(DescribeFailure(outcome.failure)) +
              "\nexception of type " + outcome.failureType + "\nwhile serving " +
              std::string(req.method_string()) + " " + EscapeForLog(req.target()));
      conn_->close();
    }
    co_return outcome;
  }

  // The handler's answer; nullopt (and the connection closed) when it threw.
  // A handler may send a large answer through the stream itself, and learns
  // from it when the client has left.
  asio::awaitable<std::optional<HttpResponse>> answer(const HttpRequest& req, const AdmittedRequest& admitted,
                                                      Clock::time_point writeDeadline,
                                                      const std::shared_ptr<StreamedAnswer>& stream) {
    AdmittedRequest streamed = admitted;
    streamed.ctx.stream = stream.get();
    stream->WatchClient();
    Outcome outcome = co_await onPool(
        req, writeDeadline,
        [this, &req, &streamed](Outcome& out) { ServeAdmitted(req, streamed, peer_, settings_.handler, out.res); },
        stream);
    stream->StopWatching();
    if (outcome.failure) co_return std::nullopt;
    co_return std::move(outcome.res);
  }

  asio::awaitable<bool> write(const HttpRequest& req, HttpResponse& res, Clock::time_point writeDeadline) {
    if (Clock::now() >= writeDeadline || !conn_->socket().is_open()) {
      conn_->close();
      co_return false;
    }
    conn_->expires_at(writeDeadline);
    beast::error_code wec;
    if (req.method() == http::verb::head) {
      http::response_serializer<http::string_body> sr{res};
      auto [e, w] = co_await http::async_write_header(*conn_, sr, kUseTuple);
      wec = e;
    } else {
      auto [e, w] = co_await http::async_write(*conn_, res, kUseTuple);
      wec = e;
    }
    if (wec) {
      conn_->close();
      co_return false;
    }
    co_return true;
  }

  // After a failed read: the refusal it calls for, or just the close.
  asio::awaitable<void> refuseOrClose(const HttpRequest* head, const beast::error_code& ec) {
    if (std::optional<Refusal> refusal = ReadRefusal(ec)) {
      co_await refuse(head, *refusal);
    } else {
      conn_->close();
    }
  }

  asio::awaitable<void> refuse(const HttpRequest* head, const Refusal& refusal) {
    HttpResponse res;
    FinishRefusal(head, refusal, res);
    conn_->expires_after(settings_.options.writeTimeout);
    auto [ec, n] = co_await http::async_write(*conn_, res, kUseTuple);
    if (ec) {
      conn_->close();
      co_return;
    }
    co_await lingerClose();
  }

  asio::awaitable<void> lingerClose() {
    beast::error_code ec;
    conn_->socket().shutdown(tcp::socket::shutdown_send, ec);
    conn_->expires_after(kLingerTime);
    char scratch[4096];
    const asio::mutable_buffer into(scratch, sizeof scratch);
    for (;;) {
      auto [err, n] = co_await conn_->async_read_some(into, kUseTuple);
      if (err) break;
    }
    conn_->close();
  }

  SessionSettings settings_;
  const uint64_t id_;
  const std::string peer_;
  // The whole request must have arrived by then.
  Clock::time_point readDeadline_;
  // Shared with the write-deadline timer, which may close it.
  std::shared_ptr<beast::tcp_stream> conn_;
  beast::flat_buffer buffer_;
  // Touched only on the connection's executor.
  bool waitingForHeader_ = false;
  bool wokenForDrain_ = false;
};

}  // namespace

asio::awaitable<void> ServeConnection(tcp::socket socket, SessionSettings settings, uint64_t id) {
  Session session(std::move(socket), settings, id);
  co_await session.run();
}

}  // namespace orrery
