// The heartbeat: every 30 s the device tells the service it is alive and at which LAN
// addresses its local web application can be reached.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include "agent/config.hpp"
#include "agent/net_interfaces.hpp"
#include "agent/post_json.hpp"
#include "common/json.hpp"

namespace corvia::agent {

inline constexpr std::chrono::seconds kHeartbeatInterval{30};
inline constexpr std::string_view kHeartbeatPath = "/api/device/sync";

// LAN URLs ("http://a.b.c.d:5000") of the up, non-loopback, non-virtual interfaces' IPv4
// addresses, in the order given; duplicates are kept.
std::vector<std::string> getLanIPs(const std::vector<NetInterface>& interfaces);
// The same over this machine's interfaces; none when they cannot be listed.
std::vector<std::string> getLanIPs();

// {"device_id", "device_secret", "lan_ips"} in that order; "lan_ips" is null when empty.
OrderedJSON heartbeatBody(const Config& cfg, const std::vector<std::string>& lanIPs);

// One heartbeat; its outcome is only logged.
void sendHeartbeat(const Config& cfg, const PostJSON& postJSON);
// Heartbeats until a stop is requested: the first at once, then 30 s after each one ends.
void heartbeatLoop(std::stop_token stop, const Config& cfg, const PostJSON& postJSON);

}  // namespace corvia::agent
