// Interruptible waits for the agent's periodic tasks: a stop request ends the wait at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace corvia::agent {

// Waits for `span` or until a stop is requested; true when the task should keep going.
inline bool waitUnlessStopped(std::stop_token stop, std::chrono::nanoseconds span) {
  std::mutex mutex;
  std::condition_variable_any wakeup;
  std::unique_lock lock(mutex);
  wakeup.wait_for(lock, stop, span, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace corvia::agent
