#include "rtc/event_loop.hpp"

namespace corvia::rtc {

EventLoop::EventLoop()
    : state_(std::make_shared<State>()),
      thread_([state = state_](std::stop_token stop) { run(state, stop); }) {}

EventLoop::~EventLoop() {
  stop();
  if (thread_.joinable() && onLoopThread()) thread_.detach();  // ends after the running task
}

void EventLoop::post(Task task) { postAfter(std::chrono::milliseconds(0), std::move(task)); }

void EventLoop::postAfter(std::chrono::milliseconds delay, Task task) {
  {
    const std::lock_guard lock(state_->mutex);
    if (state_->stopped) return;
    state_->queue.emplace(std::pair{Clock::now() + delay, state_->sequence++}, std::move(task));
  }
  state_->wake.notify_one();
}

void EventLoop::stop() {
  decltype(State::queue) dropped;  // destroyed outside the lock: a task's destructor may post
  {
    const std::lock_guard lock(state_->mutex);
    state_->stopped = true;
    dropped.swap(state_->queue);
  }
  state_->wake.notify_one();
  if (!onLoopThread() && thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void EventLoop::run(const std::shared_ptr<State>& state, std::stop_token stop) {
  std::unique_lock lock(state->mutex);
  auto& queue = state->queue;
  while (!state->stopped && !stop.stop_requested()) {
    if (queue.empty()) {
      state->wake.wait(lock, stop, [&] { return state->stopped || !queue.empty(); });
      continue;
    }
    const auto due = queue.begin()->first.first;
    if (Clock::now() < due) {
      state->wake.wait_until(lock, stop, due,
                             [&] { return state->stopped || (!queue.empty() && queue.begin()->first.first < due); });
      continue;
    }
    Task task = std::move(queue.begin()->second);
    queue.erase(queue.begin());
    lock.unlock();
    try {
      task();
    } catch (...) {
      // A task's failure is its own; the loop serves the rest.
    }
    task = nullptr;  // what it held is released outside the lock: a destructor may post
    lock.lock();
  }
}

}  // namespace corvia::rtc
