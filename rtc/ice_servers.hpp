// The STUN and TURN servers of a connection as libnice takes them: URLs read, names resolved
// (all at once, on the calling thread), one STUN server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "rtc/host_resolver.hpp"
#include "rtc/ice_text.hpp"

namespace corvia::rtc {

// One entry of RTCConfiguration.iceServers: "stun:host:port", "turn:host:port?transport=udp|tcp",
// "turns:host:port" (TLS over TCP).
struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

struct RelayServer {
  IceServerKind kind;
  std::string ip;
  std::uint16_t port;
  std::string username;
  std::string credential;
};

struct ServerPlan {
  std::optional<std::pair<std::string, std::uint16_t>> stun;
  std::vector<RelayServer> relays;
};

// Bad URLs are errors; a server whose name does not resolve is left out, as in browsers.
// Waits for the resolver's answer limit at most.
Result<ServerPlan> planServers(const std::vector<IceServer>& servers, HostResolver& resolver);

}  // namespace corvia::rtc
