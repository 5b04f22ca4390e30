// Run, wsLoop and wsSend.
#include "agent/agent.hpp"

#include <thread>

#include "agent/heartbeat.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace corvia::agent {
namespace {

// The shared-link relay keeps its connections and speaks HTTP/1.1 only, without a proxy.
HttpClientOptions relayClientOptions() {
  return HttpClientOptions{.keepAlive = true, .http11Only = true, .proxyFromEnvironment = false,
                           .maxIdleConnections = 12, .connectTimeout = std::chrono::milliseconds(0)};
}

}  // namespace

// Members are built in the order the class declares them, and three places depend on it: service_
// takes cfg_ and client_, the handlers ask this agent for relayClient() while they are being made,
// and dispatcher_ dereferences handlers_. Moving a declaration can hand out a member that does not
// exist yet.
Agent::Agent(Config cfg, CredentialDir credentials, const HandlersFactory& makeHandlers, AgentTimings timings)
    : cfg_(std::move(cfg)),
      timings_(timings),
      client_(serviceClientOptions()),
      relayClient_(relayClientOptions()),
      service_(cfg_, client_),
      turnCreds_(std::move(credentials)),
      handlers_(makeHandlers(*this)),
      dispatcher_(*handlers_) {}

PostJSON Agent::postJSON() {
  // The returned function captures this agent, so it must not outlive it.
  return [this](std::string_view path, std::string_view body) { return service_.postJSON(path, std::string(body)); };
}

void Agent::Run() {
  // They live as long as the process, as Run does.
  std::thread([this] { heartbeatLoop({}, cfg_, postJSON()); }).detach();
  std::thread([this] { turnCreds_.turnCredsRefreshLoop({}, cfg_, postJSON()); }).detach();
  for (;;) {
    // Blocks for as long as the connection lives. The error is read next without a test, so wsLoop
    // must return only with a failure.
    const Status connected = wsLoop();
    agentLog("WS", "Disconnected: " + connected.error().message + " \u2014 falling back to HTTP polling for " +
                       goDuration(timings_.pollSpan));
    // Polled messages go to the same dispatcher as those from the socket. When the span is over,
    // the loop tries the socket again.
    pollLoopTimed(service_, timings_.pollSpan,
                  [this](const SignalMessage& message) { dispatcher_.handleMessage(message); });
  }
}

Status Agent::wsLoop() {
  const std::string url = wsURL(cfg_);
  // The query carries the secret: never logged.
  agentLog("WS", "Connecting to " + url.substr(0, url.find('?')));
  return socket_.run(url, [this](const SignalMessage& message) { dispatcher_.handleMessage(message); }, timings_.ws);
}

Status Agent::wsSend(std::string_view type, std::string_view reqId, const JSON& payload) {
  // Two results in one: an empty one goes to HTTP without a log line, a failed one is logged
  // first. Either way the caller then sees only the HTTP status.
  if (auto sent = socket_.send(wsFrame(type, reqId, payload))) {
    if (*sent) {
      agentLog("WS", "Sent type=" + goQuote(type) + " (req_id=" + goQuote(reqId) + ")");
      return {};
    }
    agentLog("WS", "Send failed, falling back to HTTP: " + sent->error().message);
  }
  return service_.sendSignalHTTP(type, reqId, payload);
}

}  // namespace corvia::agent
