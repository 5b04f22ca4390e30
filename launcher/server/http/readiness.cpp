// Readiness over epoll, whose cost follows the ready descriptors rather than the watched ones;
// poll(2) elsewhere.
#include "launcher/server/http/readiness.hpp"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "common/files.hpp"
#include "common/handles.hpp"

#ifdef __linux__
#include <sys/epoll.h>
#else
#include <poll.h>

#include <unordered_map>
#endif

namespace corvia::server {
namespace {

// Tells a caller which of its watched descriptors have input, through one of two interchangeable
// classes that makeReadiness picks by platform. Descriptors are added and removed one at a time,
// and a wait refills the object's own ready list and lends it out as a span. Both classes share
// one timeout rule: no timeout becomes -1, which blocks without limit, and long ones are cut to 1
// << 30 milliseconds, about twelve days, so that they fit an int.
int waitMilliseconds(std::optional<std::chrono::milliseconds> timeout) {
  return timeout ? static_cast<int>(std::min<long long>(timeout->count(), 1 << 30)) : -1;
}

#ifdef __linux__

class EpollReadiness final : public Readiness {
 public:
  explicit EpollReadiness(UniqueFd epoll) : epoll_(std::move(epoll)), events_(256) {}

  bool add(int fd) override {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.fd = fd;
    return ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) == 0;
  }

  void remove(int fd) override { ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr); }

  std::span<const int> wait(std::optional<std::chrono::milliseconds> timeout) override {
    ready_.clear();
    // One call takes at most 256 events. The watch is level-triggered, so descriptors left over
    // stay ready and turn up in a later wait. On failure or a signal the count is -1, the loop
    // does not run and the result is empty, just as after a timeout.
    const int count = ::epoll_wait(epoll_.get(), events_.data(), static_cast<int>(events_.size()),
                                   waitMilliseconds(timeout));
    for (int i = 0; i < count; ++i) ready_.push_back(events_[static_cast<std::size_t>(i)].data.fd);
    return ready_;
  }

 private:
  UniqueFd epoll_;
  std::vector<epoll_event> events_;
  std::vector<int> ready_;
};

#else

class PollReadiness final : public Readiness {
 public:
  bool add(int fd) override {
    index_[fd] = watched_.size();
    watched_.push_back({fd, POLLIN, 0});
    return true;
  }

  void remove(int fd) override {
    const auto found = index_.find(fd);
    if (found == index_.end()) return;
    // The last entry moves into the gap, so removal needs no shifting; its index must follow
    // before the pop. Removing slot 0 of three puts the old slot 2 at 0.
    watched_[found->second] = watched_.back();
    index_[watched_.back().fd] = found->second;
    watched_.pop_back();
    index_.erase(found);
  }

  std::span<const int> wait(std::optional<std::chrono::milliseconds> timeout) override {
    ready_.clear();
    if (::poll(watched_.data(), watched_.size(), waitMilliseconds(timeout)) <= 0) return ready_;
    for (const auto& entry : watched_) {
      if (entry.revents != 0) ready_.push_back(entry.fd);
    }
    return ready_;
  }

 private:
  std::vector<pollfd> watched_;
  std::unordered_map<int, std::size_t> index_;
  std::vector<int> ready_;
};

#endif

}  // namespace

Result<std::unique_ptr<Readiness>> makeReadiness() {
#ifdef __linux__
  UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll) return fail("epoll_create1: " + errnoText(errno));
  return std::make_unique<EpollReadiness>(std::move(epoll));
#else
  return std::make_unique<PollReadiness>();
#endif
}

}  // namespace corvia::server
