// Host, Origin and Fetch Metadata checks in front of every route; local-only routes.
#include "launcher/server/http/gate.hpp"

#include <array>

#include "common/text.hpp"
#include "launcher/server/http/reply.hpp"

namespace corvia::server {
namespace {

bool oneOf(const std::array<std::string, 3>& allowed, const std::string& value) {
  for (const auto& entry : allowed) {
    if (entry == value) return true;
  }
  return false;
}

// Browsers mark every request with where it comes from (Fetch Metadata), including the cheap
// ones that carry no Origin, such as an <img> pointing at a thumbnail or a zip. A site ignores
// ports, so any other program serving on 127.0.0.1 is "same-site": only our own pages
// ("same-origin") and addresses the user opened ("none") may reach the API.
bool fromAnotherSite(const Request& request) {
  if (!request.path.starts_with("/api/")) return false;
  const std::string site = toLowerASCII(request.header("Sec-Fetch-Site"));
  return site == "cross-site" || site == "same-site";
}

// Every field counts: a second "X-WebRTC-Auth" must not hide behind a first "local".
bool relayedForRemoteUser(const Request& request) {
  for (const auto& [name, value] : request.headers) {
    if (toLowerASCII(name) != "x-webrtc-auth") continue;
    const std::string user = trimSpace(value);
    if (!user.empty() && user != "local") return true;
  }
  return false;
}

}  // namespace

Handler localOnly(Handler handler) {
  return [handler = std::move(handler)](Exchange& exchange) {
    if (relayedForRemoteUser(exchange.request())) {
      return writeJSONError(exchange, 403, "Only this computer itself can do this.");
    }
    handler(exchange);
  };
}

Handler localGate(Handler handler, const std::string& port) {
  std::array<std::string, 3> hosts{"127.0.0.1:" + port, "localhost:" + port, "[::1]:" + port};
  std::array<std::string, 3> origins{"http://127.0.0.1:" + port, "http://localhost:" + port,
                                     "http://[::1]:" + port};
  return [handler = std::move(handler), hosts = std::move(hosts), origins = std::move(origins)](Exchange& exchange) {
    const Request& request = exchange.request();
    if (!oneOf(hosts, toLowerASCII(request.header("Host")))) return writeError(exchange, 403, "forbidden");
    // Relayed requests carry the remote page's Origin and headers; the relay marks them instead.
    // No page can forge the mark: a custom header needs a CORS preflight, which carries no
    // such mark and is refused below.
    if (!request.header("X-WebRTC-Auth").empty()) return handler(exchange);
    const std::string origin = toLowerASCII(request.header("Origin"));
    if (!origin.empty() && !oneOf(origins, origin)) return writeError(exchange, 403, "forbidden");
    if (fromAnotherSite(request)) return writeError(exchange, 403, "forbidden");
    handler(exchange);
  };
}

}  // namespace corvia::server
