// What the browser learns of the agent's public addresses, and how the path that ICE chose is
// classified: the answer's server-reflexive IPv4 candidates on hosts with two WAN uplinks, and
// "relay" or "p2p" for a connected peer connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "rtc/ice_transport.hpp"

namespace corvia::rtc {
class PeerConnection;
}

namespace corvia::agent {

// The connection address of an "a=candidate:… typ srflx" line when it is IPv4 (or IPv4-mapped),
// exactly as written.
std::optional<std::string> srflxV4Addr(std::string_view line);

// With server-reflexive candidates of two or more public IPv4 addresses, keeps only those of the
// most frequent one (the smallest text on a tie), so the browser sees one WAN address; logs what
// it dropped. `CORVOS_V4_SRFLX=on` turns this off. Anything else is returned byte for byte.
std::string sanitizeSDPCandidates(std::string_view sdp);

struct ConnectionType {
  std::string_view label;   // "RELAY (TURN)", "P2P (STUN NAT)" or "DIRECT P2P"
  std::string_view result;  // "relay" or "p2p"
};

// Relayed when either end of the pair is a relay candidate, else peer-to-peer.
ConnectionType classifyConnection(const rtc::SelectedPair& pair);

// Logs the nominated pair's class and returns "relay" or "p2p"; "p2p" when no pair is known.
std::string logICEConnectionType(const std::optional<rtc::SelectedPair>& pair);
std::string logICEConnectionType(const rtc::PeerConnection& pc);

}  // namespace corvia::agent
