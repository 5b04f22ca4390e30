// Text messages the browser sends in "chunk" fragments, put back together. What the pieces hold
// counts in the session's memory budget; an assembly that would overrun it is dropped.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/memory_budget.hpp"
#include "agent/proxy_protocol.hpp"

namespace corvia::agent {

class FragmentAssembler {
 public:
  using Clock = std::chrono::steady_clock;
  struct Swept {
    std::string msgId;
    Clock::duration age;
  };

  explicit FragmentAssembler(std::shared_ptr<MemoryBudget> budget) : budget_(std::move(budget)) {}

  // The whole message when `fragment` completes it. A fragment for a filled slot or outside
  // the slots changes nothing; one that the limits refuse drops its assembly (`refusal` says
  // why).
  std::optional<std::string> add(Fragment fragment, Clock::time_point now, std::string& refusal);
  // Drops assemblies older than `staleAge`.
  std::vector<Swept> sweep(Clock::time_point now, Clock::duration staleAge);
  void clear() { assemblies_.clear(); }
  [[nodiscard]] std::size_t size() const { return assemblies_.size(); }

 private:
  struct Assembly {
    std::vector<std::optional<std::string>> parts;
    std::size_t count = 0;
    std::size_t bytes = 0;
    Clock::time_point createdAt;
    Reservation memory;
  };

  const std::shared_ptr<MemoryBudget> budget_;
  std::map<std::string, Assembly> assemblies_;
};

}  // namespace corvia::agent
