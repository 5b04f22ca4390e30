/*
 * Connects one channel to its host: calls such as send and close go down to the host, and the
 * host's events come back up through the callbacks. An atomic state gates both directions: sending
 * needs Open, while messages, errors and low-buffer notices pass until Closed, so they still
 * arrive during Closing. The host is held weakly, so once it is gone sends fail and closing does
 * nothing.
 */
#include "rtc/data_channel_impl.hpp"

#include <utility>

namespace corvia::rtc {

DataChannelImpl::DataChannelImpl(ChannelParams params, ReadyState initial, std::weak_ptr<ChannelHost> host,
                                 std::size_t remoteMaxMessageSize)
    : params_(std::move(params)),
      host_(std::move(host)),
      remoteMaxMessageSize_(remoteMaxMessageSize),
      state_(initial) {}

bool DataChannelImpl::send(std::string_view text) {
  return sendBytes({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, false);
}

bool DataChannelImpl::send(std::span<const std::uint8_t> binary) { return sendBytes(binary, true); }

bool DataChannelImpl::sendBytes(std::span<const std::uint8_t> bytes, bool binary) {
  if (state_.load() != ReadyState::Open) return false;
  // A limit of 0 means no limit; with 1000, a message of 1000 bytes passes and one of 1001 is
  // refused.
  if (remoteMaxMessageSize_ != 0 && bytes.size() > remoteMaxMessageSize_) return false;
  const auto host = host_.lock();
  return host && host->sendMessage(*this, bytes, binary);
}

void DataChannelImpl::close() {
  if (const auto host = host_.lock()) host->closeChannel(*this);
}

bool DataChannelImpl::startClosing() {
  for (ReadyState current = state_.load(); current == ReadyState::Connecting || current == ReadyState::Open;) {
    // A failed exchange reloads current, so the loop condition sees a concurrent change; of
    // several callers only one gets true.
    if (state_.compare_exchange_weak(current, ReadyState::Closing)) return true;
  }
  return false;
}

void DataChannelImpl::open() {
  ReadyState expected = ReadyState::Connecting;
  // The result is ignored because a channel created Open fails the exchange yet must still be
  // announced; the state is read again below.
  state_.compare_exchange_strong(expected, ReadyState::Open);
  if (state_.load() == ReadyState::Open && !std::exchange(openReported_, true) && onOpen) onOpen();
}

std::uint64_t DataChannelImpl::holdReceiving(std::chrono::milliseconds limit) {
  const auto host = host_.lock();
  return host ? host->holdReceiving(limit) : 0;
}

void DataChannelImpl::releaseReceiving(std::uint64_t hold) {
  if (const auto host = host_.lock()) host->releaseReceiving(hold);
}

void DataChannelImpl::deliver(Message message) {
  if (state_.load() != ReadyState::Closed && onMessage) onMessage(std::move(message));
}

void DataChannelImpl::fail(const std::string& error) {
  if (state_.load() != ReadyState::Closed && onError) onError(error);
}

void DataChannelImpl::closed() {
  // Stored before the callback, so onClose already sees Closed.
  state_.store(ReadyState::Closed);
  if (std::exchange(closeReported_, true)) return;
  if (onClose) onClose();
}

void DataChannelImpl::bufferedAmountLow() {
  if (state_.load() != ReadyState::Closed && onBufferedAmountLow) onBufferedAmountLow();
}

bool DataChannelImpl::takeBuffered(std::size_t bytes) {
  const std::size_t before = buffered_.fetch_sub(bytes);
  const std::size_t threshold = threshold_.load();
  // With a threshold of 100, taking 60 from 150 leaves 90 and returns true; taking 10 more returns
  // false.
  return before > threshold && before - bytes <= threshold;
}

}  // namespace corvia::rtc
