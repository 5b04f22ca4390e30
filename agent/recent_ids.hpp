// The ids of the last requests that ended early, oldest first, so that what the browser still
// sends for them is recognised and dropped; bounded by count, and by age at each sweep.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <set>
#include <string>

namespace corvia::agent {

class RecentIds {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RecentIds(std::size_t capacity) : capacity_(capacity) {}

  void add(const std::string& id, Clock::time_point now) {
    if (!ids_.insert(id).second) return;
    order_.push_back({id, now});
    if (order_.size() > capacity_) forgetOldest();
  }
  [[nodiscard]] bool contains(const std::string& id) const { return ids_.contains(id); }
  void forgetOlderThan(Clock::time_point limit) {
    while (!order_.empty() && order_.front().at < limit) forgetOldest();
  }
  void clear() {
    ids_.clear();
    order_.clear();
  }

 private:
  struct Entry {
    std::string id;
    Clock::time_point at;
  };
  void forgetOldest() {
    ids_.erase(order_.front().id);
    order_.pop_front();
  }

  const std::size_t capacity_;
  std::set<std::string> ids_;
  std::deque<Entry> order_;
};

}  // namespace corvia::agent
