// What each layer of the stack sees of the one below it: a datagram path with a state.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

namespace corvia::rtc {

enum class TransportState { New, Connecting, Connected, Failed, Closed };

class DatagramTransport {
 public:
  using Receiver = std::function<void(std::span<const std::uint8_t>)>;
  using StateWatcher = std::function<void(TransportState)>;

  virtual ~DatagramTransport() = default;

  // Sends one datagram whole, from any thread, without blocking; false when it cannot
  // (not connected yet, failed or closed). Datagrams may be lost, as on the network.
  virtual bool send(std::span<const std::uint8_t> datagram) = 0;

  // Set once, before the transport starts. Called on the lower layer's own thread and never
  // under its locks; they must not block (hand lasting work to an EventLoop).
  virtual void setReceiver(Receiver receiver) = 0;
  virtual void setStateWatcher(StateWatcher watcher) = 0;
};

}  // namespace corvia::rtc
