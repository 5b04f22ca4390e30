/*
 * Resolves names on worker threads while a watchdog thread enforces the answer limit. resolve puts
 * a job in both the queue and the open list; a worker takes it from the queue and looks it up, and
 * the watchdog scans the open list for passed deadlines. Worker, watchdog and destructor all end a
 * job through finish, where the first to arrive delivers the answer and later results are dropped.
 * The mutex guards the lists and the done flags, but is released during lookups and answers.
 */
#include "rtc/host_resolver.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

#include "common/c_handle.hpp"

namespace corvia::rtc {

// The host and deadline stay unchanged once the job is queued, so threads read the host without
// the lock; done and answer change only under it, in finish.
struct HostResolver::Job {
  std::string host;
  Clock::time_point deadline;
  Answer answer;
  bool done = false;
};

std::shared_ptr<HostResolver> HostResolver::system() {
  // The shared_ptr itself lives on the heap and is not deleted, so the count stays above zero even
  // when callers drop their copies.
  static const auto* const shared = new std::shared_ptr<HostResolver>(std::make_shared<HostResolver>(Limits{}));
  return *shared;
}

Result<std::string> HostResolver::lookUpSystem(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing each address once per type; only the
  // first entry is used.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* raw = nullptr;
  if (const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &raw); status != 0) {
    return fail("cannot resolve " + host + ": " + ::gai_strerror(status));
  }
  const CHandle<addrinfo, ::freeaddrinfo> list(raw);
  char text[INET6_ADDRSTRLEN] = {};
  const void* address = raw->ai_family == AF_INET6
                            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(raw->ai_addr)->sin6_addr)
                            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(raw->ai_addr)->sin_addr);
  if (::inet_ntop(raw->ai_family, address, text, sizeof text) == nullptr) return fail("cannot resolve " + host);
  return std::string(text);
}

HostResolver::HostResolver(Limits limits, LookUp lookUp) : limits_(limits), lookUp_(std::move(lookUp)) {}

HostResolver::~HostResolver() {
  std::vector<std::shared_ptr<Job>> open;
  {
    const std::lock_guard lock(mutex_);
    // A copy, because finish takes the mutex and erases from open_ while the loop below runs.
    open = open_;
  }
  for (const auto& job : open) finish(job, fail("cannot resolve " + job->host + ": the resolver stopped"));
  // Stops are requested from all threads before any join, so their endings overlap. A worker still
  // in a lookup finds its job done when it calls finish.
  for (auto& worker : workers_) worker.request_stop();
  watchdog_.request_stop();
  workers_.clear();
  if (watchdog_.joinable()) watchdog_.join();
}

bool HostResolver::resolve(std::string host, Answer answer) {
  {
    const std::lock_guard lock(mutex_);
    // Only jobs not yet taken count here: with the default limits 4 lookups can run while 32 wait,
    // and the next name is refused.
    if (queue_.size() >= limits_.waiting || !startThreads()) return false;
    auto job = std::make_shared<Job>(
        Job{.host = std::move(host), .deadline = Clock::now() + limits_.answerLimit, .answer = std::move(answer)});
    queue_.push_back(job);
    open_.push_back(std::move(job));
  }
  jobsWaiting_.notify_one();
  deadlinesChanged_.notify_one();
  return true;
}

// Under the lock. A thread that cannot be had leaves the lookup to those there are.
bool HostResolver::startThreads() {
  try {
    if (!watchdog_.joinable()) watchdog_ = std::jthread([this](std::stop_token stop) { watch(std::move(stop)); });
    // Threads start on demand, one at most per call and only when none is idle. The new worker
    // blocks on the mutex until resolve has queued the job and released it.
    if (idleWorkers_ == 0 && workers_.size() < limits_.workers) {
      workers_.emplace_back([this](std::stop_token stop) { work(std::move(stop)); });
    }
  } catch (const std::system_error&) {
  }
  return watchdog_.joinable() && !workers_.empty();
}

std::vector<Result<std::string>> HostResolver::resolveAll(const std::vector<std::string>& hosts) {
  struct Gathered {
    std::mutex mutex;
    std::condition_variable done;
    std::vector<Result<std::string>> results;
    std::size_t left = 0;
  };
  // Shared with the answer callbacks, so one that arrives after the wait below has given up still
  // writes to live memory.
  auto gathered = std::make_shared<Gathered>();
  gathered->results.assign(hosts.size(), fail("not resolved"));
  gathered->left = hosts.size();
  const auto note = [gathered](std::size_t index, Result<std::string> result) {
    {
      const std::lock_guard lock(gathered->mutex);
      gathered->results[index] = std::move(result);
      --gathered->left;
    }
    gathered->done.notify_all();
  };
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    if (!resolve(hosts[i], [note, i](Result<std::string> result) { note(i, std::move(result)); })) {
      // A refused job gets no callback, so it is counted off here; otherwise left would not reach
      // 0 and the wait would run its full time.
      note(i, fail("cannot resolve " + hosts[i] + ": the resolver is busy"));
    }
  }
  std::unique_lock lock(gathered->mutex);
  // The resolver answers within its limit; the margin only guards against a stalled machine.
  gathered->done.wait_for(lock, limits_.answerLimit + std::chrono::seconds(1), [&] { return gathered->left == 0; });
  return gathered->results;
}

void HostResolver::work(std::stop_token stop) {
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lock(mutex_);
      ++idleWorkers_;
      const bool taken = jobsWaiting_.wait(lock, stop, [&] { return !queue_.empty(); });
      --idleWorkers_;
      if (!taken) return;
      job = queue_.front();
      queue_.erase(queue_.begin());
    }
    Result<std::string> result = fail("cannot resolve " + job->host);
    try {
      result = lookUp_(job->host);
    } catch (const std::exception& error) {
      result = fail("cannot resolve " + job->host + ": " + error.what());
    }
    finish(job, std::move(result));
  }
}

void HostResolver::watch(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    const auto now = Clock::now();
    auto next = Clock::time_point::max();
    std::vector<std::shared_ptr<Job>> expired;
    for (const auto& job : open_) {
      if (job->deadline <= now) {
        expired.push_back(job);
      } else {
        next = std::min(next, job->deadline);
      }
    }
    if (!expired.empty()) {
      // finish locks the mutex itself. The lists may change meanwhile, so the next round scans
      // them afresh.
      lock.unlock();
      const std::string limit = std::to_string(limits_.answerLimit.count());
      for (const auto& job : expired) finish(job, fail("cannot resolve " + job->host + ": no answer within " + limit + " ms"));
      lock.lock();
    } else if (next == Clock::time_point::max()) {
      deadlinesChanged_.wait(lock, stop, [&] { return !open_.empty(); });
    } else {
      // Later jobs have later deadlines: only the clock or a stop needs to wake us.
      deadlinesChanged_.wait_until(lock, stop, next, [] { return false; });
    }
  }
}

void HostResolver::finish(const std::shared_ptr<Job>& job, Result<std::string> result) {
  Answer answer;
  {
    const std::lock_guard lock(mutex_);
    if (job->done) return;
    job->done = true;
    std::erase(open_, job);
    // Drops an expired job that no worker has taken, which frees its waiting place and spares a
    // useless lookup.
    std::erase(queue_, job);
    // Moved out so that it runs after the lock is released: an answer may call resolve again
    // without a deadlock.
    answer = std::move(job->answer);
  }
  try {
    answer(std::move(result));
  } catch (...) {  // an answer's fault stays with its caller, not the resolver's threads
  }
}

}  // namespace corvia::rtc
