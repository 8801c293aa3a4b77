// An answer sent on the connection while the handler is still producing it.
// The handler's thread hands over bytes; the connection's strand writes
// them, one write at a time, a couple of pieces behind at most.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include <boost/beast/core/tcp_stream.hpp>

#include "base/answer_stream.h"
#include "base/http.h"

namespace orrery {

class StreamedAnswer : public AnswerStream, public std::enable_shared_from_this<StreamedAnswer> {
 public:
  StreamedAnswer(std::shared_ptr<boost::beast::tcp_stream> conn, const HttpRequest& req);

  // From the handler's thread.
  bool Begin(HttpResponse& head) override;
  bool Write(std::string_view bytes) override;
  bool End() override;
  bool Gone() const override { return stopped_.load(); }

  // On the connection's strand. Stop: nobody reads the answer any more.
  void Stop();
  // Stops the answer when the client closes its side while the handler
  // works; a client that sends more instead is not watched further.
  void WatchClient();
  // Cancels the watch; the handler has returned.
  void StopWatching();

  // After the handler has returned.
  bool Begun() const { return begun_; }
  bool Ended() const { return ended_; }
  // The connection may serve another request after the ended answer.
  bool KeepAlive() const { return keepAlive_; }

 private:
  bool enqueue(std::string bytes);
  void writeNext();  // on the strand

  std::shared_ptr<boost::beast::tcp_stream> conn_;
  const bool chunked_;
  bool keepAlive_;
  bool begun_ = false;
  bool ended_ = false;

  std::atomic<bool> stopped_{false};
  std::mutex mu_;
  std::condition_variable changed_;
  size_t unsent_ = 0;  // handed over and not yet written; under mu_

  // Only on the strand.
  std::deque<std::shared_ptr<std::string>> queue_;
  bool writing_ = false;
};

}  // namespace orrery
