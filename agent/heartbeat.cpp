// Heartbeat body, LAN address filtering and the heartbeat task.
#include "agent/heartbeat.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "agent/stop_wait.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace corvia::agent {
namespace {

// Wider than the device-id list: Hyper-V and WSL adapters are never reachable from the LAN.
constexpr std::array<std::string_view, 9> kExcludedNameParts = {
    "vbox", "virtualbox", "vmnet", "vmware", "veth", "docker", "br-", "vethernet", "wsl"};
// LAN browsers reach the web application on its fixed port, whatever FlaskURL says.
constexpr std::string_view kLanPort = "5000";

using IPv4 = std::array<std::uint8_t, 4>;

// The IPv4 address of "a.b.c.d", "a.b.c.d/n" or an IPv4-mapped IPv6 text; none otherwise.
std::optional<IPv4> ipv4Of(std::string_view text) {
  // Without a slash, find returns npos and substr keeps the whole text. The copy is needed because
  // inet_pton reads a null-terminated string.
  const std::string ip(text.substr(0, text.find('/')));
  IPv4 v4{};
  // inet_pton writes network byte order, so v4[0] is the first number of the dotted form, which
  // the range checks rely on.
  if (::inet_pton(AF_INET, ip.c_str(), v4.data()) == 1) return v4;
  std::array<std::uint8_t, 16> v6{};
  if (::inet_pton(AF_INET6, ip.c_str(), v6.data()) != 1) return std::nullopt;
  constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (!std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), v6.begin())) return std::nullopt;
  std::copy(v6.begin() + 12, v6.end(), v4.begin());
  return v4;
}

// Container bridges (172.16.0.0/12) and VirtualBox host-only (192.168.56.0/24) networks.
bool isExcludedRange(const IPv4& ip) {
  return (ip[0] == 172 && ip[1] >= 16 && ip[1] <= 31) || (ip[0] == 192 && ip[1] == 168 && ip[2] == 56);
}

bool hasExcludedName(const NetInterface& interface) {
  // The list is in lower case and a part may match anywhere in the name, so "vEthernet (Default)"
  // is caught by "vethernet".
  const std::string name = toLowerUnicode(interface.name);
  return std::ranges::any_of(kExcludedNameParts,
                             [&](std::string_view part) { return name.find(part) != std::string::npos; });
}

std::string lanURL(const IPv4& ip) {
  return "http://" + std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
         std::to_string(ip[3]) + ":" + std::string(kLanPort);
}

}  // namespace

std::vector<std::string> getLanIPs(const std::vector<NetInterface>& interfaces) {
  std::vector<std::string> urls;
  for (const auto& interface : interfaces) {
    if (!interface.up || interface.loopback || hasExcludedName(interface)) continue;
    for (const auto& address : interface.addresses) {
      const auto ip = ipv4Of(address);
      // The empty case must be tested first, as the other two read the address. The 127 test works
      // on the address itself, whatever the interface's loopback flag says.
      if (!ip || (*ip)[0] == 127 || isExcludedRange(*ip)) continue;
      urls.push_back(lanURL(*ip));
    }
  }
  return urls;
}

std::vector<std::string> getLanIPs() {
  auto interfaces = listInterfaces();
  // A failed listing looks the same as a machine without LAN addresses: the heartbeat still goes
  // out, with null for the list.
  return interfaces ? getLanIPs(*interfaces) : std::vector<std::string>{};
}

OrderedJSON heartbeatBody(const Config& cfg, const std::vector<std::string>& lanIPs) {
  OrderedJSON body;
  body["device_id"] = cfg.DeviceID;
  body["device_secret"] = cfg.DeviceSecret;
  // An empty vector would be written as [], so null is chosen explicitly.
  body["lan_ips"] = lanIPs.empty() ? OrderedJSON(nullptr) : OrderedJSON(lanIPs);
  return body;
}

void sendHeartbeat(const Config& cfg, const PostJSON& postJSON) {
  const auto lanIPs = getLanIPs();
  const auto response = postJSON(kHeartbeatPath, dumpJSON(heartbeatBody(cfg, lanIPs)));
  if (!response) {
    agentLog("Heartbeat", "Error: " + response.error().message);
    return;
  }
  // Reached with whatever status the service answered, 500 as well as 200. The request body is
  // left out of the log because it holds the device secret.
  agentLog("Heartbeat", "Status: " + std::to_string(response->status) + "  LAN IPs: " + goList(lanIPs));
}

void heartbeatLoop(std::stop_token stop, const Config& cfg, const PostJSON& postJSON) {
  // The body runs before the first wait, which makes the first heartbeat immediate. A stop is
  // noticed between heartbeats, since the post is not given the token.
  do {
    sendHeartbeat(cfg, postJSON);
  } while (waitUnlessStopped(stop, kHeartbeatInterval));
}

}  // namespace corvia::agent
