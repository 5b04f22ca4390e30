// The launcher's commands: run (the normal start), open, claim, provision and version.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace corvia::launcher {

enum class Command { run, open, claim, provision, version };

struct Arguments {
  Command command = Command::run;
  bool login = false;
  std::optional<std::string> dir;
  std::optional<bool> loginItem;  // --login-item on|off
};

// Unknown arguments are ignored; the last command given wins.
Arguments parseArguments(const std::vector<std::string>& args);

// Returns the process exit status.
int runLauncher(const Arguments& arguments);

}  // namespace corvia::launcher
