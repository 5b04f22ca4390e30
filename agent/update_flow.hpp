// The self-update of an appliance: version test, download, verification, backup, install,
// health check with rollback, status reports at each stage, and the agent's own replacement.
#pragma once

#include <string_view>

#include "agent/config.hpp"
#include "agent/payloads.hpp"
#include "agent/update_settings.hpp"

namespace corvia::agent {

// A version is dot-separated parts, each a number with an optional suffix of letters, digits,
// "-", "+" or "_" (1.2.006, 1.3.0-rc1). Nothing else reaches a path or a comparison.
bool isVersion(std::string_view text);
// Part by part, numbers by value (1.10.0 after 1.9.0, 1.2.006 equal to 1.2.6), a missing part
// as 0; a part with a suffix before the same number without one (1.3.0-rc1 before 1.3.0). An
// installed text that is no version counts as 0.
bool versionLess(std::string_view installed, std::string_view offered);

// handleUpdate, on the calling task. Ends the process with status 0 once it has replaced the
// agent's own executable.
void runUpdate(const Config& cfg, const UpdateSettings& settings, const UpdatePayload& update);

}  // namespace corvia::agent
