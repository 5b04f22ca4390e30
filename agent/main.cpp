// corvos_agent: start-up in its fixed order, then the agent's main loop.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>

#include "agent/agent.hpp"
#include "agent/handlers.hpp"
#include "agent/identity.hpp"
#include "agent/update_recovery.hpp"
#include "common/log.hpp"

namespace {

using namespace corvia;
using namespace corvia::agent;

constexpr std::string_view kVersion = "1.0.0";
constexpr std::string_view kDefaultFlaskURL = "http://127.0.0.1:5000";

// A variable that is set but empty counts as unset. The value is not trimmed, so one holding a
// single space is used as it stands.
std::string envOr(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : std::string(fallback);
}

// Before the log format is set, lines carry the date and time of day.
void logWithDate(std::string_view text) {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  ::localtime_r(&now, &parts);
  // The stamp takes 20 characters and a terminator for a four-digit year, well within the 32
  // bytes.
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &parts);
  const std::string line = stamp + std::string(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// std::_Exit runs no destructors and no exit handlers, so whatever must be kept has to be written
// before this call.
[[noreturn]] void fatal(std::string_view message) {
  agentLog("Main", message);
  std::_Exit(1);
}

// The first SIGINT or SIGTERM ends the process at once; nothing is closed first.
void watchSignals(const sigset_t& signals) {
  // The signal set is captured by value because the detached thread does not depend on the
  // lifetime of the caller's copy.
  std::thread([signals] {
    int received = 0;
    while (::sigwait(&signals, &received) != 0) {
    }
    agentLog("Main", std::string("Received ") + (received == SIGINT ? "interrupt" : "terminated") +
                         ", shutting down...");
    std::_Exit(0);
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  const CredentialDir credentials = CredentialDir::fromEnvironment();
  if (const std::string flaskDir = envOr("FLASK_DIR", ""); !flaskDir.empty()) {
    logWithDate("[Update] FLASK_DIR override: " + flaskDir);
  }
  // Answered before the identity is read or created, so asking for the version leaves the
  // credential directory untouched. The text goes to stdout, the log line above to stderr.
  if (argc > 1 && (std::string_view(argv[1]) == "--version" || std::string_view(argv[1]) == "-v")) {
    std::printf("corvos_agent %s\n", std::string(kVersion).c_str());
    return 0;
  }
  // Blocked before any thread starts, so every thread inherits the mask and only the watcher
  // takes these signals.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  checkUpdateLock();

  Config cfg;
  // The id comes from the environment, then the saved file, then the hardware address; each source
  // is tried only when the one before gave nothing.
  cfg.DeviceID = envOr("DEVICE_ID", "");
  if (cfg.DeviceID.empty()) cfg.DeviceID = readSavedDeviceID(credentials);
  if (cfg.DeviceID.empty()) {
    auto derived = getDeviceID();
    if (!derived) fatal("Cannot determine DEVICE_ID: " + derived.error().message);
    cfg.DeviceID = *derived;
    agentLog("Main", "First boot: DEVICE_ID from MAC: " + cfg.DeviceID);
  }
  // Runs at each start, so an id given by DEVICE_ID is kept too. A later start without the
  // variable accepts it only in the "rpi-" or "pc-" form.
  saveDeviceID(credentials, cfg.DeviceID);
  cfg.DeviceSecret = envOr("DEVICE_SECRET", "");
  // A secret from the environment is used without being saved and leaves any stored one as it is.
  if (cfg.DeviceSecret.empty()) {
    auto secret = getOrCreateDeviceSecret(credentials);
    if (!secret) fatal("Cannot determine DEVICE_SECRET: " + secret.error().message);
    cfg.DeviceSecret = *secret;
  }
  cfg.VPSURL = envOr("VPS_URL", CORVOS_SERVICE_ORIGIN);
  cfg.FlaskURL = envOr("FLASK_URL", kDefaultFlaskURL);
  cfg.TURNSecret = envOr("TURN_SECRET", "");

  agentLog("Main", "Corvia Files agent starting");
  agentLog("Main", "VPS   : " + cfg.VPSURL);
  agentLog("Main", "Device: " + cfg.DeviceID);
  agentLog("Main", "Firmware: " + readVersion(credentials));
  agentLog("Main", "update_1.2.006");

  // The factory copies `cfg` and must be built before the next line moves from it, or the handlers
  // would get emptied settings.
  const HandlersFactory makeHandlers = [cfg](Agent& self) { return std::make_unique<AgentHandlers>(cfg, self); };
  Agent agent(std::move(cfg), credentials, makeHandlers);
  // A signal that arrives before this point stays pending, because it is blocked, and is taken as
  // soon as the watcher waits for it.
  watchSignals(signals);
  agent.Run();
}
