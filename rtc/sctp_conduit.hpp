// Where an SCTP transport meets usrsctp's threads and the layer below: packets usrsctp sends go
// down to the lower transport, packets from below go into usrsctp, and its upcall becomes one
// pending pump on the EventLoop (coalesced, so the loop's queue stays bounded). Shared with
// usrsctp's table and the lower layer's receiver, so it outlives the transport; cut() makes it
// inert before the transport's lower layer and loop may go.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <vector>

#include "rtc/event_loop.hpp"
#include "rtc/sctp_outbox.hpp"
#include "rtc/transport.hpp"
#include "rtc/usrsctp_library.hpp"

namespace corvia::rtc {

class SctpConduit final : public ConnEndpoint {
 public:
  // `outbox` tells whether messages wait for usrsctp to take them: only then does the socket
  // turning writable call for a pump.
  SctpConduit(DatagramTransport& lower, EventLoop& loop, const SctpOutbox& outbox, EventLoop::Task pump)
      : lower_(&lower), loop_(&loop), outbox_(&outbox), pump_(std::move(pump)) {}

  void setAddress(void* address) { address_ = address; }  // before any input

  void output(std::span<const std::uint8_t> packet) noexcept override;
  void upcall(int events) noexcept override;
  // Schedules a pump unless one is pending.
  void wake() noexcept;
  // A pump has begun: a wake from now on schedules another.
  void pumpStarted() { pumpPending_.store(false); }

  // From the lower layer. Packets that come before start() are kept (a few) and fed then, so a
  // peer's INIT that beats our connect is not answered with an ABORT.
  void input(std::span<const std::uint8_t> packet);
  void start();
  // Keeps packets from below out of usrsctp while held.
  [[nodiscard]] std::unique_lock<std::shared_mutex> holdInput() { return std::unique_lock(inputMutex_); }
  // With input held: nothing from below or from usrsctp goes anywhere from now on.
  void cut();

 private:
  static constexpr std::size_t kMaxEarly = 16;

  void schedule() noexcept;  // under mutex_, shared

  std::shared_mutex mutex_;  // guards lower_, loop_ and outbox_ against cut()
  DatagramTransport* lower_;
  EventLoop* loop_;
  const SctpOutbox* outbox_;
  const EventLoop::Task pump_;
  std::atomic<bool> pumpPending_ = false;
  void* address_ = nullptr;
  std::shared_mutex inputMutex_;  // shared while packets go into usrsctp
  bool live_ = true;             // guarded by inputMutex_
  std::atomic<bool> started_ = false;
  std::mutex earlyMutex_;  // guards early_
  std::vector<std::vector<std::uint8_t>> early_;
};

}  // namespace corvia::rtc
