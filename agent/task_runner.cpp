#include "agent/task_runner.hpp"

#include <exception>
#include <system_error>
#include <thread>

#include "common/log.hpp"

namespace corvia::agent {

// Shared with the workers, which are detached: a worker that outlives a task's caller still has
// its queue.
struct TaskRunner::State {
  std::string name;
  TaskLimits limits;
  std::mutex mutex;  // guards what follows
  std::condition_variable wake;
  std::condition_variable allGone;
  std::deque<std::function<void()>> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool stopping = false;
};

TaskRunner::TaskRunner(std::string name, TaskLimits limits) : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  state_->limits = limits;
}

TaskRunner::~TaskRunner() {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  state_->queue.clear();
  state_->wake.notify_all();
  state_->allGone.wait(lock, [this] { return state_->threads == 0; });
}

bool TaskRunner::post(std::function<void()> task) {
  const auto& state = state_;
  std::unique_lock lock(state->mutex);
  if (state->stopping) return false;
  if (state->idle > state->queue.size()) {
    state->queue.push_back(std::move(task));
    state->wake.notify_one();
    return true;
  }
  if (state->threads < state->limits.maxThreads) {
    try {
      std::thread([state] { work(state); }).detach();
      ++state->threads;
      state->queue.push_back(std::move(task));
      state->wake.notify_one();
      return true;
    } catch (const std::system_error& error) {
      // The process may be at its thread limit: the running workers take the task, if any run.
      agentLog("Main", state->name + ": cannot start a worker: " + error.what());
      if (state->threads == 0) return false;
    }
  }
  if (state->queue.size() >= state->limits.maxQueued) return false;
  state->queue.push_back(std::move(task));
  state->wake.notify_one();
  return true;
}

void TaskRunner::work(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    ++state->idle;
    const bool woken = state->wake.wait_for(lock, state->limits.idleExit,
                                            [&] { return state->stopping || !state->queue.empty(); });
    --state->idle;
    if (!woken || state->queue.empty()) break;
    auto task = std::move(state->queue.front());
    state->queue.pop_front();
    lock.unlock();
    try {
      task();
    } catch (const std::exception& error) {
      agentLog("Main", state->name + ": task failed: " + error.what());
    } catch (...) {
      agentLog("Main", state->name + ": task failed: unknown fault");
    }
    task = nullptr;  // what it holds goes before the next wait
    lock.lock();
  }
  if (--state->threads == 0) state->allGone.notify_all();
}

std::size_t TaskRunner::threads() const {
  const std::lock_guard lock(state_->mutex);
  return state_->threads;
}

std::size_t TaskRunner::queued() const {
  const std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

// Never destroyed: at exit a worker may still wait on the network, and nothing needs to join it.
TaskRunner& backgroundTasks() {
  static auto* runner = new TaskRunner("background tasks", {.maxThreads = 16, .maxQueued = 256});
  return *runner;
}

TaskRunner& requestTasks() {
  static auto* runner = new TaskRunner("request tasks", {.maxThreads = 96, .maxQueued = 0});
  return *runner;
}

}  // namespace corvia::agent
