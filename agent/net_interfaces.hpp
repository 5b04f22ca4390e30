// The machine's network interfaces as the agent needs them: names, hardware addresses and the
// addresses assigned to each.
#pragma once

#include <string>
#include <vector>

#include "common/error.hpp"

namespace corvia::agent {

struct NetInterface {
  std::string name;
  bool loopback = false;
  bool up = false;
  std::string hardwareAddress;         // raw bytes; empty when the interface has none
  std::vector<std::string> addresses;  // text with prefix length, such as "192.168.1.20/24"
};

// Every interface in the order the system reports them; "failed to list interfaces: ..." when
// the system cannot tell.
Result<std::vector<NetInterface>> listInterfaces();

}  // namespace corvia::agent
