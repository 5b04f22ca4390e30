// The signalling WebSocket: one connection from dial to failure, with the read deadline that
// only pongs move, the ping task, and one writer at a time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/signal_message.hpp"
#include "common/error.hpp"

namespace corvia::agent {

struct WsTimings {
  std::chrono::milliseconds handshake{std::chrono::seconds(10)};
  std::chrono::milliseconds readDeadline{std::chrono::seconds(60)};  // from connecting and from each pong
  std::chrono::milliseconds pingEvery{std::chrono::seconds(30)};
  std::chrono::milliseconds pingWrite{std::chrono::seconds(5)};
};

class WsConnection;

class SignalSocket {
 public:
  SignalSocket();
  ~SignalSocket();
  SignalSocket(const SignalSocket&) = delete;
  SignalSocket& operator=(const SignalSocket&) = delete;

  // Dials `url` (ws:// or wss://, no proxy), then reads until the connection fails, passing
  // every message to `handle` on this thread, one at a time. Returns "dial: …" or "read: …".
  Status run(const std::string& url, const std::function<void(const SignalMessage&)>& handle,
             const WsTimings& timings = {});

  // Writes one text frame whole on the open connection; nullopt when none is open. Waits
  // while another frame is being written; never called from inside `handle`.
  std::optional<Status> send(std::string frame);

 private:
  std::mutex mutex_;  // guards connection_
  std::shared_ptr<WsConnection> connection_;
};

}  // namespace corvia::agent
