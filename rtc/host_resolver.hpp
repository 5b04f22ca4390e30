// Name lookups for ICE on a few threads of the resolver's own. getaddrinfo has no time limit
// and cannot be cancelled: no caller waits on it past the answer limit, and a flood of names
// waits in a bounded queue (or is refused) instead of starting a thread each.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/error.hpp"

namespace corvia::rtc {

class HostResolver {
 public:
  // The first address `host` resolves to, as IP text.
  using LookUp = std::function<Result<std::string>(const std::string& host)>;
  using Answer = std::move_only_function<void(Result<std::string>)>;

  struct Limits {
    std::size_t workers = 4;  // lookups in progress at once
    std::size_t waiting = 32;  // lookups queued for a worker; more are refused
    std::chrono::milliseconds answerLimit{2000};
  };

  // The system's resolver (getaddrinfo), shared by every connection of the process and never
  // destroyed: a worker may sit in getaddrinfo for half a minute.
  static std::shared_ptr<HostResolver> system();
  static Result<std::string> lookUpSystem(const std::string& host);

  explicit HostResolver(Limits limits, LookUp lookUp = lookUpSystem);
  // Answers what is still open with an error and joins the threads (after any lookup in progress).
  ~HostResolver();
  HostResolver(const HostResolver&) = delete;
  HostResolver& operator=(const HostResolver&) = delete;

  // Calls `answer` once, on a thread of the resolver and never under its lock, with the address
  // or an error, within answerLimit. Refused (false, `answer` is never called) when the queue
  // is full or no thread can be started.
  bool resolve(std::string host, Answer answer);
  // Blocks the caller until every host has its answer (at most about answerLimit), in order.
  std::vector<Result<std::string>> resolveAll(const std::vector<std::string>& hosts);

  [[nodiscard]] std::chrono::milliseconds answerLimit() const { return limits_.answerLimit; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Job;
  void work(std::stop_token stop);
  void watch(std::stop_token stop);
  bool startThreads();
  void finish(const std::shared_ptr<Job>& job, Result<std::string> result);

  const Limits limits_;
  const LookUp lookUp_;
  std::mutex mutex_;  // guards what follows
  std::condition_variable_any jobsWaiting_;
  std::condition_variable_any deadlinesChanged_;
  std::vector<std::shared_ptr<Job>> queue_;  // oldest first, not yet taken by a worker
  std::vector<std::shared_ptr<Job>> open_;   // every job without its answer
  std::size_t idleWorkers_ = 0;
  std::vector<std::jthread> workers_;
  std::jthread watchdog_;
};

}  // namespace corvia::rtc
