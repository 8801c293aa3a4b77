/*
 * Turns endpoints, socket errors and durations into text for messages; the functions stand alone
 * but for PeerName, which names the remote end through EndpointText.
 */
#include "front/net_text.h"

#include <cctype>

namespace orrery {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

std::string EndpointText(const tcp::endpoint& ep) {
  asio::ip::address addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    // Without this an IPv4 client on an IPv6 socket would be printed in brackets as a mapped
    // address.
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

std::string PeerName(const tcp::socket& socket) {
  boost::beast::error_code ec;
  tcp::endpoint ep = socket.remote_endpoint(ec);
  return ec ? "unknown" : EndpointText(ep);
}

std::string SystemText(const boost::beast::error_code& ec) {
  std::string m = ec.message();
  // The second letter is tested too, so a text that starts with an acronym keeps its capitals; the
  // size check comes first because m[1] must exist.
  if (m.size() > 1 && std::isupper(static_cast<unsigned char>(m[0])) &&
      !std::isupper(static_cast<unsigned char>(m[1]))) {
    m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  }
  return m;
}

std::string FormatDuration(std::chrono::milliseconds d) {
  // 2000 ms gives "2s", while 1500 ms stays "1500ms" and 0 gives "0ms".
  if (d >= 1s && d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace orrery
