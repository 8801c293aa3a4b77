// The request reader of the server: Beast's parser rules, with two faults of
// the stock string-body parser avoided. A field too long for the field
// store is a header-limit error instead of an exception, and a declared
// Content-Length reserves at most a little memory up front, so only bytes
// that really arrive take memory.
#pragma once

#include <cstdint>

#include <boost/beast/http.hpp>

#include "base/http.h"

namespace orrery {

class RequestParser : public http::basic_parser<true> {
 public:
  HttpRequest& get() { return msg_; }
  HttpRequest release() { return std::move(msg_); }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(http::verb method, string_view methodText, string_view target, int version,
                       error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(http::field name, string_view nameText, string_view value, error_code& ec) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override;
  std::size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override;
  void on_finish_impl(error_code&) override {}

  HttpRequest msg_;
  std::uint64_t declared_ = 0;  // Content-Length, 0 when none
};

}  // namespace orrery
