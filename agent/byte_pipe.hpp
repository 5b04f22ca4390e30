// A bounded in-memory byte pipe between the channel that delivers an upload's frames and the
// upstream request that reads them. Writing never waits: it runs on the connection's event loop,
// which must stay free for pings, cancels and every other channel. Back-pressure instead holds
// the sender's connection from reading while the pipe is above its high water, for at most the
// hold limit at a time; an upstream that takes nothing for a whole hold, or a pipe that still
// reaches its capacity, breaks the pipe and so ends the upload. Its bytes are held in the
// session's memory budget.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "agent/memory_budget.hpp"
#include "rtc/data_channel.hpp"
#include "common/error.hpp"

namespace corvia::agent {

class BytePipe {
 public:
  struct Flow {
    std::size_t capacity = 16 * 1024 * 1024;
    std::size_t holdAbove = 4 * 1024 * 1024;
    std::size_t releaseBelow = 1024 * 1024;
    std::chrono::milliseconds holdLimit{std::chrono::seconds(10)};
  };
  // `sender` is the channel whose connection delivers the frames; none: no back-pressure.
  BytePipe(Flow flow, Reservation memory, const std::shared_ptr<rtc::DataChannel>& sender);

  // Takes every byte or none: fails when the reader has gone, the writer was closed, the pipe
  // would hold more than its capacity or the budget cannot hold the bytes. A failed write
  // breaks the pipe.
  Status write(std::string_view bytes);
  // End of body: the reader gets 0 once the pipe is empty.
  void closeWriter();

  // Up to `into.size()` bytes, blocking until some are there; 0 at the end of the body; fails
  // once `stop` is requested or the pipe is broken.
  Result<std::size_t> read(std::span<char> into, const std::stop_token& stop);
  // Later writes fail; what the pipe holds is dropped.
  void closeReader();
  [[nodiscard]] bool broken() const;

 private:
  void dropHeld();  // under the lock
  // Under the lock, after a write: holds the sender while the pipe is above its high water;
  // false when the last whole hold passed without the upstream taking a byte.
  bool holdSender();
  void releaseSender();  // under the lock

  const Flow flow_;
  const std::weak_ptr<rtc::DataChannel> sender_;
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  Reservation memory_;  // what the frames held cost
  std::deque<std::string> frames_;  // written and not yet read; of the first, from `start_`
  std::size_t start_ = 0;
  bool writerClosed_ = false;
  bool readerClosed_ = false;
  bool broken_ = false;
  std::uint64_t hold_ = 0;  // the sender's hold in force, if any
  std::chrono::steady_clock::time_point heldSince_;
  std::uint64_t taken_ = 0;        // bytes the reader took, ever
  std::uint64_t takenAtHold_ = 0;  // ... when the hold began
};

}  // namespace corvia::agent
