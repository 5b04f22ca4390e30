// The agent's life cycle: start it, wait for it, restart it with a growing delay, pause it.
#include "launcher/supervisor.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <sstream>

#include "common/files.hpp"
#include "common/text.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "common/process_environment.hpp"
#include "launcher/agent_log.hpp"

namespace corvia::launcher {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kPausedFile = "paused";

// pgrep reads its pattern as an extended regular expression; the path must match only itself,
// and only as the program a process was started as (not, say, an editor that has it open).
std::string commandPattern(const std::string& path) {
  std::string pattern = "^";
  for (const char c : path) {
    if (std::string_view(R"(\.^$*+?()[]{}|)").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  return pattern + "( |$)";
}

// Blocks until the child has ended but leaves it unreaped, so its pid cannot be reused while
// it is still recorded as the current agent.
void waitUnreaped(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

// Whether `pid` was started for `appDir`. One installed copy serves every application
// directory of the user, so the program's path alone would also match the live agents of other
// launchers; the directory each was given tells them apart.
bool agentOf(pid_t pid, const fs::path& appDir) {
  const auto configDir = startEnvironmentValue(pid, "CORVOS_CONFIG_DIR");
  if (!configDir) return false;
  std::error_code ec;
  return fs::equivalent(*configDir, appDir, ec);
}

}  // namespace

std::chrono::milliseconds RestartBackoff::next(std::chrono::steady_clock::duration ran) {
  const auto wait = ran > timing_.resettingRun ? timing_.firstDelay : delay_;
  delay_ = std::min(2 * wait, timing_.longestDelay);
  return wait;
}

fs::path agentPathBeside(const fs::path& launcherExe) { return launcherExe.parent_path() / "corvos_agent"; }

bool agentInstalled(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode) && (info.st_mode & 0111) != 0;
}

int killStrayAgents(const fs::path& agentPath, const fs::path& appDir) {
  const auto found = runCapture("/usr/bin/pgrep", {"-f", commandPattern(agentPath.string())});
  if (!found) return 0;
  int signalled = 0;
  std::istringstream pids(*found);
  for (pid_t pid = 0; pids >> pid;) {
    if (pid > 1 && pid != ::getpid() && agentOf(pid, appDir) && ::kill(pid, SIGTERM) == 0) ++signalled;
  }
  return signalled;
}

Supervisor::Supervisor(AgentSettings settings, fs::path agentPath, RestartTiming timing)
    : settings_(std::move(settings)), agentPath_(std::move(agentPath)), timing_(timing) {
  std::error_code ec;
  paused_ = fs::exists(settings_.appDir / kPausedFile, ec);
}

bool Supervisor::isPaused() const {
  const std::scoped_lock lock(mutex_);
  return paused_;
}

void Supervisor::killAgent() {
  // The pid stays valid while it is recorded (see waitUnreaped), so signalling under the lock
  // can never reach a recycled process.
  const std::scoped_lock lock(mutex_);
  if (current_) ::kill(*current_, SIGKILL);
}

void Supervisor::pauseAgent(bool on) {
  {
    const std::scoped_lock lock(mutex_);
    paused_ = on;
    if (on && current_) ::kill(*current_, SIGKILL);
  }
  changed_.notify_all();
  const fs::path flag = settings_.appDir / kPausedFile;
  if (on) {
    (void)writeFile(flag, "1", 0644);
  } else {
    std::error_code ec;
    fs::remove(flag, ec);
  }
  notify(on ? "Sharing paused: remote access is off until you resume it." : "Sharing resumed.");
}

void Supervisor::notify(std::string_view line) const {
  if (settings_.tell) settings_.tell(line);
}

void Supervisor::sleepFor(std::chrono::milliseconds delay, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  const bool wasPaused = paused_;
  changed_.wait_for(lock, stop, delay, [&] { return wasPaused && !paused_; });
}

void Supervisor::superviseWhileSharing(int logFd, std::stop_token stop) {
  const std::vector<std::string> environment = environmentWith({
      "DEVICE_ID=" + settings_.deviceId,
      "CORVOS_CONFIG_DIR=" + settings_.appDir.string(),
      "VPS_URL=" + settings_.serviceOrigin,
      "FLASK_URL=" + settings_.localURL,
      "CORVOS_AGENT_QUIET=1",
  });
  SpawnOptions options;
  options.env = environment;
  options.workDir = settings_.appDir;
  options.outputFd = logFd;
  options.errorFd = logFd;
  options.ownProcessGroup = true;

  RestartBackoff backoff(timing_);
  while (!stop.stop_requested()) {
    const auto started = Clock::now();
    const auto ended = runAgent(options);
    if (!ended || isPaused() || stop.stop_requested()) return;  // the pause or stop ended it
    if (!*ended) logLine(settings_.appDir, "agent exited: " + ended->error().message);
    const auto delay = backoff.next(Clock::now() - started);
    notify("The agent stopped (" + (*ended ? std::string("exit status 0") : ended->error().message) +
           "); restarting it in " + goDuration(delay) + ". Its output is in " + (settings_.appDir / "agent.log").string());
    sleepFor(delay, stop);
  }
}

std::optional<Status> Supervisor::runAgent(const SpawnOptions& options) {
  pid_t pid = 0;
  {
    const std::scoped_lock lock(mutex_);
    if (paused_) return std::nullopt;
    auto spawned = spawnProcess(agentPath_.string(), options);
    if (!spawned) return std::unexpected(spawned.error());
    pid = *spawned;
    current_ = pid;
  }
  waitUnreaped(pid);
  {
    const std::scoped_lock lock(mutex_);
    current_.reset();
  }
  return waitProcess(pid);
}

void Supervisor::superviseAgent(std::stop_token stop) {
  if (!agentInstalled(agentPath_)) {
    logLine(settings_.appDir, "tunnel agent not installed at " + agentPath_.string() +
                                  "; serving the folder locally only (remote access needs corvos_agent)");
    return;
  }
  if (const int reaped = killStrayAgents(agentPath_, settings_.appDir); reaped > 0) {
    logLine(settings_.appDir, "reaped " + std::to_string(reaped) + " orphaned agent(s) from a previous run");
  }
  const AgentLogSink log(settings_.appDir / "agent.log");
  const std::stop_callback killOnStop(stop, [this] { killAgent(); });
  while (!stop.stop_requested()) {
    superviseWhileSharing(log.writeFd(), stop);
    sleepFor(timing_.pausePoll, stop);
  }
}

}  // namespace corvia::launcher
