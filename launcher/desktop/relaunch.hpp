// Making sure a launcher serves before "--open" points the browser at it.
#pragma once

#include <functional>
#include <string>

namespace corvia::launcher::desktop {

struct RelaunchOps {
  std::function<bool()> serverUp;
  std::function<bool()> relaunch;  // starts a launcher; false when that failed
  std::function<void()> pause;     // between checks (250 ms)
};

// A server answers on 127.0.0.1 at `port` within 500 ms.
bool serverUp(const std::string& port);
// Starts this executable again without arguments in its own process group; nobody waits for it.
bool relaunchDirect();

// Relaunches when no server answers, then waits for one with up to 40 checks.
void ensureRunning(const RelaunchOps& ops);

}  // namespace corvia::launcher::desktop
