// corvia-files-launcher: serves one folder to the browser and keeps the computer reachable.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "launcher/app.hpp"

int main(int argc, char** argv) {
  const int status =
      corvia::launcher::runLauncher(corvia::launcher::parseArguments(std::vector<std::string>(argv + 1, argv + argc)));
  // Detached request threads may still be running: end without destroying the statics they use.
  std::fflush(nullptr);
  std::_Exit(status);
}
