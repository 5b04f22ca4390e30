// Launcher entry: identity, lock, folder, server and the desktop loop.
#include "launcher/app.hpp"

#include <csignal>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "common/files.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "launcher/app_dir.hpp"
#include "launcher/console.hpp"
#include "launcher/identity.hpp"
#include "launcher/instance_lock.hpp"
#include "launcher/platform/platform.hpp"
#include "launcher/registration.hpp"
#include "launcher/server/server.hpp"
#include "launcher/settings.hpp"
#include "launcher/supervisor.hpp"

namespace corvia::launcher {
namespace {

constexpr auto kStartupGrace = std::chrono::milliseconds(1500);
constexpr auto kPortFileWait = std::chrono::seconds(3);

std::string localURL(std::string_view port) { return "http://127.0.0.1:" + std::string(port); }

// A running launcher may serve on any port (the preferred one was busy, or the environment
// chose another): its port file tells which. Before any launcher wrote one, the preferred port.
std::string runningPort(const Settings& settings) {
  std::string port = readPortFile(settings.appDir);
  return port.empty() ? settings.preferredPort : port;
}

// The page of the launcher that holds the instance lock, which writes its port file soon
// after taking the lock.
std::string runningURL(const Settings& settings) {
  return localURL(readPortFileWait(settings.appDir, kPortFileWait));
}

platform::SharingControls sharingControls(Supervisor& supervisor) {
  return {
      .isPaused = [&supervisor] { return supervisor.isPaused(); },
      .pause = [&supervisor](bool on) { supervisor.pauseAgent(on); },
      .killAgent = [&supervisor] { supervisor.killAgent(); },
  };
}

int printVersion(const Settings& settings) {
  std::printf("corvia-files-launcher %s\n", settings.version.c_str());
  return 0;
}

int commandOpen(const Settings& settings) {
  platform::ensureRunning(runningPort(settings));
  platform::openBrowser(runningURL(settings));
  return 0;
}

int commandClaim(const Settings& settings) {
  const Identity identity = ensureIdentity(settings.appDir);
  platform::openBrowser(settings.serviceOrigin + "/desktop/claim?id=" + identity.deviceId);
  return 0;
}

int commandProvision(const Settings& settings, const Arguments& arguments) {
  const auto& dir = settings.appDir;
  const Identity identity = ensureIdentity(dir);
  const std::string folder = arguments.dir.value_or(settings.defaultFolder().string());
  saveFolder(dir, folder);
  platform::applyFolderIcon(dir, folder);
  if (auto registered = registerDevice(settings.serviceOrigin, identity); registered) {
    logLine(dir, "registered " + identity.deviceId);
  } else {
    logLine(dir, "register failed (will retry on run): " + registered.error().message);
  }
  return 0;
}

std::string settleFolder(const Settings& settings, bool login) {
  std::string folder = savedFolder(settings.appDir);
  if (!folder.empty()) return folder;
  folder = settings.defaultFolder().string();
  if (!login) {
    if (auto chosen = platform::chooseFolder(settings, folder); !chosen.empty()) folder = std::move(chosen);
  }
  saveFolder(settings.appDir, folder);
  return folder;
}

// SIGINT and SIGTERM end the desktop loop; they are blocked in every thread so only the
// watcher sees them.
std::jthread watchSignals(std::stop_source quit) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return std::jthread([signals, quit]() mutable {
    int received = 0;
    sigwait(&signals, &received);
    quit.request_stop();
  });
}

// Whether this start installs or refreshes the login item, and in words for the terminal. A
// launcher run from its build tree is being tried out, not installed: pointing the desktop's
// autostart at a build folder would outlive the folder.
struct LoginItemChoice {
  bool install = false;
  std::string said;
};
LoginItemChoice loginItemChoice(const Settings& settings, const Arguments& arguments) {
  if (!settings.autostart) return {false, "left alone (CORVIA_NO_AUTOSTART is set)"};
  if (arguments.loginItem) {
    return *arguments.loginItem ? LoginItemChoice{true, "on (--login-item on)"}
                                : LoginItemChoice{false, "left alone (--login-item off)"};
  }
  if (settings.inBuildTree(resolvedExePath())) {
    return {false, "not added: running from the build folder (--login-item on adds it)"};
  }
  return {true, "on: Corvia Files starts when you log in"};
}

struct BoundServer {
  UniqueFd listener;
  std::string port;
};

// Binds the listener and records its port; logs and tells the user when no port is free.
std::optional<BoundServer> bindServer(const Settings& settings) {
  auto listener = server::bindPreferring(settings.preferredPort);
  if (!listener) {
    logLine(settings.appDir, "listen failed: " + listener.error().message);
    platform::platformServerFailed(settings.appDir, settings.preferredPort, listener.error());
    return std::nullopt;
  }
  const std::string port = server::portOf(listener->get());
  writePortFile(settings.appDir, port);
  // Port 0 asks for any free port: getting one is no fallback.
  if (port != settings.preferredPort && settings.preferredPort != "0") {
    logLine(settings.appDir, "port " + settings.preferredPort + " busy, serving on " + port);
    tell("Port " + settings.preferredPort + " is taken; serving on " + port + " instead.");
  }
  return BoundServer{std::move(*listener), port};
}

// Serves on its own thread and waits out the start-up grace: false (after telling the user)
// when the server failed early, or when a termination signal came first.
bool startServer(const Settings& settings, UniqueFd listener, const std::string& folder, const std::string& port,
                 std::stop_token quit) {
  struct ServerOutcome {
    std::mutex mutex;
    std::condition_variable_any changed;
    std::optional<Error> failure;
  };
  auto outcome = std::make_shared<ServerOutcome>();
  const server::ServeSettings serve{settings.appDir, settings.serviceOrigin, settings.localGate};
  std::thread([listener = std::move(listener), folder, port, serve, outcome]() mutable {
    auto served = server::ServeOn(std::move(listener), folder, port, serve);
    const std::scoped_lock guard(outcome->mutex);
    outcome->failure = served ? Error("server stopped") : served.error();
    outcome->changed.notify_all();
  }).detach();
  std::optional<Error> failure;
  {
    std::unique_lock guard(outcome->mutex);
    outcome->changed.wait_for(guard, quit, kStartupGrace, [&] { return outcome->failure.has_value(); });
    failure = outcome->failure;
  }
  if (quit.stop_requested()) return false;
  if (failure) {
    logLine(settings.appDir, "server failed to start: " + failure->message);
    platform::platformServerFailed(settings.appDir, port, *failure);
    return false;
  }
  return true;
}

int commandRun(const Settings& settings, const Arguments& arguments) {
  InstanceLock lock = InstanceLock::acquire(settings.appDir);
  if (!lock.acquired()) {
    if (!arguments.login) platform::openBrowser(runningURL(settings));
    return 0;
  }
  std::stop_source quit;
  watchSignals(quit).detach();

  const Identity identity = ensureIdentity(settings.appDir);
  const std::string folder = settleFolder(settings, arguments.login);
  const LoginItemChoice loginItem = loginItemChoice(settings, arguments);
  if (loginItem.install) {
    platform::platformStartup(settings);
  } else {
    logLine(settings.appDir, "login item " + loginItem.said);
  }
  platform::applyFolderIcon(settings.appDir, folder);
  std::thread([origin = settings.serviceOrigin, identity] { (void)registerDevice(origin, identity); }).detach();

  auto bound = bindServer(settings);
  if (!bound) return 1;
  const std::string port = bound->port;
  if (!startServer(settings, std::move(bound->listener), folder, port, quit.get_token())) return quit.stop_requested() ? 0 : 1;

  const auto agentPath = agentPathBeside(exePath());
  tell(startupBlock({settings.version, folder, localURL(port) + "/", agentInstalled(agentPath), settings.serviceOrigin,
                     loginItem.said}));
  Supervisor supervisor(AgentSettings{settings.appDir, identity.deviceId, settings.serviceOrigin, localURL(port), tell},
                        agentPath);
  // Stopping the supervisor (when this function returns) also kills the agent.
  std::jthread supervising([&supervisor](std::stop_token stop) { supervisor.superviseAgent(stop); });
  if (!arguments.login) platform::openBrowser(localURL(port));
  platform::runApp({settings, localURL(port), sharingControls(supervisor)}, quit.get_token());
  return 0;
}

}  // namespace

Arguments parseArguments(const std::vector<std::string>& args) {
  Arguments parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--open") parsed.command = Command::open;
    else if (arg == "--claim") parsed.command = Command::claim;
    else if (arg == "--provision") parsed.command = Command::provision;
    else if (arg == "--version") parsed.command = Command::version;
    else if (arg == "--login") parsed.login = true;
    else if (arg == "--dir" && i + 1 < args.size()) parsed.dir = args[++i];
    else if (arg == "--login-item" && i + 1 < args.size()) {
      const std::string& value = args[++i];
      if (value == "on" || value == "off") parsed.loginItem = value == "on";
    }
  }
  return parsed;
}

int runLauncher(const Arguments& arguments) {
  std::signal(SIGPIPE, SIG_IGN);
  const Settings settings = readSettings();
  switch (arguments.command) {
    case Command::version: return printVersion(settings);
    case Command::open: return commandOpen(settings);
    case Command::claim: return commandClaim(settings);
    case Command::provision: return commandProvision(settings, arguments);
    case Command::run: break;
  }
  return commandRun(settings, arguments);
}

}  // namespace corvia::launcher
