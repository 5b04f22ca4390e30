// A stand-in for the service's JSON endpoints: records each call and answers from a script.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/post_json.hpp"

namespace corvia::fixtures {

struct ServiceCall {
  std::string path;
  std::string body;
};

// Calls may arrive on threads other than the test's, so mutex_ guards the recorded calls and
// called_ wakes a waiting test.
class FakeService {
 public:
  // Answers every call with `answer`.
  explicit FakeService(Result<HttpResponse> answer) : answer_(std::move(answer)) {}

  // The returned function captures this object by pointer, so the FakeService must outlive every
  // copy of it.
  agent::PostJSON post() {
    return [this](std::string_view path, std::string_view body) {
      Result<HttpResponse> answer;
      {
        const std::lock_guard lock(mutex_);
        calls_.push_back({std::string(path), std::string(body)});
        answer = answer_;
      }
      called_.notify_all();
      return answer;
    };
  }
  // True once at least `count` calls are recorded, including those made before the wait; false if
  // 10 seconds pass first.
  bool waitForCalls(std::size_t count) {
    std::unique_lock lock(mutex_);
    return called_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_.size() >= count; });
  }
  // Returns a copy, so a test can inspect it while more calls arrive.
  std::vector<ServiceCall> calls() {
    const std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable called_;
  Result<HttpResponse> answer_;
  std::vector<ServiceCall> calls_;
};

inline HttpResponse reply(long status, std::string body) { return HttpResponse{status, {}, std::move(body)}; }

}  // namespace corvia::fixtures
