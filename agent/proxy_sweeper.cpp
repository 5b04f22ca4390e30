/*
 * Keeps a list of weak references with due times and runs one detached thread that sleeps until
 * the earliest is due or a new entry arrives. scheduleSweeps appends to the list under the mutex;
 * the thread takes owning pointers under the same mutex, then releases it while it sweeps. Expired
 * proxies are erased on the next pass, so nobody has to unregister.
 */
#include "agent/proxy_sweeper.hpp"

#include <condition_variable>
#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/http_proxy.hpp"
#include "common/log.hpp"

namespace corvia::agent {
namespace {

using Clock = std::chrono::steady_clock;

class Sweeper {
 public:
  void add(const std::weak_ptr<HttpProxy>& proxy, std::chrono::milliseconds period) {
    const std::lock_guard lock(mutex_);
    // When the thread cannot start, started_ stays false: the entry is still stored and the next
    // add tries again.
    if (!started_) start();
    entries_.push_back({proxy, period, Clock::now() + period});
    wake_.notify_one();
  }

 private:
  struct Entry {
    std::weak_ptr<HttpProxy> proxy;
    std::chrono::milliseconds period;
    Clock::time_point due;
  };

  // Under the lock.
  void start() {
    try {
      std::thread([this] { run(); }).detach();
      started_ = true;
    } catch (const std::exception& error) {
      agentLog("Proxy", std::string("cannot start the sweeper: ") + error.what());
    }
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      std::erase_if(entries_, [](const Entry& entry) { return entry.proxy.expired(); });
      if (entries_.empty()) {
        wake_.wait(lock);
      } else {
        auto next = entries_.front().due;
        for (const auto& entry : entries_) next = std::min(next, entry.due);
        wake_.wait_until(lock, next);
      }
      const auto now = Clock::now();
      std::vector<std::shared_ptr<HttpProxy>> due;
      for (auto& entry : entries_) {
        if (entry.due > now) continue;
        // Counted from now, not from the old due time, so a late pass causes no burst: with a 10 s
        // period, an entry due at 20 s but reached at 35 s is next due at 45 s.
        entry.due = now + entry.period;
        if (auto proxy = entry.proxy.lock()) due.push_back(std::move(proxy));
      }
      lock.unlock();
      for (const auto& proxy : due) sweepOne(*proxy);
      due.clear();  // a proxy's last owner may be this list: it goes without the lock held
      lock.lock();
    }
  }

  static void sweepOne(HttpProxy& proxy) {
    // An exception leaving the detached thread would terminate the process.
    try {
      proxy.sweep();
    } catch (const std::exception& error) {
      agentLog("Proxy", std::string("sweep failed: ") + error.what());
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Entry> entries_;
  bool started_ = false;
};

}  // namespace

void scheduleSweeps(const std::weak_ptr<HttpProxy>& proxy, std::chrono::milliseconds period) {
  // Never destroyed: its thread runs until the process ends.
  static auto* sweeper = new Sweeper();
  try {
    sweeper->add(proxy, period);
  } catch (const std::exception& error) {
    agentLog("Proxy", std::string("cannot schedule sweeps: ") + error.what());
  }
}

}  // namespace corvia::agent
