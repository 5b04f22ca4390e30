// The text ICE is configured and signalled with: server URLs (RFC 7064, RFC 7065) and remote
// candidate lines (RFC 8839 section 5.1), read by hand and made ready for libnice.
#pragma once

#include <chrono>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace corvia::rtc {

enum class IceServerKind { Stun, TurnUdp, TurnTcp, TurnTls };

struct IceServerUrl {
  IceServerKind kind = IceServerKind::Stun;
  std::string host;  // a name or an IP, without IPv6 brackets
  std::uint16_t port = 0;
  friend bool operator==(const IceServerUrl&, const IceServerUrl&) = default;
};

// "stun:host[:port]", "turn:host[:port][?transport=udp|tcp]", "turns:host[:port][?transport=tcp]".
Result<IceServerUrl> parseIceServerUrl(std::string_view url);

// The first address `host` resolves to, as IP text; waits for the system resolver at most
// kResolveLimit.
inline constexpr std::chrono::milliseconds kResolveLimit{2000};
Result<std::string> resolveHost(const std::string& host);

// A remote UDP candidate of component 1 as libnice reads it: "a=candidate:…" with an IP address.
// Takes the line with or without "a="; resolves a ".local" (mDNS) host on the calling thread;
// drops a related address that is not an IP. TCP candidates and malformed lines are errors.
Result<std::string> prepareRemoteCandidate(std::string_view line);

}  // namespace corvia::rtc
