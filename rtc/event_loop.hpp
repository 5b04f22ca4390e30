// A serial executor with timers: one thread that runs posted work in order. Each peer
// connection owns one; every user callback of the stack runs on it, so callbacks never run on
// libnice's or usrsctp's threads and never under a lock of the stack.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace corvia::rtc {

class EventLoop {
 public:
  using Task = std::function<void()>;

  EventLoop();
  ~EventLoop();  // stop()
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Runs `task` on the loop's thread after the tasks posted before it. Ignored once stopped.
  void post(Task task);
  // Runs `task` no earlier than `delay` from now. Timers hold weak_ptrs to what they touch so
  // that a pending timer never keeps a closed connection alive.
  void postAfter(std::chrono::milliseconds delay, Task task);
  [[nodiscard]] bool onLoopThread() const { return std::this_thread::get_id() == thread_.get_id(); }
  // Drops pending work, lets the running task finish and joins the thread. From the loop's own
  // thread it only marks the loop stopped; the destructor then joins.
  void stop();

 private:
  using Clock = std::chrono::steady_clock;
  // Shared with the thread, so that a task may drop the last owner of its own loop.
  struct State {
    std::mutex mutex;  // guards queue and stopped
    std::condition_variable_any wake;
    std::multimap<std::pair<Clock::time_point, std::uint64_t>, Task> queue;
    std::uint64_t sequence = 0;
    bool stopped = false;
  };
  static void run(const std::shared_ptr<State>& state, std::stop_token stop);

  std::shared_ptr<State> state_;
  std::jthread thread_;
};

}  // namespace corvia::rtc
