/*
 * Passes packets and wakeups between usrsctp, the lower layer and the loop while letting the
 * transport detach safely. Sends and upcalls hold mutex_ shared, and input holds inputMutex_
 * shared, so they can overlap each other but not cut(). Packets from below are queued until
 * start() feeds them in.
 */
#include "rtc/sctp_conduit.hpp"

#include <utility>

namespace corvia::rtc {

void SctpConduit::output(std::span<const std::uint8_t> packet) noexcept {
  try {
    const std::shared_lock lock(mutex_);
    if (lower_ != nullptr) lower_->send(packet);
  } catch (...) {
    // A packet that cannot go is a loss; SCTP retransmits it.
  }
}

void SctpConduit::upcall(int events) noexcept {
  try {
    const std::shared_lock lock(mutex_);
    const bool readable = (events & (SCTP_EVENT_READ | SCTP_EVENT_ERROR)) != 0;
    const bool writable = (events & SCTP_EVENT_WRITE) != 0 && outbox_ != nullptr && outbox_->backlogged();
    if (readable || writable) schedule();
  } catch (...) {
    // Not schedulable now; the next upcall tries again.
  }
}

void SctpConduit::wake() noexcept {
  try {
    const std::shared_lock lock(mutex_);
    schedule();
  } catch (...) {
    // As above.
  }
}

void SctpConduit::schedule() noexcept {
  // The exchange lets one of several simultaneous wakes post; the others see true and leave.
  if (loop_ == nullptr || pumpPending_.exchange(true)) return;
  try {
    loop_->post(pump_);
  } catch (...) {
    // Without this reset the flag would stay true and no later wake could post a pump.
    pumpPending_.store(false);
  }
}

void SctpConduit::input(std::span<const std::uint8_t> packet) {
  if (!started_.load()) {
    const std::lock_guard lock(earlyMutex_);
    // Checked again because start() may have run before the lock was taken; the packet then goes
    // on to usrsctp instead of a queue nobody empties.
    if (!started_.load()) {
      if (early_.size() < kMaxEarly) early_.emplace_back(packet.begin(), packet.end());
      return;
    }
  }
  const std::shared_lock lock(inputMutex_);
  if (live_) usrsctp_conninput(address_, packet.data(), packet.size(), 0);
}

void SctpConduit::start() {
  std::vector<std::vector<std::uint8_t>> early;
  {
    const std::lock_guard lock(earlyMutex_);
    // Flag and swap share the lock, so no packet can slip into early_ after it was emptied.
    started_.store(true);
    early.swap(early_);
  }
  const std::shared_lock lock(inputMutex_);
  for (const auto& packet : early) {
    if (live_) usrsctp_conninput(address_, packet.data(), packet.size(), 0);
  }
}

void SctpConduit::cut() {
  live_ = false;
  // Taking it exclusively waits for running sends and upcalls, so none uses the old pointers after
  // this returns.
  const std::unique_lock lock(mutex_);
  lower_ = nullptr;
  loop_ = nullptr;
  outbox_ = nullptr;
}

}  // namespace corvia::rtc
