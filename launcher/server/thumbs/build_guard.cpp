// The build budget setting and the stop checks.
#include "launcher/server/thumbs/build_guard.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace corvia::server {
namespace {

// Decides when a build has to stop, from a time limit set in the environment and a callback that
// tells whether the build is abandoned. The limit is parsed once per process, while the stop check
// may run on several threads and settles on a single reason.
constexpr int kMaxBudgetSeconds = 3600;

std::chrono::seconds readBudget() {
  const char* value = std::getenv("CORVIA_THUMB_BUILD_SECONDS");
  if (value == nullptr) return kDefaultBuildBudget;
  const std::string_view text(value);
  int seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // Values outside 1 to 3600 and trailing text, as in "8s", give the default instead of being
  // clamped.
  if (ec != std::errc() || end != text.data() + text.size() || seconds < 1 || seconds > kMaxBudgetSeconds) {
    return kDefaultBuildBudget;
  }
  return std::chrono::seconds(seconds);
}

}  // namespace

std::chrono::seconds thumbBuildBudget() {
  static const std::chrono::seconds budget = readBudget();
  return budget;
}

bool BuildGuard::stopNow() {
  if (reason_.load() != BuildStop::none) return true;
  BuildStop found = BuildStop::none;
  if (std::chrono::steady_clock::now() >= deadline_) {
    found = BuildStop::overBudget;
  } else if (abandoned_) {
    const std::scoped_lock lock(asking_);
    if (abandoned_()) found = BuildStop::abandoned;
  }
  if (found == BuildStop::none) return false;
  auto expected = BuildStop::none;
  // If another thread has recorded a reason meanwhile, the exchange fails and that earlier reason
  // stands.
  reason_.compare_exchange_strong(expected, found);
  return true;
}

}  // namespace corvia::server
