// Host and Origin checks in front of every route.
#include "launcher/server/gate.hpp"

#include <array>
#include <cstdlib>

#include "common/text.hpp"
#include "launcher/server/reply.hpp"

namespace corvia::server {
namespace {

// Wraps a handler so that it runs only when the Host is a loopback name with the server's port and
// any Origin sent is acceptable. localGate builds both lists once, and the returned handler owns
// them. The environment switch is read while wrapping, so later changes do not affect a handler
// already made; an unset variable leaves the checks on.
bool gateSwitchedOff() {
  const char* value = std::getenv("CORVIA_LOCAL_GATE");
  if (value == nullptr) return false;
  const std::string setting = toLowerASCII(trimSpace(value));
  return setting == "0" || setting == "no" || setting == "off" || setting == "false";
}

bool oneOf(const std::array<std::string, 3>& allowed, const std::string& value) {
  for (const auto& entry : allowed) {
    if (entry == value) return true;
  }
  return false;
}

}  // namespace

Handler localGate(Handler handler, const std::string& port) {
  if (gateSwitchedOff()) return handler;
  std::array<std::string, 3> hosts{"127.0.0.1:" + port, "localhost:" + port, "[::1]:" + port};
  std::array<std::string, 3> origins{"http://127.0.0.1:" + port, "http://localhost:" + port,
                                     "http://[::1]:" + port};
  return [handler = std::move(handler), hosts = std::move(hosts), origins = std::move(origins)](Exchange& exchange) {
    const Request& request = exchange.request();
    if (!oneOf(hosts, toLowerASCII(request.header("Host")))) return writeError(exchange, 403, "forbidden");
    const std::string origin = toLowerASCII(request.header("Origin"));
    // Relayed requests carry the remote page's Origin; the relay marks them instead.
    const bool relayed = !request.header("X-WebRTC-Auth").empty();
    // A request without an Origin passes, since browsers omit it on ordinary navigation. The relay
    // mark excuses only the Origin: the Host check above applies to relayed requests too.
    if (!origin.empty() && !oneOf(origins, origin) && !relayed) return writeError(exchange, 403, "forbidden");
    handler(exchange);
  };
}

}  // namespace corvia::server
