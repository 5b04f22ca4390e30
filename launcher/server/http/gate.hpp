// The local gate: only loopback names of this port, and no pages of other sites.
#pragma once

#include <string>

#include "launcher/server/http/exchange.hpp"

namespace corvia::server {

// `handler` wrapped in the gate.
Handler localGate(Handler handler, const std::string& port);

}  // namespace corvia::server
