#pragma once

// Lets a test hand the server its event loop without starting the loops, so
// that tasks the session spawns (the loader handshake) run when the test
// pumps the loop.

#include <asio/io_context.hpp>

#include "core/server.h"

namespace tf {

class NetworkTestAccess {
 public:
  static void use_io(TumbleforgeServer& server, asio::io_context& io) { server.io_ = &io; }
};

}  // namespace tf
