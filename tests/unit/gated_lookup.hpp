// A name lookup for HostResolver that answers only once the test opens its gate, and tells
// which names it was asked and how many lookups have returned.
#pragma once

#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "rtc/host_resolver.hpp"

namespace corvia::fixtures {

class GatedLookUp {
 public:
  GatedLookUp() : GatedLookUp({}) {}
  explicit GatedLookUp(std::initializer_list<std::pair<std::string, std::string>> addresses)
      : state_(std::make_shared<State>()) {
    state_->addresses.insert(addresses.begin(), addresses.end());
  }

  [[nodiscard]] rtc::HostResolver::LookUp function() const {
    return [state = state_](const std::string& host) -> Result<std::string> {
      std::unique_lock lock(state->mutex);
      state->asked.push_back(host);
      // Bounded, so that a failing test never hangs its resolver's destructor.
      state->changed.wait_for(lock, std::chrono::seconds(30), [&] { return state->open; });
      ++state->returned;
      const auto found = state->addresses.find(host);
      if (found == state->addresses.end()) return fail("cannot resolve " + host + ": no such name");
      return found->second;
    };
  }

  void open() {
    {
      const std::lock_guard lock(state_->mutex);
      state_->open = true;
    }
    state_->changed.notify_all();
  }
  [[nodiscard]] std::vector<std::string> asked() const {
    const std::lock_guard lock(state_->mutex);
    return state_->asked;
  }
  [[nodiscard]] std::size_t returned() const {
    const std::lock_guard lock(state_->mutex);
    return state_->returned;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, std::string> addresses;
    std::vector<std::string> asked;
    std::size_t returned = 0;
    bool open = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace corvia::fixtures
