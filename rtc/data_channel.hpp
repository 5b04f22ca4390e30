// A data channel as the browser shows it. Every callback runs on the peer connection's
// EventLoop, never under a lock; set them on that loop before the channel can open: in
// onDataChannel, or in the wiring function given to createDataChannel.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvia::rtc {

enum class ReadyState { Connecting, Open, Closing, Closed };

struct DataChannelInit {
  bool ordered = true;
  std::optional<std::uint16_t> maxRetransmits;
  std::optional<std::uint16_t> maxPacketLifeTime;  // milliseconds
  std::string protocol;
};

struct Message {
  bool binary = false;
  std::string data;  // bytes as they came; an empty string or empty binary message is empty
};

class DataChannel {
 public:
  virtual ~DataChannel() = default;

  [[nodiscard]] virtual const std::string& label() const = 0;
  [[nodiscard]] virtual const std::string& protocol() const = 0;
  [[nodiscard]] virtual bool ordered() const = 0;
  [[nodiscard]] virtual std::uint16_t id() const = 0;  // the SCTP stream
  [[nodiscard]] virtual ReadyState readyState() const = 0;

  // Queues one message; false (and nothing queued) unless the channel is open and the message
  // fits the peer's maximum message size. Any thread; never blocks.
  virtual bool send(std::string_view text) = 0;
  virtual bool send(std::span<const std::uint8_t> binary) = 0;

  // Bytes accepted by send and not yet taken by SCTP.
  [[nodiscard]] virtual std::size_t bufferedAmount() const = 0;
  virtual void setBufferedAmountLowThreshold(std::size_t threshold) = 0;
  [[nodiscard]] virtual std::size_t bufferedAmountLowThreshold() const = 0;

  // Resets the stream (both directions); onClose follows once the peer has reset its side.
  virtual void close() = 0;

  // Back-pressure for a receiver that cannot keep up: stops reading the association this
  // channel rides on (every channel of its connection) until the hold is released or `limit`
  // passes, so the peer's SCTP window closes and it stops sending. Any thread; returns the
  // hold's id for releaseReceiving.
  virtual std::uint64_t holdReceiving(std::chrono::milliseconds limit) = 0;
  virtual void releaseReceiving(std::uint64_t hold) = 0;

  std::function<void()> onOpen;
  std::function<void(Message)> onMessage;
  std::function<void()> onClose;
  std::function<void(const std::string&)> onError;
  // When bufferedAmount falls from above the threshold to at or below it; not on the way up.
  std::function<void()> onBufferedAmountLow;
};

}  // namespace corvia::rtc
