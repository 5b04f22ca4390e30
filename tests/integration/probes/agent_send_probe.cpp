// The agent's main loop with its send function driven from standard input, so that tests can
// make the real Agent send signalling messages before anything in it sends on its own.
// Settings come from the environment as the agent's own (VPS_URL, DEVICE_ID, DEVICE_SECRET,
// FLASK_URL). Each input line "TYPE REQ_ID" sends {"n": line number} and prints "ok" or
// "error: …" on standard output.
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "agent/agent.hpp"
#include "agent/handlers.hpp"

int main() {
  using namespace corvia::agent;
  ::signal(SIGPIPE, SIG_IGN);
  Config cfg;
  for (auto [setting, name] : {std::pair{&cfg.VPSURL, "VPS_URL"}, {&cfg.DeviceID, "DEVICE_ID"},
                               {&cfg.DeviceSecret, "DEVICE_SECRET"}, {&cfg.FlaskURL, "FLASK_URL"}}) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
      std::cerr << name << " is not set\n";
      return 2;
    }
    *setting = value;
  }
  const HandlersFactory makeHandlers = [cfg](Agent& self) { return std::make_unique<AgentHandlers>(cfg, self); };
  Agent agent(cfg, CredentialDir::fromEnvironment(), makeHandlers);
  std::thread([&agent] { agent.Run(); }).detach();

  std::string line;
  for (int n = 1; std::getline(std::cin, line); ++n) {
    std::istringstream words(line);
    std::string type;
    std::string reqId;
    words >> type >> reqId;
    const auto sent = agent.wsSend(type, reqId, corvia::JSON{{"n", n}});
    std::cout << (sent ? std::string("ok") : "error: " + sent.error().message) << std::endl;
  }
  std::_Exit(0);
}
