// How long and how much a client may take: what keeps a hostile client from pinning the server.
#pragma once

#include <chrono>
#include <cstddef>

namespace corvia::server {

using Clock = std::chrono::steady_clock;

struct ServerLimits {
  // Request line and header fields together.
  std::size_t headBytes = 64 * 1024;
  // From accept, or from the first byte of a kept-alive connection's next request.
  std::chrono::milliseconds headTimeout = std::chrono::seconds(10);
  // A kept-alive connection waiting for its next request.
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(60);
  // A body read or reply write during which no byte moves; transfers that keep moving are never cut.
  std::chrono::milliseconds stallTimeout = std::chrono::minutes(3);
  // Open connections, waiting or busy.
  std::size_t maxConnections = 8192;
};

}  // namespace corvia::server
