// The relaunch-and-wait loop behind "--open", and the two probes it uses.
#include "launcher/desktop/relaunch.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstdint>

#include "common/handles.hpp"
#include "common/process.hpp"

namespace corvia::launcher::desktop {

// Finds out whether a local server accepts connections and, if none does, starts a launcher and
// waits for it. The probe connects without blocking, so a silent port costs at most the poll
// timeout. ensureRunning reaches probe, start and pause only through RelaunchOps, which lets each
// platform choose how to relaunch.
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
  // A refused connection also wakes the poll, so only a zero SO_ERROR proves that the connect
  // succeeded.
  return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

bool relaunchDirect() {
  SpawnOptions options;
  options.ownProcessGroup = true;
  return spawnProcess(exePath().string(), options).has_value();
}

void ensureRunning(const RelaunchOps& ops) {
  if (ops.serverUp() || !ops.relaunch()) return;
  // With pauses of 250 ms, 40 rounds add up to 10 seconds, plus the time the probes take. Running
  // out of checks is not reported.
  for (int check = 0; check < 40 && !ops.serverUp(); ++check) ops.pause();
}

}  // namespace corvia::launcher::desktop
