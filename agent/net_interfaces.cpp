// Interface enumeration over getifaddrs: link-layer entries give the hardware address, inet and
// inet6 entries the addresses, in the order the system lists the interfaces.
#include "agent/net_interfaces.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>
#include "common/c_handle.hpp"
#include "common/files.hpp"

#ifdef __linux__
#include <netpacket/packet.h>
#else
#include <net/if_dl.h>
#endif

namespace corvia::agent {
namespace {

int prefixLength(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  int bits = 0;
  if (mask->sa_family == AF_INET) {
    bits = std::popcount(reinterpret_cast<const sockaddr_in*>(mask)->sin_addr.s_addr);
  } else if (mask->sa_family == AF_INET6) {
    for (const unsigned char byte : reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr) {
      bits += std::popcount(byte);
    }
  }
  return bits;
}

std::string addressText(const sockaddr* address, const sockaddr* mask) {
  char text[INET6_ADDRSTRLEN] = {};
  // The caller passes only AF_INET or AF_INET6, since everything that is not AF_INET is read as a
  // sockaddr_in6 here.
  const void* raw = address->sa_family == AF_INET
                        ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr)
                        : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
  // Empty text stands for an address that cannot be written; listInterfaces then leaves it out
  // instead of adding a bare "/24".
  if (::inet_ntop(address->sa_family, raw, text, sizeof text) == nullptr) return {};
  return std::string(text) + "/" + std::to_string(prefixLength(mask));
}

std::string hardwareAddressOf(const sockaddr* address) {
#ifdef __linux__
  if (address->sa_family != AF_PACKET) return {};
  const auto* link = reinterpret_cast<const sockaddr_ll*>(address);
  const std::string bytes(reinterpret_cast<const char*>(link->sll_addr), link->sll_halen);
#else
  if (address->sa_family != AF_LINK) return {};
  const auto* link = reinterpret_cast<const sockaddr_dl*>(address);
  const std::string bytes(LLADDR(link), link->sdl_alen);
#endif
  // An address of zeros (loopback, some tunnels) is no hardware address.
  return std::ranges::all_of(bytes, [](char c) { return c == 0; }) ? std::string() : bytes;
}

}  // namespace

Result<std::vector<NetInterface>> listInterfaces() {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) return fail("failed to list interfaces: " + errnoText(errno));
  // Frees the whole list on return, so whatever goes into the result has to be copied out of the
  // entries, as the names and addresses are.
  const CHandle<ifaddrs, ::freeifaddrs> list(raw);
  std::vector<NetInterface> interfaces;
  for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
    // getifaddrs gives one entry per address, so an interface comes up several times; entries are
    // gathered by name under the place of the first.
    auto found = std::ranges::find(interfaces, std::string_view(entry->ifa_name), &NetInterface::name);
    if (found == interfaces.end()) {
      interfaces.push_back({entry->ifa_name, (entry->ifa_flags & IFF_LOOPBACK) != 0, (entry->ifa_flags & IFF_UP) != 0,
                            {}, {}});
      // push_back may move the elements and leaves the old end iterator invalid, so the new
      // element is looked up again.
      found = std::prev(interfaces.end());
    }
    // An entry may carry no address; the interface stays listed with its name and flags.
    if (entry->ifa_addr == nullptr) continue;
    const int family = entry->ifa_addr->sa_family;
    if (family == AF_INET || family == AF_INET6) {
      if (auto text = addressText(entry->ifa_addr, entry->ifa_netmask); !text.empty()) {
        found->addresses.push_back(std::move(text));
      }
    } else if (found->hardwareAddress.empty()) {
      // Tried for each entry outside the inet families until one gives a non-empty address; later
      // ones do not replace it.
      found->hardwareAddress = hardwareAddressOf(entry->ifa_addr);
    }
  }
  return interfaces;
}

}  // namespace corvia::agent
