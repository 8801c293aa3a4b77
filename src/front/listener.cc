// The listening socket and the accept loop; each accepted connection goes
// to its own session.
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/beast/core.hpp>

#include "base/log.h"
#include "front/connections.h"
#include "front/drain.h"
#include "front/failure.h"
#include "front/net_text.h"
#include "front/server.h"
#include "front/session.h"

namespace orrery {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Makes co_await hand back the error code as a value instead of throwing, so acceptLoop can tell
// passing faults from lasting ones.
constexpr auto kUseTuple = asio::experimental::as_tuple(asio::use_awaitable);

// True for errors that concern one connection or a passing shortage and leave the listener usable.
// acceptLoop retries these; another error ends Serve.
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
    case EPERM: return true;
    default: return false;
  }
}

// Splits host from port, with the address in each error text. "[v6]:80" gives "v6" and "80", ":80"
// an empty host, which Listen takes as every interface, and "a:b:80" fails because a host without
// brackets may hold no colon.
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
  if (host.find(':') != std::string::npos) return Error::Plain(prefix + "too many colons in address");
  return std::make_pair(std::move(host), std::string(addr.substr(colon + 1)));
}

}  // namespace

// Shared by the thread that calls Serve, the I/O threads and the worker pool. Accepting and
// draining run on acceptStrand, so the draining flag needs no lock; done and failure are guarded
// by mu. Stop, a lasting accept error and the end of a drain all go through finish, which wakes
// Serve.
struct HttpServer::Impl {
  Impl(RequestHandler h, ServerOptions o, RequestAdmission a)
      : handler(std::move(h)),
        admission(std::move(a)),
        options(o),
        ioc(std::max(1, o.ioThreads)),
        pool(o.workerThreads > 0 ? o.workerThreads
                                 : std::max(8u, 2 * std::max(1u, std::thread::hardware_concurrency()))),
        acceptStrand(asio::make_strand(ioc)),
        acceptor(acceptStrand),
        drainLimit(ioc) {}

  RequestHandler handler;
  RequestAdmission admission;
  ServerOptions options;
  // Made by Serve; outlives the sessions, which the io_context may still
  // hold when it goes.
  std::unique_ptr<ConnectionTable> connections;
  asio::io_context ioc;
  // Without a set workerThreads the size is twice the cores but at least 8: 16 cores give 32,
  // while 2 cores, or an unknown count reported as 0, give 8.
  asio::thread_pool pool;
  // The acceptor and the drain are handled here only.
  asio::strand<asio::io_context::executor_type> acceptStrand;
  tcp::acceptor acceptor;
  std::string address;
  DrainTracker drain;
  bool draining = false;
  asio::steady_timer drainLimit;
  std::optional<asio::signal_set> signals;
  int signalsSeen = 0;  // only in the signal handler, whose waits follow one another

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<Error> failure;
  std::vector<std::thread> threads;

  // The first call wins: a later one, such as Stop after an accept error, changes nothing, so
  // Serve reports the original cause.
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
  void serve(tcp::socket socket);
  void beginDrain();
  void awaitSignal();
};

// Called on the accept strand by both acceptLoop and beginDrain. The connection table must exist
// by then; Serve makes it before its threads run the io_context.
void HttpServer::Impl::serve(tcp::socket socket) {
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto ex = socket.get_executor();
  const SessionSettings settings{options, handler, admission, pool, *connections, drain};
  const uint64_t id = drain.Add();
  asio::co_spawn(ex, ServeConnection(std::move(socket), settings, id), [](std::exception_ptr failure) {
    // An exception that leaves a session is logged here and ends that connection alone.
    if (failure) LogLine("http: connection ended by failure: " + EscapeForLog(DescribeFailure(failure)));
  });
}

// On the accept strand. The listener closes, so the balancer's next check
// fails; connections already waiting in its queue are taken and served like
// the open ones: a request on them was sent before the signal.
void HttpServer::Impl::beginDrain() {
  if (draining || stopping()) return;
  // Set before the acceptor closes: the close aborts the accept that acceptLoop waits on, and the
  // loop must see the flag when it wakes.
  draining = true;
  beast::error_code ec;
  // Without this the last accept would block once the queue is empty; now it returns an error and
  // ends the loop.
  acceptor.non_blocking(true, ec);
  while (!ec) {
    tcp::socket socket(asio::make_strand(ioc));
    acceptor.accept(socket, ec);
    if (!ec) serve(std::move(socket));
  }
  acceptor.close(ec);
  const size_t open = drain.BeginDrain([this] { finish(std::nullopt); });
  LogLine("drain: stopped accepting; finishing the requests of " + std::to_string(open) + " open connections");
  // Every request has its read and write deadlines; this only guards the bound.
  drainLimit.expires_after(options.readTimeout + options.writeTimeout + 1s);
  // With read and write timeouts of 30 s each the limit is 61 s. A cancelled wait arrives with an
  // error and must not count as time being up.
  drainLimit.async_wait([this](const beast::error_code& e) {
    if (e) return;
    LogLine("drain: time is up; " + std::to_string(drain.Open()) + " connections cut");
    finish(std::nullopt);
  });
}

void HttpServer::Impl::awaitSignal() {
  signals->async_wait([this](const beast::error_code& ec, int) {
    if (ec) return;
    if (++signalsSeen == 1) {
      // The signal handler may run on any I/O thread, so the drain is posted to the strand that
      // owns its state. Waiting again is what lets a second signal cut the drain short.
      asio::post(acceptStrand, [this] { beginDrain(); });
      awaitSignal();
      return;
    }
    LogFatal("drain: second signal, exiting at once; " + std::to_string(drain.Open()) + " connections cut");
  });
}

asio::awaitable<void> HttpServer::Impl::acceptLoop() {
  std::chrono::milliseconds backoff{0};
  asio::steady_timer pause(ioc);
  for (;;) {
    // Kept out of the co_await expression: g++ 12 mishandles temporaries there.
    const auto strand = asio::make_strand(ioc);
    // Each connection gets a strand of its own, so handlers run through it never overlap on two
    // I/O threads.
    auto [ec, socket] = co_await acceptor.async_accept(strand, kUseTuple);
    // Tested before ec, since the drain's close shows up as an accept error that would otherwise
    // end Serve as a failure.
    if (draining) co_return;  // the drain took over the listener
    if (ec) {
      if (stopping()) co_return;
      if (isTemporaryAcceptError(ec)) {
        // Out of descriptors after all: make room rather than wait for it.
        if (ec == asio::error::no_descriptors || ec.value() == ENFILE) connections->CloseOldestIdle();
        // Doubles from 5 ms through 10, 20 and so on to 640 ms, then stays at 1 s until an accept
        // succeeds.
        backoff = backoff.count() == 0 ? 5ms : std::min<std::chrono::milliseconds>(backoff * 2, 1s);
        LogLine("http: Accept error: accept tcp " + address + ": " + SystemText(ec) + "; retrying in " +
                FormatDuration(backoff));
        pause.expires_after(backoff);
        co_await pause.async_wait(kUseTuple);
        continue;
      }
      finish(Error::Plain("accept tcp " + address + ": " + SystemText(ec)));
      co_return;
    }
    backoff = 0ms;
    serve(std::move(socket));
  }
}

HttpServer::HttpServer(RequestHandler handler, ServerOptions options, RequestAdmission admission)
    : impl_(std::make_unique<Impl>(std::move(handler), options, std::move(admission))) {}

// Works whether or not Serve ran, as threads is empty after Serve returns. The pool is joined
// before impl_ goes, since its tasks may still use what impl_ holds.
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
    // The IPv6 socket is asked to take IPv4 too, with v6_only turned off below, so the IPv4
    // candidate is the fallback for systems without IPv6.
    candidates.emplace_back(asio::ip::address_v6::any(), 0);
    candidates.emplace_back(asio::ip::address_v4::any(), 0);
    tcp::resolver resolver(impl_->ioc);
    // Only the port is looked up, so a service name such as "http" works as well as a number.
    auto results = resolver.resolve("", port, tcp::resolver::passive | tcp::resolver::numeric_host, ec);
    if (ec || results.empty()) return Error::Plain(prefix + "unknown port " + port);
    for (auto& c : candidates) c.port(results.begin()->endpoint().port());
  } else {
    tcp::resolver resolver(impl_->ioc);
    auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
    if (ec) return Error::Plain(prefix + SystemText(ec));
    // IPv4 addresses go first, and the first candidate that binds and listens is the only one
    // used.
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
      lastError = "socket: " + SystemText(e);
      continue;
    }
    if (ep.address().is_v6() && host.empty()) acc.set_option(asio::ip::v6_only(false), e);
    acc.set_option(asio::socket_base::reuse_address(true), e);
    acc.bind(ep, e);
    if (e) {
      lastError = "bind: " + SystemText(e);
      // Saved first because close overwrites e.
      const bool inUse = e == asio::error::address_in_use;
      acc.close(e);
      if (inUse) break;  // the other family would only hide the real reason
      continue;
    }
    acc.listen(asio::socket_base::max_listen_connections, e);
    if (e) {
      lastError = "listen: " + SystemText(e);
      acc.close(e);
      continue;
    }
    tcp::endpoint bound = acc.local_endpoint(e);
    // Shows the real port when port 0 asked the system to choose one.
    if (!e) impl_->address = EndpointText(bound);
    return OkStatus();
  }
  return Error::Plain(prefix + lastError);
}

uint16_t HttpServer::Port() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

// Blocks until finish has been called, and needs a successful Listen before it.
Status HttpServer::Serve() {
  if (!impl_->acceptor.is_open()) return Error::Plain("http: Server is not listening");
  if (!impl_->connections) {
    // Every descriptor not open now, nor kept in reserve, may hold a client.
    rlimit lim{};
    size_t capacity = SIZE_MAX;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
      // A limit of 1024 with 20 open and 32 in reserve leaves 972; when nothing is left the table
      // still gets 1.
      const size_t taken = OpenDescriptorCount() + impl_->options.descriptorReserve;
      capacity = lim.rlim_cur > taken ? static_cast<size_t>(lim.rlim_cur) - taken : 1;
    }
    impl_->connections = std::make_unique<ConnectionTable>(capacity);
  }
  // Only queued here; the loop starts when the threads below run the io_context.
  asio::co_spawn(impl_->acceptStrand, impl_->acceptLoop(), asio::detached);
  const int n = std::max(1, impl_->options.ioThreads);
  for (int i = 0; i < n; ++i) {
    impl_->threads.emplace_back([this] {
      // A throwing handler ends only the operation it ran; keep the loop going.
      for (;;) {
        try {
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
    // The predicate catches a Stop that came before the wait.
    impl_->cv.wait(lock, [this] { return impl_->done; });
  }
  impl_->ioc.stop();
  // After the joins no I/O thread is left, and finish changes nothing once done is set, so failure
  // can be read without the lock.
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
  if (impl_->failure) return *impl_->failure;
  if (impl_->drain.Draining()) {
    LogLine("drain: done, " + std::to_string(impl_->drain.Finished()) + " requests finished");
  }
  return OkStatus();
}

// Returns at once and waits for no open request; Serve then returns OK unless a failure came
// first.
void HttpServer::Stop() { impl_->finish(std::nullopt); }

void HttpServer::Drain() {
  asio::post(impl_->acceptStrand, [impl = impl_.get()] { impl->beginDrain(); });
}

void HttpServer::DrainOnSignals() {
  impl_->signals.emplace(impl_->ioc, SIGTERM, SIGINT);
  impl_->awaitSignal();
}

Status ListenAndServe(std::string_view bindAddress, RequestHandler handler, ServerOptions options,
                      RequestAdmission admission) {
  HttpServer server(std::move(handler), options, std::move(admission));
  if (auto st = server.Listen(bindAddress); !st) return st.error();
  // Signals are taken over only once the port is bound, so a failed Listen leaves their default
  // effect in place.
  server.DrainOnSignals();
  return server.Serve();
}

}  // namespace orrery
