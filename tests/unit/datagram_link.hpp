// Two DatagramTransports joined back to back, as ICE would join two peers: each datagram sent
// on one end arrives at the other on the link's own delivery thread (as libnice delivers on
// its thread), in order. A test may hold, drop or rewrite datagrams in flight.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "rtc/transport.hpp"

namespace corvia::fixtures {

class DatagramLink {
 public:
  using Bytes = std::vector<std::uint8_t>;
  // Sees each datagram from end `from` (0 or 1); returns what to deliver, or nullopt to drop it.
  using Filter = std::function<std::optional<Bytes>(int from, Bytes datagram)>;

  class End final : public rtc::DatagramTransport {
   public:
    End(DatagramLink& link, int index) : link_(link), index_(index) {}
    bool send(std::span<const std::uint8_t> datagram) override {
      return link_.carry(index_, Bytes(datagram.begin(), datagram.end()));
    }
    void setReceiver(Receiver receiver) override {
      const std::lock_guard lock(link_.mutex_);
      receiver_ = std::move(receiver);
    }
    void setStateWatcher(StateWatcher watcher) override {
      const std::lock_guard lock(link_.mutex_);
      watcher_ = std::move(watcher);
    }

   private:
    friend class DatagramLink;
    DatagramLink& link_;
    int index_;
    Receiver receiver_;
    StateWatcher watcher_;
  };

  DatagramLink()
      : ends_{std::make_shared<End>(*this, 0), std::make_shared<End>(*this, 1)},
        thread_([this](std::stop_token stop) { deliver(stop); }) {}
  ~DatagramLink() {
    thread_.request_stop();
    wake_.notify_all();
  }

  std::shared_ptr<End> end(int index) { return ends_[index]; }

  void setFilter(Filter filter) {
    const std::lock_guard lock(mutex_);
    filter_ = std::move(filter);
  }

  // Tells both ends' watchers (on the caller's thread), as ICE reports its state.
  void setState(rtc::TransportState state) {
    for (auto& end : ends_) {
      rtc::DatagramTransport::StateWatcher watcher;
      {
        const std::lock_guard lock(mutex_);
        watcher = end->watcher_;
        up_ = state == rtc::TransportState::Connected;
      }
      if (watcher) watcher(state);
    }
  }

 private:
  bool carry(int from, Bytes datagram) {
    {
      const std::lock_guard lock(mutex_);
      if (!up_) return false;
      queue_.push_back({from, std::move(datagram)});
    }
    wake_.notify_one();
    return true;
  }

  void deliver(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
      if (queue_.empty()) {
        wake_.wait(lock, stop, [&] { return !queue_.empty(); });
        continue;
      }
      auto [from, datagram] = std::move(queue_.front());
      queue_.pop_front();
      const Filter filter = filter_;
      const auto receiver = ends_[1 - from]->receiver_;
      lock.unlock();
      std::optional<Bytes> delivered = filter ? filter(from, std::move(datagram)) : std::optional(std::move(datagram));
      if (delivered && receiver) receiver(*delivered);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<std::pair<int, Bytes>> queue_;
  Filter filter_;
  bool up_ = false;
  std::shared_ptr<End> ends_[2];
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

}  // namespace corvia::fixtures
