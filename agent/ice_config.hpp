// How the agent's peer connections find a path to the browser: the STUN and TURN servers, the
// local interface and address filters, and the stack settings of each kind of connection.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config.hpp"
#include "agent/turn_creds.hpp"
#include "rtc/peer_connection.hpp"

namespace corvia::agent {

// The two public STUN hosts (port 19302) and the service's TURN host (STUN and TURN on 3478,
// TURN over TLS on 5349).
struct ICEHosts {
  std::array<std::string, 2> stunHosts;
  std::string turnHost;
};

// The build settings, overridden by `CORVOS_STUN_HOSTS` (comma-separated; one host serves as
// both) and `CORVOS_TURN_HOST` when they are set and not blank.
ICEHosts iceHostsFromEnvironment();

// One entry without credentials: both public STUN servers, then the TURN host's STUN port.
rtc::IceServer stunServer(const ICEHosts& hosts);
// The STUN entry, then, when the credential ladder yields a user, TURN over UDP, TCP and TLS.
std::vector<rtc::IceServer> buildICEServers(const Config& cfg, const TURNCredStore& turn, const ICEHosts& hosts);

// Container bridges, virtual Ethernet pairs and hypervisor networks carry no candidates.
bool pc2InterfaceFilter(std::string_view interfaceName);
// `ip` is 4 bytes (IPv4) or 16 (IPv6): every IPv4 address passes (mapped ones too), IPv6 only
// when global unicast and not unique local. Any other length is refused.
bool pc2IPFilter(std::span<const std::uint8_t> ip);
// The same for IP text, as the stack lists local addresses; text that is no address is refused.
bool pc2IPFilterText(const std::string& ip);

enum class PeerKind { Primary, Auxiliary, Upgrade };

// A fresh configuration for one peer connection of `kind`; nothing in it is shared.
rtc::Configuration peerConfiguration(PeerKind kind, const Config& cfg, const TURNCredStore& turn,
                                     const ICEHosts& hosts);

}  // namespace corvia::agent
