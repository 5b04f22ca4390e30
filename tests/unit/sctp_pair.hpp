// Two SctpTransports joined by a DatagramLink, each on its own EventLoop, with every callback
// recorded for the test thread to wait on.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "rtc/sctp_transport.hpp"
#include "tests/unit/datagram_link.hpp"
#include "tests/unit/process_watch.hpp"

namespace corvia::fixtures {

using namespace std::chrono_literals;

// What one channel's callbacks reported. With `hold` set, onMessage blocks after recording,
// as a slow reader would.
struct ChannelLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<rtc::Message> messages;
  int opens = 0;
  int closes = 0;
  int lows = 0;
  std::vector<std::string> errors;
  bool hold = false;

  template <class Read>
  auto read(Read reader) {
    const std::lock_guard lock(mutex);
    return reader(*this);
  }
  std::size_t count() {
    return read([](ChannelLog& log) { return log.messages.size(); });
  }
  void setHold(bool held) {
    {
      const std::lock_guard lock(mutex);
      hold = held;
    }
    changed.notify_all();
  }
};

inline std::shared_ptr<ChannelLog> watch(rtc::DataChannel& channel) {
  auto log = std::make_shared<ChannelLog>();
  auto note = [log](auto change) {
    {
      const std::lock_guard lock(log->mutex);
      change(*log);
    }
    log->changed.notify_all();
  };
  channel.onOpen = [note] { note([](ChannelLog& entry) { ++entry.opens; }); };
  channel.onClose = [note] { note([](ChannelLog& entry) { ++entry.closes; }); };
  channel.onBufferedAmountLow = [note] { note([](ChannelLog& entry) { ++entry.lows; }); };
  channel.onError = [note](const std::string& error) {
    note([&](ChannelLog& entry) { entry.errors.push_back(error); });
  };
  channel.onMessage = [log](rtc::Message message) {
    std::unique_lock lock(log->mutex);
    log->messages.push_back(std::move(message));
    log->changed.notify_all();
    log->changed.wait_for(lock, std::chrono::seconds(60), [&] { return !log->hold; });
  };
  return log;
}

struct WatchedChannel {
  std::shared_ptr<rtc::DataChannel> channel;
  std::shared_ptr<ChannelLog> log;
};

class SctpPair {
 public:
  struct Side {
    rtc::EventLoop* loop = nullptr;
    std::shared_ptr<rtc::SctpTransport> transport;
    std::mutex mutex;
    std::map<std::string, WatchedChannel> fromPeer;  // by label
    std::vector<rtc::TransportState> states;
  };

  // Side 0 is the DTLS client (even stream ids) on port 5000, side 1 the server on 5001.
  SctpPair(rtc::EventLoop& loop0, rtc::EventLoop& loop1, rtc::SctpSettings settings0 = defaults(0),
           rtc::SctpSettings settings1 = defaults(1)) {
    rtc::EventLoop* loops[] = {&loop0, &loop1};
    const rtc::SctpSettings settings[] = {settings0, settings1};
    for (int index = 0; index < 2; ++index) {
      auto created = rtc::SctpTransport::create(link.end(index), settings[index], *loops[index]);
      EXPECT_TRUE(created.has_value()) << (created ? "" : created.error().message);
      if (!created) return;
      Side& side = sides[index];
      side.loop = loops[index];
      side.transport = *created;
      side.transport->onDataChannel = [&side](std::shared_ptr<rtc::DataChannel> channel) {
        auto log = watch(*channel);
        const std::string label = channel->label();
        const std::lock_guard lock(side.mutex);
        side.fromPeer[label] = {std::move(channel), std::move(log)};
      };
      side.transport->onStateChange = [&side](rtc::TransportState state) {
        const std::lock_guard lock(side.mutex);
        side.states.push_back(state);
      };
    }
  }
  // A loop may hold a transport a moment longer; the link must outlive it.
  ~SctpPair() {
    for (auto& side : sides) {
      if (!side.transport) continue;
      side.transport->close();
      std::weak_ptr<rtc::SctpTransport> gone = std::exchange(side.transport, nullptr);
      eventually([&] { return gone.expired(); });
    }
  }

  static rtc::SctpSettings defaults(int index) {
    rtc::SctpSettings settings;
    settings.localPort = index == 0 ? 5000 : 5001;
    settings.remotePort = index == 0 ? 5001 : 5000;
    settings.dtlsClient = index == 0;
    settings.remoteMaxMessageSize = 256 * 1024;
    return settings;
  }

  bool associate() {
    link.setState(rtc::TransportState::Connected);
    for (auto& side : sides) {
      if (side.transport) side.transport->start();
    }
    return eventually(
        [&] { return reached(0, rtc::TransportState::Connected) && reached(1, rtc::TransportState::Connected); });
  }

  bool reached(int index, rtc::TransportState state) {
    const std::lock_guard lock(sides[index].mutex);
    const auto& states = sides[index].states;
    return std::find(states.begin(), states.end(), state) != states.end();
  }

  // Made on the side's loop, so that its callbacks are set before the loop can run them.
  WatchedChannel open(int index, const std::string& label, const rtc::DataChannelInit& init = {}) {
    WatchedChannel made;
    onLoop(index, [&] {
      auto created = sides[index].transport->createDataChannel(label, init);
      EXPECT_TRUE(created.has_value()) << (created ? "" : created.error().message);
      if (!created) return;
      made = {*created, watch(**created)};
    });
    return made;
  }

  // Runs `work` on side `index`'s loop and waits for it.
  void onLoop(int index, const std::function<void()>& work) {
    std::promise<void> done;
    sides[index].loop->post([&] {
      work();
      done.set_value();
    });
    done.get_future().wait();
  }

  struct Ends {
    WatchedChannel local;
    WatchedChannel remote;
    [[nodiscard]] bool open() const {
      return local.channel && remote.channel && local.channel->readyState() == rtc::ReadyState::Open;
    }
  };
  // A channel made by side `index`, once both of its ends are open (or the wait gave up).
  Ends openBoth(int index, const std::string& label, const rtc::DataChannelInit& init = {}) {
    Ends ends{open(index, label, init), fromPeer(1 - index, label)};
    eventually([&] { return ends.open(); });
    return ends;
  }

  // The channel `label` as side `index` received it from its peer.
  WatchedChannel fromPeer(int index, const std::string& label) {
    Side& side = sides[index];
    WatchedChannel found;
    eventually([&] {
      const std::lock_guard lock(side.mutex);
      const auto it = side.fromPeer.find(label);
      if (it == side.fromPeer.end()) return false;
      found = it->second;
      return true;
    });
    return found;
  }

  DatagramLink link;  // before the sides: transports go first
  Side sides[2];
};

inline std::string pattern(std::size_t size, int seed) {
  std::string bytes(size, '\0');
  const auto offset = static_cast<std::size_t>(seed) * 7;
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + offset) % 251);
  return bytes;
}

inline bool send(rtc::DataChannel& channel, const std::string& bytes, bool binary) {
  if (!binary) return channel.send(std::string_view(bytes));
  return channel.send(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace corvia::fixtures
