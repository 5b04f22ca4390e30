// The local gate: only loopback names of this port, and no pages of other sites; and the
// routes that only the computer itself may call.
#pragma once

#include <string>

#include "launcher/server/http/exchange.hpp"

namespace corvia::server {

// `handler` wrapped in the gate.
Handler localGate(Handler handler, const std::string& port);

// For routes that act for the computer's owner (linking it to an account, the onboarding
// flag): a request relayed for a remote user (an "X-WebRTC-Auth" other than "local", the
// computer itself) gets 403 with a JSON error.
Handler localOnly(Handler handler);

}  // namespace corvia::server
