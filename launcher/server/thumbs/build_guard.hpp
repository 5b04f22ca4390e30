// When a thumbnail build must give up: its time budget spent, or nobody waiting for it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <utility>

namespace corvia::server {

// The time one build may take, read once from CORVIA_THUMB_BUILD_SECONDS (whole seconds, at
// least 1); kDefaultBuildBudget when unset or not a number.
inline constexpr std::chrono::seconds kDefaultBuildBudget{8};
std::chrono::seconds thumbBuildBudget();

enum class BuildStop { none, overBudget, abandoned };

// Asked by the decoder's reads, on libvips's worker threads; the first reason found sticks.
class BuildGuard {
 public:
  explicit BuildGuard(std::function<bool()> abandoned) : abandoned_(std::move(abandoned)) {}

  // Called once as the build starts, before any read.
  void start(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }
  // True once the build is to stop.
  bool stopNow();
  [[nodiscard]] BuildStop reason() const { return reason_.load(); }

 private:
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  std::mutex asking_;  // the client check is not made for several threads at once
  std::function<bool()> abandoned_;
  std::atomic<BuildStop> reason_{BuildStop::none};
};

}  // namespace corvia::server
