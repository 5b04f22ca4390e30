// The data channel behind the DataChannel interface: its state, its buffered amount and its
// callbacks. Sending and closing go through the SCTP transport it lives on (a ChannelHost).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "rtc/data_channel.hpp"
#include "rtc/dcep.hpp"

namespace corvia::rtc {

class DataChannelImpl;

// What a channel needs of its transport. Both calls come from any thread.
class ChannelHost {
 public:
  virtual ~ChannelHost() = default;
  virtual bool sendMessage(DataChannelImpl& channel, std::span<const std::uint8_t> bytes, bool binary) = 0;
  virtual void closeChannel(DataChannelImpl& channel) = 0;
  virtual std::uint64_t holdReceiving(std::chrono::milliseconds limit) = 0;
  virtual void releaseReceiving(std::uint64_t hold) = 0;
};

struct ChannelParams {
  std::uint16_t id = 0;
  std::string label;
  std::string protocol;
  bool unordered = false;
  dcep::Reliability reliability = dcep::Reliability::Reliable;
  std::uint32_t reliabilityParameter = 0;
};

class DataChannelImpl final : public DataChannel, public std::enable_shared_from_this<DataChannelImpl> {
 public:
  DataChannelImpl(ChannelParams params, ReadyState initial, std::weak_ptr<ChannelHost> host,
                  std::size_t remoteMaxMessageSize);

  [[nodiscard]] const std::string& label() const override { return params_.label; }
  [[nodiscard]] const std::string& protocol() const override { return params_.protocol; }
  [[nodiscard]] bool ordered() const override { return !params_.unordered; }
  [[nodiscard]] std::uint16_t id() const override { return params_.id; }
  [[nodiscard]] ReadyState readyState() const override { return state_.load(); }

  bool send(std::string_view text) override;
  bool send(std::span<const std::uint8_t> binary) override;

  [[nodiscard]] std::size_t bufferedAmount() const override { return buffered_.load(); }
  void setBufferedAmountLowThreshold(std::size_t threshold) override { threshold_.store(threshold); }
  [[nodiscard]] std::size_t bufferedAmountLowThreshold() const override { return threshold_.load(); }

  void close() override;
  std::uint64_t holdReceiving(std::chrono::milliseconds limit) override;
  void releaseReceiving(std::uint64_t hold) override;

  // For the transport, on its loop.
  [[nodiscard]] const ChannelParams& params() const { return params_; }
  // Connecting → Open, then onOpen once. A channel the peer opened is Open from the start and
  // announced here after onDataChannel.
  void open();
  void deliver(Message message);
  void fail(const std::string& error);
  void closed();             // → Closed, then onClose once
  void bufferedAmountLow();  // onBufferedAmountLow unless closed
  // Claims the move from Open or Connecting to Closing; false when already closing or closed.
  bool startClosing();

  // For the transport's send queue, under its lock: counts bytes in and out of bufferedAmount.
  void addBuffered(std::size_t bytes) { buffered_.fetch_add(bytes); }
  // True when the amount fell from above the threshold to at or below it.
  bool takeBuffered(std::size_t bytes);

 private:
  bool sendBytes(std::span<const std::uint8_t> bytes, bool binary);

  const ChannelParams params_;
  const std::weak_ptr<ChannelHost> host_;
  const std::size_t remoteMaxMessageSize_;
  std::atomic<ReadyState> state_;
  std::atomic<std::size_t> buffered_ = 0;
  std::atomic<std::size_t> threshold_ = 0;
  bool openReported_ = false;   // loop only
  bool closeReported_ = false;  // loop only
};

}  // namespace corvia::rtc
