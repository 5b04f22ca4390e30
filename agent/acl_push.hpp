// The access-list push: the local web application is asked to fetch its user list again.
#pragma once

#include <chrono>

#include "agent/config.hpp"

namespace corvia::agent {

inline constexpr std::chrono::seconds kAclResyncLimit{15};

// handleAclChanged: one empty POST to the application's resync endpoint; every outcome is
// logged once and nothing is retried.
void handleAclChanged(const Config& cfg);

}  // namespace corvia::agent
