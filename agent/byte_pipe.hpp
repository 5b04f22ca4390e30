// A bounded in-memory byte pipe between the channel that delivers an upload's frames and the
// upstream request that reads them. Writes block while the pipe is full, so a slow upstream
// holds up the delivering channel instead of filling memory.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace corvia::agent {

class BytePipe {
 public:
  explicit BytePipe(std::size_t capacity, std::chrono::milliseconds writeLimit);

  // Blocks until every byte is in the pipe; fails when the reader has gone, the writer was
  // closed, or no room came within the write limit.
  Status write(std::string_view bytes);
  // End of body: the reader gets 0 once the pipe is empty.
  void closeWriter();

  // Up to `into.size()` bytes, blocking until some are there; 0 at the end of the body; fails
  // once `stop` is requested.
  Result<std::size_t> read(std::span<char> into, const std::stop_token& stop);
  // Later writes fail.
  void closeReader();

 private:
  const std::size_t capacity_;
  const std::chrono::milliseconds writeLimit_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::string buffer_;  // bytes written and not yet read, from `start_`
  std::size_t start_ = 0;
  bool writerClosed_ = false;
  bool readerClosed_ = false;
};

}  // namespace corvia::agent
