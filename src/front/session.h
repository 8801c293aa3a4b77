// One client connection: requests read, answered on the worker pool and
// written back one after another until either side closes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "front/connections.h"
#include "front/drain.h"
#include "front/server.h"

namespace orrery {

// What every session shares with the server; all of it outlives them.
struct SessionSettings {
  const ServerOptions& options;
  const RequestHandler& handler;
  const RequestAdmission& admission;
  boost::asio::thread_pool& pool;
  ConnectionTable& connections;
  DrainTracker& drain;
};

// Serves the connection that the drain tracker knows as id, and removes it
// there when done.
boost::asio::awaitable<void> ServeConnection(boost::asio::ip::tcp::socket socket, SessionSettings settings,
                                             uint64_t id);

}  // namespace orrery
