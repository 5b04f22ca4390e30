// agent.log: the agent's output, read through a pipe and written with rotation, so that a
// chatty or flooded agent never fills the disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "common/handles.hpp"

namespace corvia::launcher {

// agent.log and agent.log.1 each stay below this.
inline constexpr std::uint64_t kAgentLogCap = 4 << 20;

// Appends to a file; when the next piece would pass the cap, the file becomes `path`.1
// (replacing the older one) and a fresh file starts. Cuts fall after a line end when one fits.
class RotatingFile {
 public:
  // Opens `path` emptied (mode 0644) and removes an old `path`.1.
  RotatingFile(std::filesystem::path path, std::uint64_t cap);

  [[nodiscard]] bool valid() const { return file_.valid(); }
  void append(std::string_view data);

 private:
  void rotate();
  // Writes it all or counts it as lost; a note of what was lost precedes the next write.
  void writeOut(std::string_view data);

  std::filesystem::path path_;
  std::uint64_t cap_;
  UniqueFd file_;
  std::uint64_t size_ = 0;
  std::uint64_t lost_ = 0;
  std::string lostCause_;
};

// A pipe whose write end the agent gets as its standard output and error; a thread of its own
// drains it into a RotatingFile, so the agent never waits on the disk.
class AgentLogSink {
 public:
  // Invalid (writeFd() < 0: the agent runs without captured output) when the file or the
  // pipe cannot be made.
  explicit AgentLogSink(const std::filesystem::path& path, std::uint64_t cap = kAgentLogCap);
  // Writes what the pipe still holds, then stops the reader.
  ~AgentLogSink();
  AgentLogSink(const AgentLogSink&) = delete;
  AgentLogSink& operator=(const AgentLogSink&) = delete;

  [[nodiscard]] int writeFd() const { return writeEnd_.get(); }

 private:
  void drain();

  RotatingFile file_;
  UniqueFd readEnd_;
  UniqueFd writeEnd_;
  UniqueFd wakeRead_;
  UniqueFd wakeWrite_;
  std::jthread reader_;
};

}  // namespace corvia::launcher
