// Telling the service this computer's identity.
#pragma once

#include <string>

#include "common/error.hpp"
#include "launcher/identity.hpp"

namespace corvia::launcher {

// POST {"device_id", "device_secret"} to the registration endpoint; any status below 400
// is success.
Status registerDevice(const std::string& origin, const Identity& identity);

}  // namespace corvia::launcher
