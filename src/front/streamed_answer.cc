#include "front/streamed_answer.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "base/http_date.h"

namespace orrery {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// Pieces handed over and not yet on the wire; beyond this the handler waits,
// so a slow client holds the answer back instead of piling it up here.
constexpr size_t kMaxUnsent = 2;

}  // namespace

StreamedAnswer::StreamedAnswer(std::shared_ptr<beast::tcp_stream> conn, const HttpRequest& req)
    : conn_(std::move(conn)), chunked_(req.version() >= 11), keepAlive_(req.version() >= 11 && req.keep_alive()) {}

bool StreamedAnswer::Begin(HttpResponse& head) {
  if (begun_ || Gone()) return false;
  begun_ = true;
  head.version(chunked_ ? 11 : 10);
  head.keep_alive(keepAlive_);
  head.set(http::field::date, HttpDate(std::chrono::system_clock::now()));
  head.erase(http::field::content_length);
  // HTTP/1.0 knows no chunks: the end of the body is the end of the
  // connection.
  if (chunked_) head.chunked(true);
  std::ostringstream out;
  out << head.base();
  return enqueue(std::move(out).str());
}

bool StreamedAnswer::Write(std::string_view bytes) {
  if (!begun_ || ended_) return false;
  if (bytes.empty()) return !Gone();
  if (!chunked_) return enqueue(std::string(bytes));
  char size[24];
  const int n = std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  std::string chunk;
  chunk.reserve(static_cast<size_t>(n) + bytes.size() + 2);
  chunk.append(size, static_cast<size_t>(n));
  chunk.append(bytes);
  chunk += "\r\n";
  return enqueue(std::move(chunk));
}

bool StreamedAnswer::End() {
  if (!begun_ || ended_) return false;
  if (chunked_ && !enqueue("0\r\n\r\n")) return false;
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return unsent_ == 0 || stopped_.load(); });
  ended_ = !stopped_.load();
  return ended_;
}

bool StreamedAnswer::enqueue(std::string bytes) {
  {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return unsent_ < kMaxUnsent || stopped_.load(); });
    if (stopped_.load()) return false;
    ++unsent_;
  }
  asio::post(conn_->get_executor(),
             [self = shared_from_this(), piece = std::make_shared<std::string>(std::move(bytes))]() mutable {
               self->queue_.push_back(std::move(piece));
               if (!self->writing_) self->writeNext();
             });
  return true;
}

void StreamedAnswer::writeNext() {
  if (queue_.empty() || stopped_.load()) {
    queue_.clear();
    writing_ = false;
    return;
  }
  writing_ = true;
  std::shared_ptr<std::string> piece = queue_.front();
  asio::async_write(*conn_, asio::buffer(*piece),
                    [self = shared_from_this(), piece](const beast::error_code& ec, size_t) {
                      self->queue_.pop_front();
                      {
                        std::lock_guard lock(self->mu_);
                        --self->unsent_;
                        if (ec) self->stopped_ = true;
                      }
                      self->changed_.notify_all();
                      self->writeNext();
                    });
}

void StreamedAnswer::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  changed_.notify_all();
}

void StreamedAnswer::WatchClient() {
  conn_->socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](const beast::error_code& ec) {
    if (ec) return;
    // Readable with nothing to read is the client's end of the stream. The
    // look must not block: readiness can be stale, and then we wait again.
    char byte;
    const ssize_t n = ::recv(self->conn_->socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      self->WatchClient();
    } else if (n <= 0) {
      self->Stop();
    }
  });
}

void StreamedAnswer::StopWatching() {
  beast::error_code ec;
  conn_->socket().cancel(ec);
}

}  // namespace orrery
