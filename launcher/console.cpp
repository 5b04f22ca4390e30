// The launcher's terminal output.
#include "launcher/console.hpp"

#include <unistd.h>

#include <cstdio>

namespace corvia::launcher {

// Builds the start-up text and prints lines to standard error, staying silent when that is not a
// terminal.
bool onTerminal() { return ::isatty(STDERR_FILENO) == 1; }

void tell(std::string_view line) {
  if (!onTerminal()) return;
  // A string_view need not end in NUL, so the precision bounds the read; printf takes it as an
  // int, hence the cast.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

std::string startupBlock(const StartupReport& report) {
  const std::string remote = report.agentInstalled
                                 ? "on: the agent connects to " + report.serviceOrigin
                                 : "off: corvos_agent is not installed beside the launcher";
  // The last line has no newline because tell adds one.
  return "Corvia Files " + report.version + "\n" +   //
         "  Folder:  " + report.folder + "\n" +      //
         "  Address: " + report.address + "\n" +     //
         "  Remote:  " + remote + "\n" +             //
         "  Login:   " + report.loginItem + "\n" +   //
         "  Stop:    press Ctrl-C (or send SIGTERM)";
}

}  // namespace corvia::launcher
