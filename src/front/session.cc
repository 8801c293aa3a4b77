#include "front/session.h"

#include <chrono>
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

// What a handler run on the pool hands back.
struct Outcome {
  HttpResponse res;
  std::exception_ptr failure;
  std::string failureType;
};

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
  Session(tcp::socket socket, SessionSettings settings)
      : settings_(settings),
        peer_(PeerName(socket)),
        conn_(std::make_shared<beast::tcp_stream>(std::move(socket))) {}

  asio::awaitable<void> run() {
    for (;;) {
      RequestParser parser;
      ConfigureRequestParser(parser, settings_.options);
      if (!co_await readHeader(parser)) co_return;
      const Clock::time_point writeDeadline = Clock::now() + settings_.options.writeTimeout;
      if (auto refusal = HeaderRefusal(parser.get())) {
        co_await refuse(&parser.get(), *refusal);
        co_return;
      }
      if (!co_await readBody(parser)) co_return;
      conn_->expires_never();

      HttpRequest req = parser.release();
      std::optional<HttpResponse> res = co_await answer(req, writeDeadline);
      if (!res) co_return;
      const bool keep = FinishResponse(req, *res);
      if (!co_await write(req, *res, writeDeadline)) co_return;
      if (!keep) {
        co_await lingerClose();
        co_return;
      }
    }
  }

 private:
  asio::awaitable<bool> readHeader(RequestParser& parser) {
    conn_->expires_after(settings_.options.readTimeout);
    auto [ec, n] = co_await http::async_read_header(*conn_, buffer_, parser, kUseTuple);
    if (ec) {
      co_await refuseOrClose(nullptr, ec);
      co_return false;
    }
    co_return true;
  }

  // Still under the read deadline set for the header.
  asio::awaitable<bool> readBody(RequestParser& parser) {
    if (parser.is_done()) co_return true;
    // Reads are sized by the buffer's free room, 512 bytes after a small
    // header: too few bytes per system call for large bodies.
    buffer_.reserve(kBodyReadSize);
    const auto& head = parser.get();
    if (head.version() >= 11 && beast::iequals(head[http::field::expect], "100-continue")) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      const asio::const_buffer interim(kContinue.data(), kContinue.size());
      auto [wec, wn] = co_await asio::async_write(*conn_, interim, kUseTuple);
      if (wec) {
        conn_->close();
        co_return false;
      }
    }
    auto [ec, n] = co_await http::async_read(*conn_, buffer_, parser, kUseTuple);
    if (ec) {
      co_await refuseOrClose(&parser.get(), ec);
      co_return false;
    }
    co_return true;
  }

  // The handler's answer; nullopt (and the connection closed) when it threw.
  asio::awaitable<std::optional<HttpResponse>> answer(const HttpRequest& req, Clock::time_point writeDeadline) {
    // Cut the connection at the write deadline even while the handler runs.
    asio::steady_timer cut(conn_->get_executor(), writeDeadline);
    cut.async_wait([conn = conn_](const beast::error_code& e) {
      if (!e) conn->close();
    });

    Outcome outcome = co_await runOnPool<Outcome>(settings_.pool, [this, &req, writeDeadline]() {
      Outcome out;
      try {
        AnswerRequest(req, peer_, settings_.handler, out.res,
                      writeDeadline - settings_.options.answerMargin);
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
      co_return std::nullopt;
    }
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
  const std::string peer_;
  // Shared with the write-deadline timer, which may close it.
  std::shared_ptr<beast::tcp_stream> conn_;
  beast::flat_buffer buffer_;
};

}  // namespace

asio::awaitable<void> ServeConnection(tcp::socket socket, SessionSettings settings) {
  Session session(std::move(socket), settings);
  co_await session.run();
}

}  // namespace orrery
