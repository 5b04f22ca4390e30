// The local addresses a peer connection may gather candidates on, chosen by interface name and
// by address, as the connection's settings filter them.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace corvia::rtc {

struct LocalAddress {
  std::string interfaceName;
  std::string ip;  // text form, IPv4 or IPv6 without a scope
  bool loopback = false;
  bool linkLocal = false;
};

// Every address of every interface that is up.
std::vector<LocalAddress> listLocalAddresses();

using InterfaceFilter = std::function<bool(const std::string& interfaceName)>;
using IpFilter = std::function<bool(const std::string& ip)>;

// The addresses both filters keep (a missing filter keeps all); loopback and link-local
// addresses never, as browsers gather neither.
std::vector<std::string> allowedLocalAddresses(const std::vector<LocalAddress>& addresses,
                                               const InterfaceFilter& interfaceFilter, const IpFilter& ipFilter);

}  // namespace corvia::rtc
