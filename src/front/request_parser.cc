#include "front/request_parser.h"

#include <algorithm>
#include <limits>
#include <new>

namespace orrery {
namespace {

// The field store keeps name and value lengths in 16 bits.
constexpr size_t kMaxFieldPart = std::numeric_limits<std::uint16_t>::max() - 2;
constexpr std::uint64_t kMaxReserve = 1 << 20;

}  // namespace

void RequestParser::on_request_impl(http::verb method, string_view methodText, string_view target, int version,
                                    error_code& ec) {
  try {
    if (method == http::verb::unknown) {
      msg_.method_string(methodText);
    } else {
      msg_.method(method);
    }
    msg_.target(target);
    msg_.version(version);
  } catch (const std::bad_alloc&) {
    ec = http::error::bad_alloc;
  }
}

void RequestParser::on_field_impl(http::field name, string_view nameText, string_view value, error_code& ec) {
  if (nameText.size() > kMaxFieldPart || value.size() > kMaxFieldPart) {
    ec = http::error::header_limit;
    return;
  }
  try {
    msg_.insert(name, nameText, value);
  } catch (const std::exception&) {
    ec = http::error::bad_alloc;
  }
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) {
  if (!length) return;
  declared_ = *length;
  try {
    msg_.body().reserve(static_cast<size_t>(std::min(*length, kMaxReserve)));
  } catch (const std::exception&) {
    ec = http::error::bad_alloc;
  }
}

std::size_t RequestParser::on_body_impl(string_view body, error_code& ec) {
  try {
    std::string& b = msg_.body();
    // Once a real part of the declared length has arrived, take the whole
    // of it at once: growing by doubling would copy the body several times.
    const size_t need = b.size() + body.size();
    if (need > b.capacity() && declared_ >= need && declared_ / 16 <= need) {
      b.reserve(static_cast<size_t>(declared_));
    }
    b.append(body.data(), body.size());
  } catch (const std::exception&) {
    ec = http::error::bad_alloc;
    return 0;
  }
  return body.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) {
  return on_body_impl(body, ec);
}

}  // namespace orrery
