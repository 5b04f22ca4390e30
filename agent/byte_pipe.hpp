// A bounded in-memory byte pipe between the channel that delivers an upload's frames and the
// upstream request that reads them. Writing never waits: it runs on the connection's event loop,
// which must stay free for pings, cancels and every other channel. A pipe the upstream does not
// drain fills up, and the write that finds it full fails, which ends the upload; its bytes are
// held in the session's memory budget.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "agent/memory_budget.hpp"
#include "common/error.hpp"

namespace corvia::agent {

class BytePipe {
 public:
  BytePipe(std::size_t capacity, Reservation memory);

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

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  Reservation memory_;  // what the frames held cost
  std::deque<std::string> frames_;  // written and not yet read; of the first, from `start_`
  std::size_t start_ = 0;
  bool writerClosed_ = false;
  bool readerClosed_ = false;
  bool broken_ = false;
};

}  // namespace corvia::agent
