// Keeps one corvos_agent running beside the launcher while sharing is on.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "common/error.hpp"
#include "common/process.hpp"

namespace corvia::launcher {

struct AgentSettings {
  std::filesystem::path appDir;
  std::string deviceId;
  std::string serviceOrigin;
  std::string localURL;  // "http://127.0.0.1:" and the bound port
  // Tells the user (in a terminal) what changes in remote access; may be empty.
  std::function<void(std::string_view)> tell{};
};

struct RestartTiming {
  std::chrono::milliseconds firstDelay{2000};
  std::chrono::milliseconds longestDelay{300000};
  std::chrono::milliseconds resettingRun{60000};  // a run longer than this starts the delays over
  std::chrono::milliseconds pausePoll{1000};
};

// The wait before each restart: the first delay, doubled after each use up to the longest, and
// the first delay again after a run longer than the resetting run.
class RestartBackoff {
 public:
  explicit RestartBackoff(const RestartTiming& timing) : timing_(timing), delay_(timing.firstDelay) {}
  // The wait after a run that lasted `ran`.
  std::chrono::milliseconds next(std::chrono::steady_clock::duration ran);

 private:
  RestartTiming timing_;
  std::chrono::milliseconds delay_;
};

// "corvos_agent" in the folder of `launcherExe`.
std::filesystem::path agentPathBeside(const std::filesystem::path& launcherExe);
// Exists, is not a folder and has an execute bit.
bool agentInstalled(const std::filesystem::path& path);
// SIGTERM to every other process started from `agentPath` for the application directory
// `appDir`; returns how many were signalled.
int killStrayAgents(const std::filesystem::path& agentPath, const std::filesystem::path& appDir);

class Supervisor {
 public:
  Supervisor(AgentSettings settings, std::filesystem::path agentPath, RestartTiming timing = {});

  // Runs until `stop` is requested (the agent is then killed) or at once when the agent is not
  // installed.
  void superviseAgent(std::stop_token stop);
  // SIGKILL to the current agent, if any.
  void killAgent();
  // Turns sharing off (`on`) or back on, persisting the choice in "paused".
  void pauseAgent(bool on);
  bool isPaused() const;

 private:
  void notify(std::string_view line) const;
  // Runs and restarts the agent until sharing is paused or supervision stops.
  void superviseWhileSharing(int logFd, std::stop_token stop);
  // Starts the agent and waits for its end; nothing when sharing is paused.
  std::optional<Status> runAgent(const SpawnOptions& options);
  // Sleeps `delay` unless stopped or resumed from a pause first.
  void sleepFor(std::chrono::milliseconds delay, std::stop_token stop);

  const AgentSettings settings_;
  const std::filesystem::path agentPath_;
  const RestartTiming timing_;
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  bool paused_ = false;
  std::optional<pid_t> current_;
};

}  // namespace corvia::launcher
