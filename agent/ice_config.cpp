// STUN and TURN server lists, the candidate filters and the per-kind connection settings.
#include "agent/ice_config.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "common/log.hpp"
#include "common/text.hpp"

namespace corvia::agent {
namespace {

using namespace std::chrono_literals;

// Compared with the start of the name only: "br-" drops "br-1a2b" but leaves a bridge named "br0"
// in use.
constexpr std::array<std::string_view, 5> kVirtualInterfacePrefixes = {"docker", "br-", "veth", "virbr", "vmnet"};

// The stack settings that differ between the kinds of connection.
struct KindSettings {
  std::chrono::milliseconds relayAcceptanceWait;
  std::size_t sctpReceiveBuffer;
  bool withTURN;  // the upgrade exists to find a direct path, so it never relays
};

// Primary breaks out to the last return, so a value outside the enumerators would get the Primary
// settings too. Buffer sizes are in bytes: 8 << 20 is 8388608 (8 MiB) and 16 << 20 is 16777216 (16
// MiB).
constexpr KindSettings settingsOf(PeerKind kind) {
  switch (kind) {
    case PeerKind::Auxiliary: return {4s, 8 << 20, true};
    case PeerKind::Upgrade: return {4s, 16 << 20, false};
    case PeerKind::Primary: break;
  }
  return {8s, 16 << 20, true};
}
constexpr int kCandidatePoolSize = 15;

// Blank entries are dropped, so " a, ,b" gives "a" and "b", and a text of nothing but commas and
// spaces gives an empty list.
std::vector<std::string> hostList(std::string_view text) {
  std::vector<std::string> hosts;
  for (const auto& part : split(text, ',')) {
    if (std::string host = trimSpace(part); !host.empty()) hosts.push_back(std::move(host));
  }
  return hosts;
}

// Fills both slots or neither. A single host is written twice, a third and later ones are ignored,
// and no host leaves two empty strings, which iceHostsFromEnvironment takes as the sign to fall
// back.
std::array<std::string, 2> stunHostsFrom(std::string_view text) {
  const auto hosts = hostList(text);
  if (hosts.empty()) return {};
  return {hosts[0], hosts.size() > 1 ? hosts[1] : hosts[0]};
}

std::string envOrBlank(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? trimSpace(value) : std::string();
}

rtc::IceServer turnServer(std::string url, const TURNUser& user) {
  return {.urls = {std::move(url)}, .username = user.username, .credential = user.credential};
}

// std::equal takes its length from the prefix alone and does not check the end of `ip`, so the
// caller must pass at least as many bytes as the prefix has.
bool hasPrefix(std::span<const std::uint8_t> ip, std::initializer_list<std::uint8_t> prefix) {
  return std::equal(prefix.begin(), prefix.end(), ip.begin());
}

bool isAllZero(std::span<const std::uint8_t> bytes) {
  return std::ranges::all_of(bytes, [](std::uint8_t byte) { return byte == 0; });
}

bool isGlobalIPv6(std::span<const std::uint8_t, 16> ip) {
  const bool unspecified = isAllZero(ip);
  const bool loopback = isAllZero(ip.first(15)) && ip[15] == 1;
  const bool multicast = ip[0] == 0xff;                          // ff00::/8
  // The mask keeps the top two bits of the second byte, so 0x80 to 0xbf match, which covers fe80
  // to febf.
  const bool linkLocal = ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80;  // fe80::/10
  // Clearing the lowest bit lets one comparison catch both 0xfc and 0xfd.
  const bool uniqueLocal = (ip[0] & 0xfe) == 0xfc;                // fc00::/7
  return !(unspecified || loopback || multicast || linkLocal || uniqueLocal);
}

}  // namespace

ICEHosts iceHostsFromEnvironment() {
  ICEHosts hosts{.stunHosts = stunHostsFrom(envOrBlank("CORVOS_STUN_HOSTS")),
                 .turnHost = envOrBlank("CORVOS_TURN_HOST")};
  // Testing slot 0 is enough because stunHostsFrom never fills one slot without the other. STUN
  // and TURN fall back separately, so overriding one keeps the build setting of the other.
  if (hosts.stunHosts[0].empty()) hosts.stunHosts = stunHostsFrom(CORVIA_STUN_HOSTS);
  if (hosts.turnHost.empty()) hosts.turnHost = CORVIA_TURN_HOST;
  return hosts;
}

rtc::IceServer stunServer(const ICEHosts& hosts) {
  return {.urls = {"stun:" + hosts.stunHosts[0] + ":19302", "stun:" + hosts.stunHosts[1] + ":19302",
                   "stun:" + hosts.turnHost + ":3478"},
          .username = {},
          .credential = {}};
}

std::vector<rtc::IceServer> buildICEServers(const Config& cfg, const TURNCredStore& turn, const ICEHosts& hosts) {
  std::vector<rtc::IceServer> servers{stunServer(hosts)};
  const auto user = turn.currentTURNCreds(cfg);
  // Missing credentials are no error: the connection is still attempted, with STUN alone and no
  // relay to fall back on.
  if (!user) return servers;
  agentLog("TURN", "credentials ready (user=" + user->username + ")");
  // RFC 7065 URIs: the transport is chosen by the query, TLS by the "turns" scheme.
  servers.push_back(turnServer("turn:" + hosts.turnHost + ":3478?transport=udp", *user));
  servers.push_back(turnServer("turn:" + hosts.turnHost + ":3478?transport=tcp", *user));
  servers.push_back(turnServer("turns:" + hosts.turnHost + ":5349?transport=tcp", *user));
  return servers;
}

bool pc2InterfaceFilter(std::string_view interfaceName) {
  return std::ranges::none_of(kVirtualInterfacePrefixes,
                              [&](std::string_view prefix) { return interfaceName.starts_with(prefix); });
}

bool pc2IPFilter(std::span<const std::uint8_t> ip) {
  if (ip.size() == 4) return true;
  if (ip.size() != 16) return false;
  // The length check has to come first, since hasPrefix reads twelve bytes here.
  if (hasPrefix(ip, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff})) return true;  // IPv4-mapped, ::ffff:0:0/96
  return isGlobalIPv6(ip.first<16>());
}

bool pc2IPFilterText(const std::string& ip) {
  std::array<std::uint8_t, 16> bytes{};
  // IPv4 text fills just the first four bytes; passing the whole array would make pc2IPFilter
  // judge the address as IPv6.
  if (::inet_pton(AF_INET, ip.c_str(), bytes.data()) == 1) return pc2IPFilter(std::span(bytes).first(4));
  if (::inet_pton(AF_INET6, ip.c_str(), bytes.data()) == 1) return pc2IPFilter(bytes);
  return false;
}

rtc::Configuration peerConfiguration(PeerKind kind, const Config& cfg, const TURNCredStore& turn,
                                     const ICEHosts& hosts) {
  const KindSettings settings = settingsOf(kind);
  rtc::Configuration configuration;
  // Without TURN the credential store is not asked at all, and the list is the single STUN entry.
  configuration.iceServers =
      settings.withTURN ? buildICEServers(cfg, turn, hosts) : std::vector<rtc::IceServer>{stunServer(hosts)};
  configuration.interfaceFilter = [](const std::string& name) { return pc2InterfaceFilter(name); };
  configuration.ipFilter = pc2IPFilterText;
  configuration.sctpReceiveBuffer = settings.sctpReceiveBuffer;
  configuration.relayAcceptanceWait = settings.relayAcceptanceWait;
  configuration.sctpZeroChecksum = true;
  configuration.iceCandidatePoolSize = kCandidatePoolSize;
  return configuration;
}

}  // namespace corvia::agent
