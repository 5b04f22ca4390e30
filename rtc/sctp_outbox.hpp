// The sending half of an association: a queue per channel (a lane), drained into usrsctp
// round-robin, a whole message at a time (with explicit EOR usrsctp holds every other stream
// while a message is unfinished), as fast as usrsctp takes them; and the outgoing stream reset
// of a closing channel once its lane is empty. Any thread may send; the lock is held across
// usrsctp calls (which never call back into it) and never across a user callback.
#pragma once

#include <usrsctp.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "rtc/data_channel_impl.hpp"

namespace corvia::rtc {

class SctpOutbox {
 public:
  struct Envelope {
    std::uint32_t ppid = dcep::kPpidString;
    bool control = false;  // DCEP: always ordered and reliable (RFC 8832 §6)
    bool metered = false;  // counts in the channel's bufferedAmount
  };
  // Channels whose bufferedAmount just fell to their threshold.
  using LowChannels = std::vector<std::shared_ptr<DataChannelImpl>>;

  // `onBacklog` runs (under the lock; it must only schedule a flush) when messages start to
  // wait: usrsctp may have turned writable before backlogged() said so.
  explicit SctpOutbox(std::function<void()> onBacklog) : onBacklog_(std::move(onBacklog)) {}

  void start(struct socket* socket);  // the association is up: sending may begin
  void stop();                        // no more sending; every lane is dropped

  void addLane(const std::shared_ptr<DataChannelImpl>& channel);
  [[nodiscard]] bool hasLane(std::uint16_t stream) const;
  // Hands the message to usrsctp at once when nothing waits, else queues it; false when the
  // lane is gone or closing, usrsctp refuses the message, or a data message would grow what
  // waits past the association's cap (a peer that stops reading must not grow us).
  bool send(std::uint16_t stream, Envelope envelope, std::span<const std::uint8_t> bytes);
  // Resets the outgoing stream once the lane is empty; `dropQueued` empties it first (a
  // message usrsctp has begun stays: it must be finished). False when there is no association
  // to reset the stream on; the lane is then gone. The lane stays until removeLane, when the
  // reset is done, or goes at once if usrsctp refuses the request.
  bool closeLane(std::uint16_t stream, bool dropQueued);
  void removeLane(std::uint16_t stream);
  // Pushes queued messages until usrsctp takes no more.
  [[nodiscard]] LowChannels flush();
  // Whether messages wait for usrsctp; safe from usrsctp's upcall.
  [[nodiscard]] bool backlogged() const { return backlogged_.load(); }

 private:
  struct Outgoing {
    Envelope envelope;
    std::string bytes;
  };
  struct Lane {
    std::shared_ptr<DataChannelImpl> channel;
    std::deque<Outgoing> queue;
    std::size_t offset = 0;  // bytes of queue.front() usrsctp has taken
    bool closing = false;
  };

  // What usrsctp takes of the rest of one message, or its errno.
  std::expected<std::size_t, int> push(const Lane& lane, Envelope envelope, std::span<const std::uint8_t> bytes);
  void resetStream(std::uint16_t stream);
  void dropQueued(Lane& lane);
  void unlist(std::uint16_t stream);
  void noteBacklog();
  // Erases a lane and uncounts what waited in it.
  void eraseLane(std::map<std::uint16_t, Lane>::iterator lane);

  const std::function<void()> onBacklog_;
  std::atomic<bool> backlogged_ = false;  // !ring_.empty(), readable without the lock
  mutable std::mutex mutex_;              // guards everything below
  struct socket* socket_ = nullptr;
  std::map<std::uint16_t, Lane> lanes_;
  std::deque<std::uint16_t> ring_;  // lanes with queued messages, served in turn
  std::size_t queued_ = 0;          // bytes waiting in every lane, not yet taken by usrsctp
};

}  // namespace corvia::rtc
