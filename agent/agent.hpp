// The process-wide agent: its settings, its two HTTP clients, the signalling transports and the
// dispatcher of inbound messages.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "agent/config.hpp"
#include "agent/dispatch.hpp"
#include "agent/identity.hpp"
#include "agent/signal_http.hpp"
#include "agent/signal_ws.hpp"
#include "agent/turn_creds.hpp"
#include "common/http_client.hpp"

namespace corvia::agent {

struct AgentTimings {
  std::chrono::milliseconds pollSpan{std::chrono::seconds(30)};  // HTTP polling after the WebSocket fails
  WsTimings ws{};
};

class Agent;
// Makes the handlers of dispatched messages for an agent under construction: they may keep a
// reference to it, not call it yet.
using HandlersFactory = std::function<std::unique_ptr<SignalHandlers>(Agent&)>;

class Agent {
 public:
  // NewAgent.
  Agent(Config cfg, CredentialDir credentials, const HandlersFactory& makeHandlers, AgentTimings timings = {});

  // The main loop: starts the heartbeat and the TURN refresh, then keeps the WebSocket for as
  // long as it lives and polls for 30 s after each failure, for ever.
  [[noreturn]] void Run();
  // The one way to send a signalling message: over the open WebSocket, else over HTTP.
  Status wsSend(std::string_view type, std::string_view reqId, const JSON& payload);
  [[nodiscard]] const TURNCredStore& turnCreds() const { return turnCreds_; }
  // The client of every shared-link relay: keep-alive, HTTP/1.1 only, no proxy.
  HttpClient& relayClient() { return relayClient_; }


 private:
  Status wsLoop();
  [[nodiscard]] PostJSON postJSON();

  const Config cfg_;
  const AgentTimings timings_;
  HttpClient client_;
  HttpClient relayClient_;
  ServiceClient service_;
  SignalSocket socket_;
  TURNCredStore turnCreds_;
  std::unique_ptr<SignalHandlers> handlers_;
  Dispatcher dispatcher_;
};

}  // namespace corvia::agent
