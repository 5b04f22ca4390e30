// Service control through the outside programs, and the health check.
#include "agent/update_app.hpp"

#include <thread>
#include <vector>

#include "common/error.hpp"
#include "common/http_client.hpp"
#include "common/log.hpp"
#include "common/process.hpp"

namespace corvia::agent {
namespace {

constexpr std::string_view kUnit = "corvos-flask";
constexpr std::string_view kProcessPattern = "python.*app\\.py";
constexpr auto kHealthTryLimit = std::chrono::seconds(3);
constexpr auto kHealthRetryWait = std::chrono::seconds(1);

SpawnOptions onSearchPath(std::vector<std::string> args) {
  SpawnOptions options;
  options.args = std::move(args);
  options.searchPath = true;
  return options;
}

// A program from the search path run to its end; a failure to start or a non-zero exit is an error.
Status run(const std::string& program, std::vector<std::string> args) {
  const auto pid = spawnProcess(program, onSearchPath(std::move(args)));
  if (!pid) return std::unexpected(pid.error());
  return waitProcess(*pid);
}

void startDirectly(const std::filesystem::path& flaskDir) {
  SpawnOptions options = onSearchPath({(flaskDir / "app.py").string()});
  options.workDir = flaskDir;
  const auto pid = spawnProcess("python3", options);
  if (!pid) return agentLog("Update", "ERROR: Flask start failed: " + pid.error().message);
  // Reaped when it ends, so that it never lingers as a zombie; nothing waits for it.
  std::thread([pid = *pid] { (void)waitProcess(pid); }).detach();
  agentLog("Update", "Flask started (PID " + std::to_string(*pid) + ")");
}

}  // namespace

void stopFlask() {
  agentLog("Update", "Stopping Flask...");
  if (auto stopped = run("systemctl", {"stop", std::string(kUnit)}); !stopped) {
    agentLog("Update", "systemctl stop failed (" + stopped.error().message + "), trying pkill");
    if (auto killed = run("pkill", {"-f", std::string(kProcessPattern)}); !killed) {
      agentLog("Update", "pkill also failed: " + killed.error().message);
    }
  }
  std::this_thread::sleep_for(kFlaskSettleTime);
}

void restartFlask(const std::filesystem::path& flaskDir) {
  const auto started = run("systemctl", {"start", std::string(kUnit)});
  if (started) return;
  agentLog("Update", "systemctl start failed (" + started.error().message + "), trying direct");
  startDirectly(flaskDir);
}

bool healthCheck(const std::string& url, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  HttpClient client(HttpClientOptions{.keepAlive = false});
  while (std::chrono::steady_clock::now() < deadline) {
    long status = 0;
    HttpRequest request;
    request.url = url;
    request.timeout = kHealthTryLimit;
    // The status is all that counts: the body is not read.
    request.onHeaders = [&status](const HttpResponse& response) {
      status = response.status;
      return false;
    };
    (void)client.perform(request);
    if (status == 200) return true;
    std::this_thread::sleep_for(kHealthRetryWait);
  }
  return false;
}

}  // namespace corvia::agent
