// Reading the environment another process of this user was started with.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace corvia {

// The value of `name` in the environment `pid` was started with; nothing when it has no such
// variable or its environment cannot be read (gone, or another user's).
std::optional<std::string> startEnvironmentValue(pid_t pid, std::string_view name);

}  // namespace corvia
