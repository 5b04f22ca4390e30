#include "rtc/usrsctp_library.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace corvia::rtc {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kTickInterval = std::chrono::milliseconds(10);

int connOutput(void* address, void* buffer, std::size_t length, std::uint8_t tos, std::uint8_t setDf) noexcept;

class Library {
 public:
  // Never destroyed: usrsctp may call out until the process ends.
  static Library& get() {
    static auto* library = new Library();
    return *library;
  }

  void* attach(std::shared_ptr<ConnEndpoint> endpoint) {
    void* address = nullptr;
    {
      const std::lock_guard lock(mutex_);
      address = reinterpret_cast<void*>(nextToken_++);
      endpoints_.emplace(address, std::move(endpoint));
    }
    wake_.notify_one();
    usrsctp_register_address(address);
    return address;
  }

  void detach(void* address) {
    usrsctp_deregister_address(address);
    std::shared_ptr<ConnEndpoint> released;  // its destructor runs outside the lock
    const std::lock_guard lock(mutex_);
    if (auto found = endpoints_.find(address); found != endpoints_.end()) {
      released = std::move(found->second);
      endpoints_.erase(found);
    }
  }

  std::shared_ptr<ConnEndpoint> find(void* address) {
    const std::lock_guard lock(mutex_);
    const auto found = endpoints_.find(address);
    return found == endpoints_.end() ? nullptr : found->second;
  }

  void close(struct socket* socket) {
    const std::lock_guard timers(timersMutex_);
    usrsctp_close(socket);
  }

 private:
  Library() {
    // Our own timer thread instead of usrsctp's: it sleeps while no endpoint exists, and
    // usrsctp opens no raw sockets of its own.
    usrsctp_init_nothreads(0, &connOutput, nullptr);
    // Browsers' stacks run without ECN over DTLS. CRC offload stays off: Chromium checks it.
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    usrsctp_sysctl_set_sctp_pr_enable(1);
    // Many small messages must not hit the default cap on queued chunks.
    usrsctp_sysctl_set_sctp_max_chunks_on_queue(10 * 1024);
    usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
    usrsctp_sysctl_set_sctp_initial_cwnd(10);
    // A lost path is noticed in seconds rather than minutes; ICE reports it sooner anyway.
    usrsctp_sysctl_set_sctp_rto_min_default(400);
    usrsctp_sysctl_set_sctp_rto_initial_default(1000);
    usrsctp_sysctl_set_sctp_rto_max_default(10000);
    usrsctp_sysctl_set_sctp_init_rto_max_default(10000);
    std::thread([this] { tick(); }).detach();
  }

  void tick() {
    std::unique_lock lock(mutex_);
    auto last = Clock::now();
    for (;;) {
      wake_.wait(lock, [this] { return !endpoints_.empty(); });
      lock.unlock();
      std::this_thread::sleep_for(kTickInterval);
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last);
      last += elapsed;
      {
        const std::lock_guard timers(timersMutex_);
        usrsctp_handle_timers(static_cast<std::uint32_t>(elapsed.count()));
      }
      lock.lock();
    }
  }

  std::mutex timersMutex_;  // held while usrsctp's timers run
  std::mutex mutex_;        // guards endpoints_ and nextToken_
  std::condition_variable wake_;
  std::unordered_map<void*, std::shared_ptr<ConnEndpoint>> endpoints_;
  std::uintptr_t nextToken_ = 1;
};

int connOutput(void* address, void* buffer, std::size_t length, std::uint8_t /*tos*/, std::uint8_t /*setDf*/) noexcept {
  if (auto endpoint = Library::get().find(address)) {
    endpoint->output({static_cast<const std::uint8_t*>(buffer), length});
  }
  return 0;  // a packet the lower layer cannot take is a loss, which SCTP repairs
}

}  // namespace

namespace usrsctp {

void* attach(std::shared_ptr<ConnEndpoint> endpoint) { return Library::get().attach(std::move(endpoint)); }

void detach(void* address) { Library::get().detach(address); }

void close(struct socket* socket) noexcept { Library::get().close(socket); }

void upcall(struct socket* socket, void* arg, int /*flags*/) noexcept {
  // usrsctp calls up on every change, writable ones included; the endpoint picks what matters.
  if (auto endpoint = Library::get().find(arg)) endpoint->upcall(usrsctp_get_events(socket));
}

}  // namespace usrsctp
}  // namespace corvia::rtc
