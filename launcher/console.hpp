// What a user who started the launcher from a terminal sees there: one block at start, then a
// line for each thing they must know. The log file keeps everything either way.
#pragma once

#include <string>
#include <string_view>

namespace corvia::launcher {

// True when standard error is a terminal.
bool onTerminal();
// `line` and a newline on standard error, only when it is a terminal.
void tell(std::string_view line);

struct StartupReport {
  std::string version;
  std::string folder;
  std::string address;        // the local page, on the port really bound
  bool agentInstalled = false;
  std::string serviceOrigin;  // what the agent talks to
  std::string loginItem;      // whether the launcher starts at log-in, in words
};
std::string startupBlock(const StartupReport& report);

}  // namespace corvia::launcher
