/*
 * Moves body frames from a writer that must not wait to a reader that may block. write charges
 * each frame to the reservation, queues it and wakes the reader; read copies bytes out in order,
 * gives their cost back and lifts the sender's hold once enough has drained. One mutex guards the
 * changing state. closeWriter leaves queued frames readable, while closeReader and a refused write
 * drop them.
 */
#include "agent/byte_pipe.hpp"

#include <algorithm>
#include <cstring>

namespace corvia::agent {
namespace {

// What holding one frame costs beyond its bytes, so that a flood of tiny frames is bounded too.
constexpr std::size_t kFrameCost = 64;

}  // namespace

BytePipe::BytePipe(Flow flow, Reservation memory, const std::shared_ptr<rtc::DataChannel>& sender)
    : flow_(flow), sender_(sender), memory_(std::move(memory)) {}

Status BytePipe::write(std::string_view bytes) {
  const std::lock_guard lock(mutex_);
  if (readerClosed_) return fail("io: read/write on closed pipe");
  if (writerClosed_) return fail("io: write after the end of the body");
  if (bytes.empty()) return {};
  std::string refusal;
  const std::size_t cost = bytes.size() + kFrameCost;
  // With the default capacity of 16777216, a 1000-byte frame costs 1064 and is refused once more
  // than 16776152 are held.
  if (memory_.bytes() + cost > flow_.capacity) {
    refusal = "the upstream is not reading the body (" + std::to_string(memory_.bytes()) + " bytes waiting)";
  } else if (!memory_.grow(cost)) {
    // The order matters: the frame is queued only after its cost is reserved, and holdSender then
    // judges a total that includes it.
    refusal = "the session's memory budget is spent";
  } else if (frames_.emplace_back(bytes); !holdSender()) {
    refusal = "the upstream took nothing for " + std::to_string(flow_.holdLimit.count()) + " ms";
  }
  if (!refusal.empty()) {
    broken_ = true;
    readerClosed_ = true;
    dropHeld();
    changed_.notify_all();
    return fail(refusal);
  }
  changed_.notify_all();
  return {};
}

bool BytePipe::holdSender() {
  if (memory_.bytes() <= flow_.holdAbove) return true;
  const auto now = std::chrono::steady_clock::now();
  if (hold_ != 0 && now - heldSince_ < flow_.holdLimit) return true;  // frames read before the hold
  // The hold has run its full time here. If taken_ was 5000 when it began and still is, the
  // upstream is stuck; at 5001 a new hold begins instead.
  if (hold_ != 0 && taken_ == takenAtHold_) return false;
  const auto sender = sender_.lock();
  if (!sender) return true;  // the capacity still bounds it
  releaseSender();
  hold_ = sender->holdReceiving(flow_.holdLimit);
  heldSince_ = now;
  takenAtHold_ = taken_;
  return true;
}

void BytePipe::releaseSender() {
  if (hold_ == 0) return;
  if (const auto sender = sender_.lock()) sender->releaseReceiving(hold_);
  hold_ = 0;
}

void BytePipe::closeWriter() {
  const std::lock_guard lock(mutex_);
  writerClosed_ = true;
  changed_.notify_all();
}

Result<std::size_t> BytePipe::read(std::span<char> into, const std::stop_token& stop) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, stop, [&] { return writerClosed_ || broken_ || !frames_.empty(); });
  // A cancel closes the writer too; it must read as a cancel, never as the end of the body.
  if (stop.stop_requested()) return fail("context canceled");
  if (broken_) return fail("io: the upload was ended");
  std::size_t count = 0;
  while (count < into.size() && !frames_.empty()) {
    const std::string& first = frames_.front();
    const std::size_t taken = std::min(into.size() - count, first.size() - start_);
    std::memcpy(into.data() + count, first.data() + start_, taken);
    count += taken;
    start_ += taken;
    if (start_ == first.size()) {
      frames_.pop_front();
      start_ = 0;
      // The frame's overhead goes back only with its last byte: a 1000-byte frame read in two
      // halves returns 500, then 564.
      memory_.shrink(kFrameCost);
    }
  }
  memory_.shrink(count);
  taken_ += count;
  if (memory_.bytes() < flow_.releaseBelow) releaseSender();
  return count;
}

void BytePipe::closeReader() {
  const std::lock_guard lock(mutex_);
  readerClosed_ = true;
  dropHeld();
  changed_.notify_all();
}

bool BytePipe::broken() const {
  const std::lock_guard lock(mutex_);
  return broken_;
}

void BytePipe::dropHeld() {
  releaseSender();
  frames_.clear();
  start_ = 0;
  memory_.release();
}

}  // namespace corvia::agent
