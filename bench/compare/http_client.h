// A blocking keep-alive HTTP/1.1 client for one thread of the load generator.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orrery::bench {

struct Answer {
  int status = 0;        // 0 when the exchange failed
  std::string body;
  std::string error;     // why the exchange failed, when status is 0
};

// Not thread-safe: each load thread owns one client and one connection. A
// connection the server has closed is reopened and the request sent once more
// (every request the benchmark sends may be repeated safely).
class HttpClient {
 public:
  HttpClient(std::string host, int port, std::string authorization);
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  Answer Send(std::string_view method, std::string_view target, std::string_view body = {},
              const std::vector<std::pair<std::string, std::string>>& headers = {});

 private:
  bool connect(std::string& error);
  Answer exchange(std::string_view method, std::string_view target, std::string_view body,
                  const std::vector<std::pair<std::string, std::string>>& headers);

  std::string host_;
  int port_;
  std::string authorization_;
  boost::asio::io_context io_;
  std::optional<boost::asio::ip::tcp::socket> socket_;
  boost::beast::flat_buffer buffer_;
};

// "Basic " and the base64 form of "user:password".
std::string BasicAuthorization(std::string_view user, std::string_view password);

}  // namespace orrery::bench
