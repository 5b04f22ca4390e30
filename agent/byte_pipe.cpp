#include "agent/byte_pipe.hpp"

#include <algorithm>
#include <cstring>

namespace corvia::agent {

BytePipe::BytePipe(std::size_t capacity, std::chrono::milliseconds writeLimit)
    : capacity_(capacity), writeLimit_(writeLimit) {}

Status BytePipe::write(std::string_view bytes) {
  std::unique_lock lock(mutex_);
  while (!bytes.empty()) {
    const bool roomOrGone = changed_.wait_for(lock, writeLimit_, [&] {
      return readerClosed_ || writerClosed_ || buffer_.size() - start_ < capacity_;
    });
    if (readerClosed_) return fail("io: read/write on closed pipe");
    if (writerClosed_) return fail("io: write after the end of the body");
    if (!roomOrGone) return fail("the upload's reader took nothing for " + std::to_string(writeLimit_.count()) + " ms");
    if (start_ > 0) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
    const std::size_t taken = std::min(bytes.size(), capacity_ - buffer_.size());
    buffer_.append(bytes.substr(0, taken));
    bytes.remove_prefix(taken);
    changed_.notify_all();
  }
  return {};
}

void BytePipe::closeWriter() {
  const std::lock_guard lock(mutex_);
  writerClosed_ = true;
  changed_.notify_all();
}

Result<std::size_t> BytePipe::read(std::span<char> into, const std::stop_token& stop) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, stop, [&] { return writerClosed_ || buffer_.size() > start_; });
  // A cancel closes the writer too; it must read as a cancel, never as the end of the body.
  if (stop.stop_requested()) return fail("context canceled");
  const std::size_t count = std::min(into.size(), buffer_.size() - start_);
  std::memcpy(into.data(), buffer_.data() + start_, count);
  start_ += count;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  changed_.notify_all();
  return count;
}

void BytePipe::closeReader() {
  const std::lock_guard lock(mutex_);
  readerClosed_ = true;
  changed_.notify_all();
}

}  // namespace corvia::agent
