// The text ICE is configured and signalled with: server URLs (RFC 7064, RFC 7065) and remote
// candidate lines (RFC 8839 section 5.1), read by hand and made ready for libnice.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

bool isIpAddress(const std::string& text);

// A remote UDP candidate of component 1, checked field by field. Browsers hide their host
// addresses behind mDNS names (draft-ietf-mmusic-mdns-ice-candidates): such a connection
// address is kept for the caller to resolve.
class RemoteCandidate {
 public:
  // Takes the line with or without "a="; drops a related address that is not an IP. TCP
  // candidates, malformed lines and names other than ".local" ones are errors.
  static Result<RemoteCandidate> parse(std::string_view line);

  // The ".local" name given as connection address, else empty.
  [[nodiscard]] const std::string& mdnsName() const { return mdnsName_; }
  // "a=candidate:…" as libnice reads it, with `address` (an IP) in place of an mDNS name.
  [[nodiscard]] std::string sdpLine(const std::string& address = {}) const;

 private:
  std::vector<std::string> fields_;  // after "candidate:"
  std::string mdnsName_;
};

}  // namespace corvia::rtc
