// Launcher entry: identity, lock, folder, server and the desktop loop.
#include "launcher/app.hpp"

#include <csignal>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "common/files.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "launcher/identity.hpp"
#include "launcher/instance_lock.hpp"
#include "launcher/platform/platform.hpp"
#include "launcher/registration.hpp"
#include "launcher/server/server.hpp"
#include "launcher/supervisor.hpp"

namespace corvia::launcher {
namespace {

constexpr std::string_view kDefaultPort = "8777";
constexpr auto kStartupGrace = std::chrono::milliseconds(1500);
constexpr auto kPortFileWait = std::chrono::seconds(3);

std::string localURL(std::string_view port) { return "http://127.0.0.1:" + std::string(port); }

std::string preferredPort() {
  const char* port = std::getenv("CORVIA_FILES_PORT");
  return port != nullptr && *port != '\0' ? port : std::string(kDefaultPort);
}

// A running launcher may serve on any port (the preferred one was busy, or the environment
// chose another): its port file tells which. Before any launcher wrote one, the preferred port.
std::string runningPort(const std::filesystem::path& dir) {
  std::string port = readTrim(dir / "port.txt");
  return port.empty() ? preferredPort() : port;
}

// The page of the launcher that holds the instance lock, which writes its port file soon
// after taking the lock.
std::string runningURL(const std::filesystem::path& dir) {
  return localURL(readPortFileWait(dir, kPortFileWait));
}

int commandOpen() {
  const auto dir = appDir();
  platform::ensureRunning(runningPort(dir));
  platform::openBrowser(runningURL(dir));
  return 0;
}

int commandClaim() {
  const Identity identity = ensureIdentity(appDir());
  platform::openBrowser(serviceOrigin() + "/desktop/claim?id=" + identity.deviceId);
  return 0;
}

int commandProvision(const Arguments& arguments) {
  const auto dir = appDir();
  const Identity identity = ensureIdentity(dir);
  const std::string folder = arguments.dir.value_or(defaultFolder().string());
  saveFolder(dir, folder);
  platform::applyFolderIcon(dir, folder);
  if (auto registered = registerDevice(serviceOrigin(), identity); registered) {
    logLine(dir, "registered " + identity.deviceId);
  } else {
    logLine(dir, "register failed (will retry on run): " + registered.error().message);
  }
  return 0;
}

std::string settleFolder(const std::filesystem::path& dir, bool login) {
  std::string folder = savedFolder(dir);
  if (!folder.empty()) return folder;
  folder = defaultFolder().string();
  if (!login) {
    if (auto chosen = platform::chooseFolder(dir, folder); !chosen.empty()) folder = std::move(chosen);
  }
  saveFolder(dir, folder);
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

int commandRun(const Arguments& arguments) {
  const auto dir = appDir();
  InstanceLock lock = InstanceLock::acquire(dir);
  if (!lock.acquired()) {
    if (!arguments.login) platform::openBrowser(runningURL(dir));
    return 0;
  }
  std::stop_source quit;
  auto signalWatcher = watchSignals(quit);
  signalWatcher.detach();

  const Identity identity = ensureIdentity(dir);
  const std::string folder = settleFolder(dir, arguments.login);
  platform::platformStartup(dir);
  platform::applyFolderIcon(dir, folder);
  const std::string origin = serviceOrigin();
  std::thread([origin, identity] { (void)registerDevice(origin, identity); }).detach();

  const std::string preferred = preferredPort();
  auto listener = server::bindPreferring(preferred);
  if (!listener) {
    logLine(dir, "listen failed: " + listener.error().message);
    platform::platformServerFailed(dir, preferred, listener.error());
    lock.release();
    return 1;
  }
  const std::string port = server::portOf(listener->get());
  writePortFile(dir, port);
  if (port != preferred) logLine(dir, "port " + preferred + " busy, serving on " + port);

  // The server's early failure and a termination signal both end the start-up wait.
  struct ServerOutcome {
    std::mutex mutex;
    std::condition_variable_any changed;
    std::optional<Error> failure;
  };
  auto outcome = std::make_shared<ServerOutcome>();
  std::thread([listener = std::move(*listener), folder, port, settings = server::ServeSettings{dir, origin},
               outcome]() mutable {
    auto served = server::ServeOn(std::move(listener), folder, port, settings);
    const std::scoped_lock guard(outcome->mutex);
    outcome->failure = served ? Error("server stopped") : served.error();
    outcome->changed.notify_all();
  }).detach();
  std::optional<Error> failure;
  {
    std::unique_lock guard(outcome->mutex);
    outcome->changed.wait_for(guard, quit.get_token(), kStartupGrace, [&] { return outcome->failure.has_value(); });
    failure = outcome->failure;
  }
  if (quit.stop_requested()) {
    lock.release();
    return 0;
  }
  if (failure) {
    logLine(dir, "server failed to start: " + failure->message);
    platform::platformServerFailed(dir, port, *failure);
    lock.release();
    return 1;
  }

  Supervisor supervisor(AgentSettings{dir, identity.deviceId, origin, localURL(port)},
                        agentPathBeside(exePath()));
  // Stopping the supervisor (when this function returns) also kills the agent.
  std::jthread supervising([&supervisor](std::stop_token stop) { supervisor.superviseAgent(stop); });
  if (!arguments.login) platform::openBrowser(localURL(port));
  platform::runApp({dir, localURL(port), &supervisor}, quit.get_token());
  lock.release();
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
    else if (arg == "--login") parsed.login = true;
    else if (arg == "--dir" && i + 1 < args.size()) parsed.dir = args[++i];
  }
  return parsed;
}

int runLauncher(const Arguments& arguments) {
  std::signal(SIGPIPE, SIG_IGN);
  switch (arguments.command) {
    case Command::open: return commandOpen();
    case Command::claim: return commandClaim();
    case Command::provision: return commandProvision(arguments);
    case Command::run: break;
  }
  return commandRun(arguments);
}

}  // namespace corvia::launcher
