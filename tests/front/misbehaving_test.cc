// Clients that misbehave must not stall others, and everything they held
// (sockets, buffers) must be given back.
#include <dirent.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "front/server.h"
#include "support/http_client.h"

namespace orrery {
namespace {

using namespace std::chrono_literals;
using orrery::testing::HttpClient;

int openDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

// Waits until the process holds no more descriptors than at the start.
bool descriptorsBackTo(int baseline, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (openDescriptors() <= baseline) return true;
    std::this_thread::sleep_for(50ms);
  }
  return openDescriptors() <= baseline;
}

class Misbehaving : public ::testing::Test {
 protected:
  void start(RequestHandler handler, ServerOptions options = {}) {
    server_ = std::make_unique<HttpServer>(std::move(handler), options);
    ASSERT_TRUE(server_->Listen("127.0.0.1:0").ok());
    baseline_ = openDescriptors();
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  void TearDown() override {
    if (server_) server_->Stop();
    if (thread_.joinable()) thread_.join();
  }

  // A well-behaved client gets its answer promptly.
  void expectPromptAnswer() {
    const auto start = std::chrono::steady_clock::now();
    HttpClient client(server_->Port());
    auto a = client.Request("GET", "/ok");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }

  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  int baseline_ = 0;
};

void small(const ServerRequest&, HttpResponse& res) {
  res.result(http::status::ok);
  res.body() = "ok";
}

TEST_F(Misbehaving, StalledReaderOfLargeAnswerIsCut) {
  ServerOptions options;
  options.writeTimeout = 1500ms;  // the write phase, not the handler, runs into it
  start(
      [](const ServerRequest& req, HttpResponse& res) {
        if (req.path != "/large") return small(req, res);
        res.result(http::status::ok);
        res.body().assign(64 << 20, 'x');
      },
      options);
  std::vector<HttpClient> stalled;
  for (int i = 0; i < 4; ++i) {
    stalled.emplace_back(server_->Port());
    stalled.back().Send(HttpClient::Format("GET", "/large", "h", {}, {}));
  }
  std::this_thread::sleep_for(300ms);
  expectPromptAnswer();
  // The server gives up on them; the clients still hold their own sockets.
  EXPECT_TRUE(descriptorsBackTo(baseline_ + 4, 10s));
  stalled.clear();
  EXPECT_TRUE(descriptorsBackTo(baseline_, 5s));
  expectPromptAnswer();
}

TEST_F(Misbehaving, ThousandIdleKeepAliveConnections) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 2600) GTEST_SKIP() << "descriptor limit " << lim.rlim_cur;

  start(small);
  std::vector<HttpClient> idle;
  idle.reserve(1000);
  for (int i = 0; i < 1000; ++i) {
    idle.emplace_back(server_->Port());
    ASSERT_TRUE(idle.back().Connected()) << i;
    if (i % 2 == 0) {
      auto a = idle.back().Request("GET", "/first");  // then stays open, idle
      ASSERT_TRUE(a) << i;
    }
  }
  for (int i = 0; i < 5; ++i) expectPromptAnswer();
  // All of them are closed by the server's read timeout.
  for (auto& c : idle) EXPECT_TRUE(c.WaitClosed(10s));
  idle.clear();
  EXPECT_TRUE(descriptorsBackTo(baseline_, 5s));
}

TEST_F(Misbehaving, ClientsLeavingMidRequest) {
  std::atomic<int> served{0};
  start([&served](const ServerRequest& req, HttpResponse& res) {
    if (req.path == "/slow") std::this_thread::sleep_for(200ms);
    ++served;
    small(req, res);
  });
  const std::string cuts[] = {
      "GET /half HTTP/1.1\r\nHo",
      "PUT /body HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\nonly part",
      "PUT /chunks HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc",
      "GET /slow HTTP/1.1\r\nHost: h\r\n\r\n",  // gone before the answer is ready
  };
  for (int round = 0; round < 50; ++round) {
    for (const auto& bytes : cuts) {
      HttpClient c(server_->Port());
      c.Send(bytes);
    }
  }
  expectPromptAnswer();
  EXPECT_TRUE(descriptorsBackTo(baseline_, 10s));
  expectPromptAnswer();
}

}  // namespace
}  // namespace orrery
