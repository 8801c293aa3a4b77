// How sockets and their errors are named in log lines and error texts.
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>

namespace orrery {

// "host:port", "[v6]:port"; IPv4 peers on a dual-stack socket in IPv4 form.
std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep);

// The remote end of a connected socket, "unknown" when it is already gone.
std::string PeerName(const boost::asio::ip::tcp::socket& socket);

// System error texts in the lower-case form of the system's other messages.
std::string SystemText(const boost::beast::error_code& ec);

// "5s" for whole seconds, "250ms" otherwise.
std::string FormatDuration(std::chrono::milliseconds d);

}  // namespace orrery
