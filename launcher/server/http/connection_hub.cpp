// Connections waiting for a request hold no thread: the hub watches them with their deadlines,
// caps how many are open, and starts a request thread only when one has something to say.
#include "launcher/server/http/connection_hub.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/files.hpp"
#include "common/handles.hpp"
#include "launcher/server/http/readiness.hpp"

namespace corvia::server {
namespace {

using std::chrono::milliseconds;

// Accepts per wake-up, so that a flood of connections cannot starve the deadlines.
constexpr int kAcceptBurst = 64;
constexpr milliseconds kFirstBackoff(5);
constexpr milliseconds kLastBackoff(1000);

bool makeNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// What the hub and its request threads share; request threads keep it alive.
struct Shared {
  Shared(const Handler& handler_, const ServerLimits& limits_, UniqueFd wakeWrite_)
      : handler(handler_), limits(limits_), wakeWrite(std::move(wakeWrite_)) {}

  // Tells the hub to look at `returned` or at its stop token.
  void wake() const {
    const char byte = 0;
    // A full pipe already holds a wake-up.
    (void)!::write(wakeWrite.get(), &byte, 1);
  }

  // The body of a request thread.
  void serve(UniqueFd connection, Clock::time_point headDeadline) {
    const bool reusable = serveRequests(connection.get(), handler, limits, headDeadline);
    const std::lock_guard hold(lock);
    busy.erase(connection.get());
    if (reusable && !stopping) {
      returned.push_back(std::move(connection));
      wake();
    } else {
      connection.reset();
      open.fetch_sub(1);
    }
    if (busy.empty()) allIdle.notify_all();
  }

  const Handler handler;
  const ServerLimits limits;
  const UniqueFd wakeWrite;
  // Every connection from accept to close, waiting or busy.
  std::atomic<std::size_t> open = 0;

  std::mutex lock;  // guards the members below
  std::condition_variable allIdle;
  std::vector<UniqueFd> returned;  // kept alive, to be watched again
  std::unordered_set<int> busy;    // served by a request thread
  bool stopping = false;
};

class Hub {
 public:
  Hub(int listener, std::shared_ptr<Shared> shared, std::unique_ptr<Readiness> readiness, UniqueFd wakeRead)
      : listener_(listener), shared_(std::move(shared)), limits_(shared_->limits),
        readiness_(std::move(readiness)), wakeRead_(std::move(wakeRead)) {}

  Status run(const std::stop_token& stop) {
    const std::stop_callback onStop(stop, [this] { shared_->wake(); });
    if (!readiness_->add(listener_) || !readiness_->add(wakeRead_.get())) {
      return fail("serve: watch: " + errnoText(errno));
    }
    while (!stop.stop_requested() && !failure_) {
      for (const int fd : readiness_->wait(nextTimeout())) {
        if (fd == listener_) {
          acceptReady();
        } else if (fd == wakeRead_.get()) {
          takeReturned();
        } else {
          onReadable(fd);
        }
      }
      expire(Clock::now());
    }
    closeAll();
    if (failure_) return std::unexpected(*failure_);
    return {};
  }

 private:
  // Connections in the order they began to wait, so each queue's deadlines only grow.
  struct Waiting {
    UniqueFd fd;
    Clock::time_point since;
    Clock::time_point deadline;
  };
  using Queue = std::list<Waiting>;
  struct Slot {
    Queue* queue;
    Queue::iterator entry;
  };

  void acceptReady() {
    for (int i = 0; i < kAcceptBurst; ++i) {
      UniqueFd connection(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (connection) {
        backoff_ = kFirstBackoff;
        admit(std::move(connection));
        continue;
      }
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) return;
      if (err == EINTR || err == ECONNABORTED || err == EPROTO || err == EPERM) continue;
      // Out of descriptors or memory: a waiting connection makes room, or the pending ones
      // wait in the backlog for a while.
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        if (!evictOldest()) pauseListener();
        return;
      }
      failure_ = Error("accept: " + errnoText(err));
      return;
    }
  }

  // At the cap the longest-waiting connection gives way; with none waiting the new one is refused.
  void admit(UniqueFd connection) {
    if (shared_->open.load() >= limits_.maxConnections && !evictOldest()) return;
    shared_->open.fetch_add(1);
    // Replies are written whole, so Nagle would only hold each one back for a delayed ACK.
    const int on = 1;
    ::setsockopt(connection.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    watch(fresh_, std::move(connection), limits_.headTimeout);
  }

  void watch(Queue& queue, UniqueFd connection, milliseconds timeout) {
    const int fd = connection.get();
    if (!readiness_->add(fd)) {
      shared_->open.fetch_sub(1);
      return;
    }
    const auto now = Clock::now();
    queue.push_back({std::move(connection), now, now + timeout});
    waiting_[fd] = {&queue, std::prev(queue.end())};
  }

  UniqueFd unwatch(int fd) {
    const auto found = waiting_.find(fd);
    const auto [queue, entry] = found->second;
    readiness_->remove(fd);
    UniqueFd connection = std::move(entry->fd);
    queue->erase(entry);
    waiting_.erase(found);
    return connection;
  }

  void drop(int fd) {
    unwatch(fd);
    shared_->open.fetch_sub(1);
  }

  void onReadable(int fd) {
    const auto found = waiting_.find(fd);
    if (found == waiting_.end()) return;
    const auto [queue, entry] = found->second;
    char byte = 0;
    const ssize_t peeked = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    // A closed connection needs no thread.
    if (peeked <= 0) return drop(fd);
    // A new connection's head is due from its accept; a kept-alive one's from its first byte.
    const auto headDeadline = queue == &fresh_ ? entry->deadline : Clock::now() + limits_.headTimeout;
    dispatch(unwatch(fd), headDeadline);
  }

  void dispatch(UniqueFd connection, Clock::time_point headDeadline) {
    const int fd = connection.get();
    {
      const std::lock_guard hold(shared_->lock);
      shared_->busy.insert(fd);
    }
    try {
      std::thread([shared = shared_, fd, headDeadline] { shared->serve(UniqueFd(fd), headDeadline); }).detach();
      connection.release();
    } catch (...) {
      // No thread to be had (a task limit, memory): only this connection is lost.
      const std::lock_guard hold(shared_->lock);
      shared_->busy.erase(fd);
      connection.reset();
      shared_->open.fetch_sub(1);
      if (shared_->busy.empty()) shared_->allIdle.notify_all();
    }
  }

  void takeReturned() {
    char drain[256];
    while (::read(wakeRead_.get(), drain, sizeof drain) > 0) {
    }
    std::vector<UniqueFd> returned;
    {
      const std::lock_guard hold(shared_->lock);
      returned.swap(shared_->returned);
    }
    for (auto& connection : returned) watch(idle_, std::move(connection), limits_.idleTimeout);
  }

  bool evictOldest() {
    Queue* oldest = nullptr;
    for (Queue* queue : {&fresh_, &idle_}) {
      if (!queue->empty() && (oldest == nullptr || queue->front().since < oldest->front().since)) oldest = queue;
    }
    if (oldest == nullptr) return false;
    drop(oldest->front().fd.get());
    return true;
  }

  void pauseListener() {
    readiness_->remove(listener_);
    listenerPausedUntil_ = Clock::now() + backoff_;
    backoff_ = std::min(backoff_ * 2, kLastBackoff);
  }

  void expire(Clock::time_point now) {
    for (Queue* queue : {&fresh_, &idle_}) {
      while (!queue->empty() && queue->front().deadline <= now) drop(queue->front().fd.get());
    }
    if (listenerPausedUntil_ && *listenerPausedUntil_ <= now) {
      listenerPausedUntil_.reset();
      if (!readiness_->add(listener_)) failure_ = Error("serve: watch: " + errnoText(errno));
    }
  }

  std::optional<milliseconds> nextTimeout() const {
    std::optional<Clock::time_point> next = listenerPausedUntil_;
    for (const Queue* queue : {&fresh_, &idle_}) {
      if (!queue->empty() && (!next || queue->front().deadline < *next)) next = queue->front().deadline;
    }
    if (!next) return std::nullopt;
    return std::max(std::chrono::ceil<milliseconds>(*next - Clock::now()), milliseconds(0));
  }

  // Ends every connection, cutting the requests under way, and waits for their threads.
  void closeAll() {
    while (!waiting_.empty()) drop(waiting_.begin()->first);
    std::unique_lock hold(shared_->lock);
    shared_->stopping = true;
    shared_->open.fetch_sub(shared_->returned.size());
    shared_->returned.clear();
    for (const int fd : shared_->busy) ::shutdown(fd, SHUT_RDWR);
    shared_->allIdle.wait(hold, [this] { return shared_->busy.empty(); });
  }

  const int listener_;
  const std::shared_ptr<Shared> shared_;
  const ServerLimits& limits_;
  const std::unique_ptr<Readiness> readiness_;
  const UniqueFd wakeRead_;
  Queue fresh_;  // accepted, no byte yet: the head is due headTimeout after accept
  Queue idle_;   // kept alive between requests
  std::unordered_map<int, Slot> waiting_;
  std::optional<Clock::time_point> listenerPausedUntil_;
  milliseconds backoff_ = kFirstBackoff;
  std::optional<Error> failure_;
};

Result<std::pair<UniqueFd, UniqueFd>> wakePipe() {
  int fds[2];
  if (::pipe(fds) != 0) return fail("serve: pipe: " + errnoText(errno));
  std::pair<UniqueFd, UniqueFd> ends{UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (const int fd : fds) {
    if (!makeNonBlocking(fd) || ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return fail("serve: pipe: " + errnoText(errno));
  }
  return ends;
}

}  // namespace

Status serveListener(int listener, const Handler& handler, const ServerLimits& limits, std::stop_token stop) {
  if (!makeNonBlocking(listener)) return fail("serve: listener: " + errnoText(errno));
  auto readiness = makeReadiness();
  if (!readiness) return std::unexpected(readiness.error());
  auto wake = wakePipe();
  if (!wake) return std::unexpected(wake.error());
  auto shared = std::make_shared<Shared>(handler, limits, std::move(wake->second));
  Hub hub(listener, std::move(shared), std::move(*readiness), std::move(wake->first));
  return hub.run(stop);
}

}  // namespace corvia::server
