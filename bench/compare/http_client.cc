/*
 * Sends one blocking HTTP/1.1 request at a time over a connection kept between calls, and returns
 * either a status and body or an error text. Send opens a connection if none is held, runs one
 * exchange, and repeats it once on a new connection if a reused one failed. A status of 0 is what
 * marks a failure between these steps. The socket and the read buffer belong together, so connect
 * renews both.
 */
#include "http_client.h"

#include <boost/asio/connect.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http.hpp>

namespace orrery::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

std::string BasicAuthorization(std::string_view user, std::string_view password) {
  std::string plain = std::string(user) + ":" + std::string(password);
  std::string encoded(beast::detail::base64::encoded_size(plain.size()), '\0');
  // The three bytes of "a:b" become the four characters "YTpi"; encode returns how many it wrote.
  encoded.resize(beast::detail::base64::encode(encoded.data(), plain.data(), plain.size()));
  return "Basic " + encoded;
}

HttpClient::HttpClient(std::string host, int port, std::string authorization)
    : host_(std::move(host)), port_(port), authorization_(std::move(authorization)) {}

bool HttpClient::connect(std::string& error) {
  socket_.reset();
  // Bytes left over from the old connection would otherwise be parsed as the start of the next
  // answer.
  buffer_.clear();
  boost::system::error_code ec;
  asio::ip::tcp::socket socket(io_);
  // Takes numeric addresses only: a name such as localhost ends in an error here, since nothing is
  // looked up.
  auto address = asio::ip::make_address(host_, ec);
  if (!ec) socket.connect({address, static_cast<unsigned short>(port_)}, ec);
  if (ec) {
    error = "connect: " + ec.message();
    return false;
  }
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  socket_.emplace(std::move(socket));
  return true;
}

Answer HttpClient::exchange(std::string_view method, std::string_view target,
                            std::string_view body,
                            const std::vector<std::pair<std::string, std::string>>& headers) {
  Answer answer;
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(http::field::host, host_ + ":" + std::to_string(port_));
  req.set(http::field::authorization, authorization_);
  req.set(http::field::user_agent, "orrery-bench");
  // set replaces a field of the same name, so a caller's header wins over those above.
  for (const auto& [name, value] : headers) req.set(name, value);
  req.body() = std::string(body);
  // Derives Content-Length from the body, so it has to follow the assignment.
  req.prepare_payload();

  beast::error_code ec;
  http::write(*socket_, req, ec);
  if (ec) {
    answer.error = "write: " + ec.message();
    return answer;
  }
  http::response_parser<http::string_body> parser;
  parser.body_limit(1ull << 30);
  parser.header_limit(1 << 20);
  http::read(*socket_, buffer_, parser, ec);
  if (ec) {
    answer.error = "read: " + ec.message();
    return answer;
  }
  auto res = parser.release();
  answer.status = static_cast<int>(res.result_int());
  answer.body = std::move(res.body());
  if (!res.keep_alive()) socket_.reset();
  return answer;
}

Answer HttpClient::Send(std::string_view method, std::string_view target, std::string_view body,
                        const std::vector<std::pair<std::string, std::string>>& headers) {
  const bool reused = socket_.has_value();
  if (!reused) {
    Answer failed;
    if (!connect(failed.error)) return failed;
  }
  Answer answer = exchange(method, target, body, headers);
  if (answer.status == 0) {
    socket_.reset();
    // A kept-alive connection may have been closed by the server while idle.
    if (reused) {
      Answer failed;
      if (!connect(failed.error)) return failed;
      answer = exchange(method, target, body, headers);
      if (answer.status == 0) socket_.reset();
    }
  }
  return answer;
}

}  // namespace orrery::bench
