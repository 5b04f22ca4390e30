// The accept loop: one thread watches the listener and every connection waiting for a request;
// each request runs on a thread of its own and hands its connection back when it may be reused.
#pragma once

#include <stop_token>

#include "common/error.hpp"
#include "launcher/server/http/exchange.hpp"
#include "launcher/server/http/limits.hpp"

namespace corvia::server {

// Serves HTTP on the listening socket until accepting fails or `stop` is requested; then closes
// every connection and waits for the requests under way to end.
Status serveListener(int listener, const Handler& handler, const ServerLimits& limits, std::stop_token stop = {});

}  // namespace corvia::server
