// Linux desktop integration. Dialogs, the login item, the tray and the folder icon are not
// available here yet: each says so in launcher.log instead of pretending.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "common/handles.hpp"
#include "common/log.hpp"
#include "launcher/platform/platform.hpp"

extern char** environ;

namespace corvia::platform {
namespace {

// Starts a program with this process's environment; the exit is collected in the background
// unless `detach` asks for a process of its own that nobody waits for.
bool spawn(const std::string& program, const std::vector<std::string>& args, bool detach) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (detach) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  pid_t pid = 0;
  const int failed = posix_spawnp(&pid, program.c_str(), nullptr, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (failed != 0) return false;
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return true;
}

bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string_view rest = path;
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return false;
}

}  // namespace

void platformStartup(const std::filesystem::path& appDir) {
  if (const char* off = std::getenv("CORVIA_NO_AUTOSTART"); off != nullptr && *off != '\0') return;
  logLine(appDir, "login item: not available on Linux yet");
}

void platformServerFailed(const std::filesystem::path&, const std::string& port, const Error& error) {
  const std::string text = "Corvia Files could not start its local server on port " + port +
                           ".\n\nAnother copy may already be running, or another program is using that port.\n\n" +
                           error.message + "\n";
  std::fputs(text.c_str(), stderr);
}

std::string chooseFolder(const std::filesystem::path& appDir, const std::string& start) {
  logLine(appDir, "folder chooser: not available on Linux yet; using " + start);
  return {};
}

void applyFolderIcon(const std::filesystem::path&, const std::string&) {
  // Linux file managers have no per-folder icon resource to set.
}

void openBrowser(const std::string& url) {
  if (onPath("xdg-open")) spawn("xdg-open", {url}, false);
}

bool serverUp(const std::string& port) {
  unsigned number = 0;
  if (std::from_chars(port.data(), port.data() + port.size(), number).ec != std::errc() || number > 65535) return false;
  const UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(number));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{fd.get(), POLLOUT, 0};
  if (::poll(&p, 1, 500) != 1) return false;
  int error = 0;
  socklen_t length = sizeof error;
  return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

bool relaunchDirect() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return !ec && spawn(self.string(), {}, true);
}

void ensureRunning(const std::string& port) {
  if (serverUp(port) || !relaunchDirect()) return;
  for (int attempt = 0; attempt < 40 && !serverUp(port); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

void runApp(const std::filesystem::path& appDir, std::stop_token quit) {
  logLine(appDir, "tray: not available on Linux yet; running without a menu (stop with SIGTERM)");
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  wake.wait(lock, quit, [] { return false; });
}

}  // namespace corvia::platform
