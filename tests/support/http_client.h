// A blocking HTTP/1.1 test client over a raw socket: sends exact bytes and
// reads one answer at a time, so tests can see what went over the wire.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orrery::testing {

struct HttpAnswer {
  int status = 0;
  std::string reason;
  std::string version;  // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // in order, repeats kept
  std::string body;
  std::string raw;  // the exact bytes of the answer

  // First value of the header (name compared without case), "" if absent.
  std::string Header(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> All(std::string_view name) const;
};

class HttpClient {
 public:
  // Connects to host:port; a failed connection makes Connected() false.
  explicit HttpClient(uint16_t port, std::string host = "127.0.0.1");
  ~HttpClient();
  HttpClient(HttpClient&& other) noexcept;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  bool Connected() const { return fd_ >= 0; }
  // False when the bytes could not all be written.
  bool Send(std::string_view bytes);
  // Reads one answer. headResponse: the answer has no body whatever its
  // headers say. nullopt when the connection ends or the time runs out first.
  std::optional<HttpAnswer> Read(bool headResponse = false,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Sends a request with Host and, when a body is given or the method needs
  // one, Content-Length; extra header lines are "Name: value" pairs.
  std::optional<HttpAnswer> Request(std::string_view method, std::string_view target,
                                    const std::vector<std::pair<std::string, std::string>>& headers = {},
                                    std::string_view body = {});
  // True when the server closes (or resets) the connection within the time;
  // bytes that arrive meanwhile are kept for the next Read.
  bool WaitClosed(std::chrono::milliseconds timeout);
  void Close();

  // Builds the bytes of a request as Request sends them.
  static std::string Format(std::string_view method, std::string_view target, std::string_view host,
                            const std::vector<std::pair<std::string, std::string>>& headers,
                            std::string_view body);

 private:
  // Reads more bytes into pending_; false on end, error or deadline.
  bool fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string host_;
  uint16_t port_ = 0;
  std::string pending_;
};

// Basic credentials header value for user:password.
std::string BasicAuth(std::string_view user, std::string_view password);

}  // namespace orrery::testing
