// The agent's five settings, fixed at start-up and copied into everything that needs them.
#pragma once

#include <string>

namespace corvia::agent {

struct Config {
  std::string VPSURL;        // service base URL; service paths (starting with "/") are appended as they are
  std::string DeviceID;
  std::string DeviceSecret;  // never logged
  std::string FlaskURL;      // base URL of the local web application
  std::string TURNSecret;    // shared secret for locally made TURN credentials; empty disables them
};

}  // namespace corvia::agent
