// The two log formats: the agent's stderr lines and the launcher's launcher.log.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvia {

// "HH:MM:SS.uuuuuu [Tag] message" in local time, without a line end; `tag` comes without its
// brackets ("Main", "DC:" + label).
std::string formatAgentLine(std::chrono::system_clock::time_point when, std::string_view tag,
                            std::string_view message);
// Writes one agent line (with a line end) to stderr in a single write.
void agentLog(std::string_view tag, std::string_view message);

// Appends the bare text and a line end to appDir/launcher.log (mode 0644); failures are ignored.
void logLine(const std::filesystem::path& appDir, std::string_view text);

}  // namespace corvia
