/*
 * Lists the machine's interface addresses and narrows them to those a connection may use. The
 * first function walks the system's interface list and copies what it needs into plain values,
 * marking loopback and link-local entries without dropping them. The second applies the exclusions
 * and the caller's filters to such a list, keeping its order.
 */
#include "rtc/local_addresses.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include "common/c_handle.hpp"

namespace corvia::rtc {

std::vector<LocalAddress> listLocalAddresses() {
  ifaddrs* raw = nullptr;
  // A failed query gives an empty list, which callers can't tell from a machine with no usable
  // interface.
  if (::getifaddrs(&raw) != 0) return {};
  const CHandle<ifaddrs, ::freeifaddrs> list(raw);
  std::vector<LocalAddress> found;
  for (const ifaddrs* entry = raw; entry != nullptr; entry = entry->ifa_next) {
    // The system may list an interface without an address, so the pointer is tested before its
    // family is read.
    if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_UP) == 0) continue;
    char text[INET6_ADDRSTRLEN] = {};
    LocalAddress address{.interfaceName = entry->ifa_name, .ip = {}, .loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0,
                         .linkLocal = false};
    if (entry->ifa_addr->sa_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
      address.linkLocal = (ntohl(v4->sin_addr.s_addr) >> 16) == 0xA9FE;  // 169.254/16
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
      address.linkLocal = IN6_IS_ADDR_LINKLOCAL(&v6->sin6_addr);
    } else {
      continue;
    }
    address.ip = text;
    found.push_back(std::move(address));
  }
  return found;
}

std::vector<std::string> allowedLocalAddresses(const std::vector<LocalAddress>& addresses,
                                               const InterfaceFilter& interfaceFilter, const IpFilter& ipFilter) {
  std::vector<std::string> allowed;
  for (const auto& address : addresses) {
    // Tested ahead of the filters, so a filter that accepts everything still can't bring these
    // back.
    if (address.loopback || address.linkLocal) continue;
    if (interfaceFilter && !interfaceFilter(address.interfaceName)) continue;
    if (ipFilter && !ipFilter(address.ip)) continue;
    allowed.push_back(address.ip);
  }
  return allowed;
}

}  // namespace corvia::rtc
