// The two log formats: the agent's stderr lines and the launcher's launcher.log.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvia {

// How much of a peer's text (an id, a label, a message) a log line quotes.
inline constexpr std::size_t kPeerTextBytes = 64;
// The most of a message one agent line carries; with the stamp and tag, a line stays within
// one atomic pipe write.
inline constexpr std::size_t kLogMessageBytes = 1000;

// Text from the network made fit for a log line: control characters and invalid UTF-8
// escaped ("\n", "\x01"), at most `maxBytes` bytes, and "…" after a cut.
std::string peerText(std::string_view text, std::size_t maxBytes = kPeerTextBytes);

// "HH:MM:SS.uuuuuu [Tag] message" in local time, without a line end; `tag` comes without its
// brackets ("Main", "DC:" + label).
std::string formatAgentLine(std::chrono::system_clock::time_point when, std::string_view tag,
                            std::string_view message);
// Writes one agent line (with a line end) to stderr in a single write: the message escaped and
// cut as peerText does at kLogMessageBytes, and rate-limited by its shape (log_limiter.hpp),
// with one summary line for what a burst suppressed.
void agentLog(std::string_view tag, std::string_view message);

// Appends the bare text and a line end to appDir/launcher.log (mode 0644); failures are ignored.
void logLine(const std::filesystem::path& appDir, std::string_view text);

}  // namespace corvia
