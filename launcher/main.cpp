// corvia-files-launcher: serves one folder to the browser and keeps the computer reachable.
#include <string>
#include <vector>

#include "launcher/app.hpp"

int main(int argc, char** argv) {
  return corvia::launcher::runLauncher(corvia::launcher::parseArguments(std::vector<std::string>(argv + 1, argv + argc)));
}
