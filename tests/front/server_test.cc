#include "front/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <ostream>
#include <thread>

#include "support/http_client.h"

namespace orrery {
namespace {

using namespace std::chrono_literals;
using orrery::testing::HttpAnswer;
using orrery::testing::HttpClient;

// A server on a free loopback port, serving on a background thread.
class TestServer {
 public:
  explicit TestServer(RequestHandler handler, ServerOptions options = {})
      : server_(std::move(handler), options) {
    Status st = server_.Listen("127.0.0.1:0");
    EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().Message());
    thread_ = std::thread([this] { result_ = server_.Serve(); });
  }
  ~TestServer() {
    server_.Stop();
    thread_.join();
  }
  uint16_t Port() const { return server_.Port(); }

 private:
  HttpServer server_;
  std::thread thread_;
  Status result_;
};

// Echoes what the handler saw, so tests can tell the server's own answers
// from the handler's.
void echoHandler(const ServerRequest& req, HttpResponse& res) {
  res.result(http::status::ok);
  res.set(http::field::content_type, "text/plain");
  res.set("X-Path", EscapePath(req.path));
  res.body() = std::string(req.msg.method_string()) + " " + req.path + " ?" + req.rawQuery + " " +
               std::to_string(req.msg.body().size());
}

struct OwnAnswerCase {
  const char* name;
  std::string request;
  int status;
  std::vector<std::pair<std::string, std::string>> headers;  // exactly once; "" = absent
  std::string bodyPrefix;
  bool closes;
};

void PrintTo(const OwnAnswerCase& c, std::ostream* os) { *os << c.name; }

class OwnAnswers : public ::testing::TestWithParam<OwnAnswerCase> {};

TEST_P(OwnAnswers, OverRawSocket) {
  const OwnAnswerCase& c = GetParam();
  TestServer server(echoHandler);
  HttpClient client(server.Port());
  ASSERT_TRUE(client.Send(c.request));
  std::optional<HttpAnswer> a = client.Read(c.request.rfind("HEAD", 0) == 0);
  ASSERT_TRUE(a) << "no answer";
  EXPECT_EQ(a->status, c.status) << a->raw;
  for (const auto& [k, v] : c.headers) {
    if (v.empty()) {
      EXPECT_FALSE(a->Has(k)) << k << "\n" << a->raw;
    } else {
      EXPECT_EQ(a->All(k), std::vector<std::string>{v}) << k << "\n" << a->raw;
    }
  }
  EXPECT_EQ(a->body.substr(0, c.bodyPrefix.size()), c.bodyPrefix) << a->raw;
  if (c.bodyPrefix.empty()) {
    EXPECT_EQ(a->body, "") << a->raw;
  }
  EXPECT_TRUE(a->Has("Date"));
  if (c.closes) {
    EXPECT_TRUE(client.WaitClosed(3s));
  } else {
    auto again = client.Request("GET", "/again");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
  }
}

// The same answers without sockets, as a fuzzer drives the front.
TEST_P(OwnAnswers, FromBytes) {
  const OwnAnswerCase& c = GetParam();
  const std::string out = AnswerRawRequest(c.request, echoHandler);
  ASSERT_GE(out.size(), 12u) << out;
  EXPECT_EQ(out.substr(9, 3), std::to_string(c.status)) << out;
  const size_t head = out.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos);
  EXPECT_EQ(out.substr(head + 4, c.bodyPrefix.size()), c.bodyPrefix) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OwnAnswers,
    ::testing::Values(
        OwnAnswerCase{"options_star", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", 200, {{"Content-Length", "0"}}, "", false},
        OwnAnswerCase{"get_star", "GET * HTTP/1.1\r\nHost: h\r\n\r\n", 400, {{"Connection", "close"}}, "", true},
        OwnAnswerCase{"double_slash", "GET //a/ HTTP/1.1\r\nHost: h\r\n\r\n", 301,
                      {{"Location", "/a/"}, {"Content-Type", "text/html; charset=utf-8"}},
                      "<a href=\"/a/\">Moved Permanently</a>.\n\n", false},
        OwnAnswerCase{"query_kept", "GET //u/calendars/?a=1&b=%2F HTTP/1.1\r\nHost: h\r\n\r\n", 301,
                      {{"Location", "/u/calendars/?a=1&b=%2F"}}, "<a href=\"/u/calendars/?a=1&amp;b=%2F\">", false},
        OwnAnswerCase{"dot_segments", "PROPFIND /a/./b/../c HTTP/1.1\r\nHost: h\r\n\r\n", 301,
                      {{"Location", "/a/c"}}, "", false},
        OwnAnswerCase{"encoded_slashes", "GET /a%2F%2Fb%20c HTTP/1.1\r\nHost: h\r\n\r\n", 301,
                      {{"Location", "/a/b%20c"}}, "<a href=\"/a/b%20c\">", false},
        OwnAnswerCase{"head_redirect", "HEAD //a HTTP/1.1\r\nHost: h\r\n\r\n", 301,
                      {{"Location", "/a"}, {"Content-Type", "text/html; charset=utf-8"}}, "", false},
        // An encoded CR LF must stay inside the Location value.
        OwnAnswerCase{"encoded_crlf", "GET //x%0D%0ASet-Cookie:%20a=b HTTP/1.1\r\nHost: h\r\n\r\n", 301,
                      {{"Location", "/x%0D%0ASet-Cookie:%20a=b"}, {"Set-Cookie", ""}},
                      "<a href=\"/x%0D%0ASet-Cookie:%20a=b\">", false},
        OwnAnswerCase{"absolute_form", "GET http://h:1//a/b?q HTTP/1.1\r\nHost: h\r\n\r\n", 301,
                      {{"Location", "/a/b?q"}}, "<a href=\"/a/b?q\">", false},
        OwnAnswerCase{"connect_exempt", "CONNECT //a HTTP/1.1\r\nHost: h\r\n\r\n", 200, {}, "CONNECT //a ?", false},
        OwnAnswerCase{"handler_sees_decoded", "PUT /a%20b/%C3%A9?x=%20 HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc",
                      200, {{"X-Path", "/a%20b/%C3%A9"}}, "PUT /a b/\xc3\xa9 ?x=%20 3", false},
        OwnAnswerCase{"chunked_body", "PUT /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
                      200, {}, "PUT /c ? 2", false},
        OwnAnswerCase{"head_keeps_length", "HEAD /h HTTP/1.1\r\nHost: h\r\n\r\n", 200, {{"Content-Length", "11"}}, "", false},
        OwnAnswerCase{"bad_escape", "GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400, {{"Connection", "close"}},
                      "400 Bad Request", true},
        OwnAnswerCase{"garbage", "\x01\x02 nonsense\r\n\r\n", 400, {}, "400 Bad Request", true},
        OwnAnswerCase{"bad_header_line", "GET / HTTP/1.1\r\nHost: h\r\nno colon here\r\n\r\n", 400, {},
                      "400 Bad Request", true},
        OwnAnswerCase{"missing_host", "GET / HTTP/1.1\r\n\r\n", 400, {}, "400 Bad Request: missing required Host header", true},
        OwnAnswerCase{"relative_target", "GET a/b HTTP/1.1\r\nHost: h\r\n\r\n", 400, {}, "400 Bad Request", true},
        OwnAnswerCase{"raw_utf8_target", "GET /\xc3\xa9 HTTP/1.1\r\nHost: h\r\n\r\n", 200, {{"X-Path", "/%C3%A9"}}, "GET /\xc3\xa9 ?", false},
        OwnAnswerCase{"length_and_chunked", "PUT /c HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
                      400, {}, "400 Bad Request", true},
        // Framing a proxy in front might read otherwise: the body must end
        // where every reader sees it end.
        OwnAnswerCase{"te_gzip_smuggles", "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n"
                      "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n",
                      400, {{"Connection", "close"}}, "400 Bad Request: unsupported Transfer-Encoding", true},
        OwnAnswerCase{"te_chunked_not_last", "PUT /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, gzip\r\n\r\n"
                      "2\r\nab\r\n0\r\n\r\n", 400, {}, "400 Bad Request: unsupported Transfer-Encoding", true},
        OwnAnswerCase{"te_chunked_twice", "PUT /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, chunked\r\n\r\n"
                      "2\r\nab\r\n0\r\n\r\n", 400, {}, "400 Bad Request: unsupported Transfer-Encoding", true},
        OwnAnswerCase{"te_on_http10", "PUT /c HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
                      400, {}, "400 Bad Request: Transfer-Encoding in an HTTP/1.0 request", true},
        OwnAnswerCase{"te_chunked_last_of_two_fields",
                      "PUT /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "2\r\nab\r\n0\r\n\r\n", 200, {}, "PUT /c ? 2", false},
        OwnAnswerCase{"http2_version", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", 400, {}, "400 Bad Request", true},
        OwnAnswerCase{"http10_closes", "GET /x HTTP/1.0\r\n\r\n", 200, {}, "GET /x ?", true}),
    [](const ::testing::TestParamInfo<OwnAnswerCase>& info) { return std::string(info.param.name); });

TEST(Server, HeaderOverLimitIs431) {
  TestServer server(echoHandler);
  HttpClient client(server.Port());
  std::string request = "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string((1 << 20) + 8192, 'a') + "\r\n\r\n";
  client.Send(request);
  auto a = client.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 431);
  EXPECT_EQ(a->body, "431 Request Header Fields Too Large");
  EXPECT_TRUE(client.WaitClosed(3s));

  // Just under the limit is still served.
  std::string fields;
  for (int i = 0; i < 17; ++i) fields += "X-Big-" + std::to_string(i) + ": " + std::string(60000, 'a') + "\r\n";
  HttpClient ok(server.Port());
  ok.Send("GET / HTTP/1.1\r\nHost: h\r\n" + fields + "\r\n");
  auto b = ok.Read();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->status, 200);
}

TEST(Server, HostileSizesDoNotCrash) {
  TestServer server(echoHandler);
  {
    // One field longer than a field can be stored: refused like an oversized header.
    HttpClient client(server.Port());
    client.Send("GET / HTTP/1.1\r\nHost: h\r\nX-Long: " + std::string(70000, 'a') + "\r\n\r\n");
    auto a = client.Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 431);
  }
  {
    // A huge declared length reserves nothing up front; the client then leaves.
    HttpClient client(server.Port());
    client.Send("PUT /big HTTP/1.1\r\nHost: h\r\nContent-Length: 99999999999999\r\n\r\nabc");
  }
  HttpClient client(server.Port());
  auto a = client.Request("GET", "/still");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
}

TEST(Server, KeepAliveAndPipelining) {
  TestServer server(echoHandler);
  HttpClient client(server.Port());
  client.Send("GET /1 HTTP/1.1\r\nHost: h\r\n\r\nGET /2 HTTP/1.1\r\nHost: h\r\n\r\n");
  auto a = client.Read();
  auto b = client.Read();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, "GET /1 ? 0");
  EXPECT_EQ(b->body, "GET /2 ? 0");

  HttpClient old(server.Port());
  old.Send("GET /3 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  auto c = old.Read();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Header("Connection"), "keep-alive");
  auto d = old.Request("GET", "/4");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->body, "GET /4 ? 0");
}

TEST(Server, ExpectContinue) {
  TestServer server(echoHandler);
  HttpClient client(server.Port());
  client.Send("PUT /e HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  auto interim = client.Read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  client.Send("body");
  auto a = client.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "PUT /e ? 4");
}

TEST(Server, IdleKeepAliveClosedAfterReadTimeout) {
  TestServer server(echoHandler);
  HttpClient client(server.Port());
  auto a = client.Request("GET", "/x");
  ASSERT_TRUE(a);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.WaitClosed(2s));
  EXPECT_TRUE(client.WaitClosed(6s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4s);
}

TEST(Server, SlowBodyCutOffWhileOthersAreServed) {
  std::atomic<int> calls{0};
  TestServer server([&](const ServerRequest& req, HttpResponse& res) {
    ++calls;
    echoHandler(req, res);
  });
  HttpClient slow(server.Port());
  slow.Send("PUT /slow HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n");
  const auto start = std::chrono::steady_clock::now();
  bool closed = false;
  while (std::chrono::steady_clock::now() - start < 9s) {
    if (!slow.Send("x")) {
      closed = true;
      break;
    }
    HttpClient other(server.Port());
    auto a = other.Request("GET", "/other");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    if (slow.WaitClosed(1s)) {
      closed = true;
      break;
    }
  }
  EXPECT_TRUE(closed);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_EQ(calls.load() > 0, true);
  auto none = slow.Read(false, 100ms);
  EXPECT_FALSE(none) << "the slow request must not be answered";
}

TEST(Server, AnswerCutAtWriteDeadline) {
  ServerOptions options;
  options.writeTimeout = 300ms;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  TestServer server(
      [released](const ServerRequest& req, HttpResponse& res) {
        if (req.path == "/stuck") released.wait();
        echoHandler(req, res);
      },
      options);
  HttpClient client(server.Port());
  client.Send(HttpClient::Format("GET", "/stuck", "h", {}, {}));
  EXPECT_TRUE(client.WaitClosed(5s));
  release.set_value();
  EXPECT_FALSE(client.Read(false, 200ms));
  HttpClient next(server.Port());
  auto a = next.Request("GET", "/fine");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
}

TEST(Server, HandlerSeesTheRequestDeadlineBeforeTheWriteDeadline) {
  std::promise<std::optional<std::chrono::steady_clock::duration>> seen;
  auto result = seen.get_future();
  TestServer server([&seen](const ServerRequest& req, HttpResponse& res) {
    std::optional<std::chrono::steady_clock::duration> left;
    if (req.ctx.deadline) left = *req.ctx.deadline - std::chrono::steady_clock::now();
    seen.set_value(left);
    echoHandler(req, res);
  });
  HttpClient client(server.Port());
  auto a = client.Request("GET", "/x");
  ASSERT_TRUE(a);
  auto left = result.get();
  ASSERT_TRUE(left.has_value());
  // Write timeout 10 s less the 2 s kept for writing the answer.
  EXPECT_GT(*left, 7s);
  EXPECT_LE(*left, 8s);
}

TEST(Server, HandlerExceptionClosesOnlyThatConnection) {
  TestServer server([](const ServerRequest& req, HttpResponse& res) {
    if (req.path == "/boom") throw std::runtime_error("exploded\nfake line");
    echoHandler(req, res);
  });
  HttpClient bystander(server.Port());
  ASSERT_TRUE(bystander.Request("GET", "/before"));

  ::testing::internal::CaptureStderr();
  HttpClient client(server.Port());
  client.Send(HttpClient::Format("GET", "/boom", "h", {}, {}));
  EXPECT_TRUE(client.WaitClosed(5s));
  EXPECT_FALSE(client.Read(false, 100ms));
  auto after = bystander.Request("GET", "/after");
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  EXPECT_NE(log.find("http: panic serving 127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find(": exploded\\nfake line\n"), std::string::npos) << log;
  EXPECT_NE(log.find("std::runtime_error"), std::string::npos) << log;
}

TEST(Server, SlowHandlerDoesNotDelayOthers) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  TestServer server([released](const ServerRequest& req, HttpResponse& res) {
    if (req.path == "/slow") released.wait();
    echoHandler(req, res);
  });
  std::vector<HttpClient> slow;
  for (int i = 0; i < 4; ++i) {
    slow.emplace_back(server.Port());
    slow.back().Send(HttpClient::Format("GET", "/slow", "h", {}, {}));
  }
  for (int i = 0; i < 20; ++i) {
    HttpClient fast(server.Port());
    auto a = fast.Request("GET", "/fast");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
  }
  release.set_value();
  for (auto& c : slow) {
    auto a = c.Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "GET /slow ? 0");
  }
}

TEST(Server, ListenFailures) {
  HttpServer first(echoHandler);
  ASSERT_TRUE(first.Listen("127.0.0.1:0").ok());
  const std::string taken = "127.0.0.1:" + std::to_string(first.Port());
  struct {
    std::string address;
    std::string message;
  } cases[] = {
      {taken, "listen tcp " + taken + ": bind: "},
      {"localhost", "listen tcp localhost: missing port in address"},
      {"[::1", "listen tcp [::1: missing ']' in address"},
  };
  for (const auto& c : cases) {
    HttpServer second(echoHandler);
    Status st = second.Listen(c.address);
    ASSERT_FALSE(st.ok()) << c.address;
    EXPECT_EQ(st.error().Message().substr(0, c.message.size()), c.message);
  }
}

TEST(Server, ListensOnAllInterfacesAndIpv6) {
  HttpServer all(echoHandler);
  ASSERT_TRUE(all.Listen(":0").ok());
  std::thread t([&] { (void)all.Serve(); });
  {
    HttpClient v4(all.Port(), "127.0.0.1");
    auto a = v4.Request("GET", "/v4");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    HttpClient v6(all.Port(), "::1");
    if (v6.Connected()) {
      auto b = v6.Request("GET", "/v6");
      ASSERT_TRUE(b);
      EXPECT_EQ(b->status, 200);
    }
  }
  all.Stop();
  t.join();

  HttpServer loopback6(echoHandler);
  if (!loopback6.Listen("[::1]:0").ok()) GTEST_SKIP() << "no IPv6 loopback";
  std::thread t6([&] { (void)loopback6.Serve(); });
  {
    HttpClient v6(loopback6.Port(), "::1");
    auto a = v6.Request("GET", "/only-v6");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
  }
  loopback6.Stop();
  t6.join();
}

TEST(Server, AcceptRetriesWhenOutOfDescriptors) {
  TestServer server(echoHandler);
  // Sockets made while descriptors are still available; connected later.
  std::vector<int> fds;
  for (int i = 0; i < 2; ++i) fds.push_back(::socket(AF_INET, SOCK_STREAM, 0));
  ::testing::internal::CaptureStderr();
  rlimit old{};
  getrlimit(RLIMIT_NOFILE, &old);
  int used = 0;
  for (int fd = 0; fd < 65536 && fd < static_cast<int>(old.rlim_cur); ++fd) {
    if (fcntl(fd, F_GETFD) != -1) used = fd + 1;
  }
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(used);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<int> fillers;  // take the free descriptors below the limit
  for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) fillers.push_back(fd);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(server.Port());
  for (int fd : fds) ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::this_thread::sleep_for(300ms);  // the acceptor fails and backs off meanwhile
  setrlimit(RLIMIT_NOFILE, &old);
  for (int fd : fillers) ::close(fd);

  const std::string request = HttpClient::Format("GET", "/late", "h", {}, {});
  for (int fd : fds) {
    ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    char buf[16] = {};
    ASSERT_GT(::recv(fd, buf, sizeof buf - 1, 0), 0);
    EXPECT_EQ(std::string(buf).substr(0, 12), "HTTP/1.1 200");
    ::close(fd);
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  const std::string listener = "127.0.0.1:" + std::to_string(server.Port());
  EXPECT_NE(log.find("http: Accept error: accept tcp " + listener + ": too many open files; retrying in 5ms\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("; retrying in 10ms\n"), std::string::npos) << log;
}

TEST(Server, HttpDateIsImfFixdate) {
  EXPECT_EQ(HttpDate(std::chrono::system_clock::from_time_t(784111777)), "Sun, 06 Nov 1994 08:49:37 GMT");
}

}  // namespace
}  // namespace orrery
