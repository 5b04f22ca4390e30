// Bounded task runners: a few worker threads, started on demand up to a limit and retired when
// idle, and a bounded queue. What the network asks for runs here, never on a thread of its own,
// so no flood of messages can raise the agent's thread count past the runners' limits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace corvia::agent {

struct TaskLimits {
  std::size_t maxThreads = 4;
  // Tasks waiting for a worker; 0: a task runs at once or is refused.
  std::size_t maxQueued = 64;
  std::chrono::milliseconds idleExit{std::chrono::seconds(30)};
};

class TaskRunner {
 public:
  TaskRunner(std::string name, TaskLimits limits);
  // Refuses new tasks, drops queued ones and waits for the running ones.
  ~TaskRunner();
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // Runs `task` on a worker, or queues it; false when the queue is full or no worker could be
  // started, and the caller then fails only its own request. A task's exception is logged and
  // ends only that task.
  [[nodiscard]] bool post(std::function<void()> task);

  [[nodiscard]] std::size_t threads() const;
  [[nodiscard]] std::size_t queued() const;

 private:
  struct State;
  static void work(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

// The agent's background work (negotiations, closes, classification, data-plane switches).
TaskRunner& backgroundTasks();
// Proxied requests: each holds its worker for the whole upstream exchange, so none waits in a
// queue behind a long download; beyond the limit a request is refused.
TaskRunner& requestTasks();

}  // namespace corvia::agent
