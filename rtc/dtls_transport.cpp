// The DTLS transport's threads: datagrams arrive on the lower transport's thread, application
// data leaves from any thread and retransmission timers run on the EventLoop. One lock guards the
// session; what a step yields (datagrams, a timer, callbacks) is done after the lock is released.
#include "rtc/dtls_transport.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "rtc/dtls_session.hpp"

namespace corvia::rtc {
namespace {

constexpr std::size_t maxEarlyDatagrams = 32;
// Records handed up wait here only while another thread runs a callback; beyond this they are
// lost, as datagrams may be.
constexpr std::size_t maxWaitingRecords = 1024;
constexpr std::chrono::seconds handshakeLimit{30};

// RFC 7983 7: a first byte of 20 to 63 is DTLS; STUN, RTP and the rest are not ours.
bool looksLikeDtls(std::span<const std::uint8_t> datagram) {
  return !datagram.empty() && datagram[0] >= 20 && datagram[0] <= 63;
}

bool isFinal(TransportState state) { return state == TransportState::Failed || state == TransportState::Closed; }

}  // namespace

class DtlsTransport::Impl {
 public:
  Impl(std::shared_ptr<DatagramTransport> lower, std::unique_ptr<DtlsSession> session, EventLoop& timers)
      : lower_(std::move(lower)), timers_(timers), session_(std::move(session)) {}

  void setOwner(const std::shared_ptr<DtlsTransport>& owner) { owner_ = owner; }
  void setReceiver(Receiver receiver);
  void setStateWatcher(StateWatcher watcher);
  void start();
  void close();
  bool send(std::span<const std::uint8_t> record);
  void receive(std::span<const std::uint8_t> datagram);

 private:
  using Event = std::variant<TransportState, Datagram>;
  struct Timer {
    std::uint64_t generation;
    std::chrono::milliseconds delay;
  };
  // What a step under the lock leaves to do once it is released.
  struct Followup {
    std::vector<Datagram> datagrams;
    std::optional<Timer> timer;
    bool events = false;
  };

  void advance(Followup& next);
  void readRecords(Followup& next);
  void setState(TransportState state, Followup& next);
  void armTimer(Followup& next);
  void takeDatagrams(Followup& next);
  void onTimer(std::uint64_t generation);
  void onHandshakeLimit();
  void complete(Followup next);
  void deliver();
  void dispatch(const Event& event) const;

  const std::shared_ptr<DatagramTransport> lower_;
  EventLoop& timers_;
  std::weak_ptr<DtlsTransport> owner_;  // for timers, which must not keep the transport alive
  // Set before start() under the lock; read without it by the thread that delivers.
  Receiver receiver_;
  StateWatcher watcher_;

  std::mutex mutex_;  // guards the session and everything below
  std::unique_ptr<DtlsSession> session_;
  TransportState state_ = TransportState::New;
  std::deque<Datagram> early_;          // arrived before start()
  std::uint64_t timerGeneration_ = 0;   // only the newest timer acts
  std::deque<Event> events_;            // for the callbacks, in order
  std::size_t waitingRecords_ = 0;
  bool delivering_ = false;             // one thread at a time runs callbacks, in order
  std::thread::id deliverer_;
  bool silenced_ = false;               // close() was called: no more callbacks
  std::condition_variable delivered_;   // delivering_ fell
};

void DtlsTransport::Impl::setReceiver(Receiver receiver) {
  const std::lock_guard lock(mutex_);
  if (state_ == TransportState::New) receiver_ = std::move(receiver);
}

void DtlsTransport::Impl::setStateWatcher(StateWatcher watcher) {
  const std::lock_guard lock(mutex_);
  if (state_ == TransportState::New) watcher_ = std::move(watcher);
}

void DtlsTransport::Impl::start() {
  Followup next;
  {
    const std::lock_guard lock(mutex_);
    if (state_ != TransportState::New) return;
    setState(TransportState::Connecting, next);
    advance(next);  // the client's hello
    for (; !early_.empty() && !isFinal(state_); early_.pop_front()) {
      session_->feed(early_.front());
      advance(next);
    }
    early_.clear();
  }
  timers_.postAfter(handshakeLimit, [weak = owner_] {
    if (auto owner = weak.lock()) owner->impl_->onHandshakeLimit();
  });
  complete(std::move(next));
}

void DtlsTransport::Impl::close() {
  Followup next;
  {
    const std::lock_guard lock(mutex_);
    if (state_ == TransportState::Connected) session_->shutdown();
    // The caller knows it closed: Closed is reported only when the peer closes.
    if (!isFinal(state_)) state_ = TransportState::Closed;
    ++timerGeneration_;
    silenced_ = true;
    events_.clear();
    waitingRecords_ = 0;
    early_.clear();
    takeDatagrams(next);
  }
  complete(std::move(next));
  // A callback running on another thread ends before we return; one on this thread (close()
  // called from a callback) is the last, as deliver() checks silenced_.
  std::unique_lock lock(mutex_);
  delivered_.wait(lock, [&] { return !delivering_ || deliverer_ == std::this_thread::get_id(); });
}

bool DtlsTransport::Impl::send(std::span<const std::uint8_t> record) {
  Followup next;
  bool sent = false;
  {
    const std::lock_guard lock(mutex_);
    if (state_ != TransportState::Connected) return false;
    sent = session_->write(record);
    takeDatagrams(next);
  }
  complete(std::move(next));
  return sent;
}

void DtlsTransport::Impl::receive(std::span<const std::uint8_t> datagram) {
  if (!looksLikeDtls(datagram)) return;
  Followup next;
  {
    const std::lock_guard lock(mutex_);
    if (state_ == TransportState::New) {
      if (early_.size() < maxEarlyDatagrams) early_.emplace_back(datagram.begin(), datagram.end());
      return;
    }
    if (isFinal(state_)) return;
    session_->feed(datagram);
    advance(next);
  }
  complete(std::move(next));
}

// Under the lock: one handshake step or the records of one datagram.
void DtlsTransport::Impl::advance(Followup& next) {
  if (state_ == TransportState::Connecting) {
    switch (session_->handshake()) {
      case DtlsSession::Status::Handshaking: armTimer(next); break;
      case DtlsSession::Status::Connected: setState(TransportState::Connected, next); break;
      default: setState(TransportState::Failed, next); break;
    }
  }
  // Records may follow the peer's Finished in the same datagram.
  if (state_ == TransportState::Connected) readRecords(next);
  takeDatagrams(next);
}

void DtlsTransport::Impl::readRecords(Followup& next) {
  std::vector<Datagram> records;
  // Bad records (forged, cut, replayed) are dropped by OpenSSL and leave the state as it is.
  const DtlsSession::Status status = session_->read(records);
  for (auto& record : records) {
    if (waitingRecords_ >= maxWaitingRecords) break;
    ++waitingRecords_;
    events_.emplace_back(std::move(record));
    next.events = true;
  }
  if (status == DtlsSession::Status::PeerClosed) setState(TransportState::Closed, next);
  if (status == DtlsSession::Status::Failed) setState(TransportState::Failed, next);
}

void DtlsTransport::Impl::setState(TransportState state, Followup& next) {
  if (state_ == state) return;
  state_ = state;
  if (state != TransportState::Connecting) ++timerGeneration_;  // the handshake timer is done
  events_.emplace_back(state);
  next.events = true;
}

void DtlsTransport::Impl::armTimer(Followup& next) {
  if (const auto delay = session_->retransmitDelay()) next.timer = Timer{++timerGeneration_, *delay};
}

void DtlsTransport::Impl::takeDatagrams(Followup& next) {
  for (auto& datagram : session_->takeDatagrams()) next.datagrams.push_back(std::move(datagram));
}

void DtlsTransport::Impl::onTimer(std::uint64_t generation) {
  Followup next;
  {
    const std::lock_guard lock(mutex_);
    if (generation != timerGeneration_ || state_ != TransportState::Connecting) return;
    if (session_->retransmitIfDue()) {
      armTimer(next);
    } else {
      setState(TransportState::Failed, next);
    }
    takeDatagrams(next);
  }
  complete(std::move(next));
}

void DtlsTransport::Impl::onHandshakeLimit() {
  Followup next;
  {
    const std::lock_guard lock(mutex_);
    if (state_ != TransportState::Connecting) return;
    setState(TransportState::Failed, next);
  }
  complete(std::move(next));
}

// Outside the lock: the lower transport's send is thread-safe, and callbacks may call us back.
void DtlsTransport::Impl::complete(Followup next) {
  for (const auto& datagram : next.datagrams) lower_->send(datagram);
  if (next.timer) {
    timers_.postAfter(next.timer->delay, [weak = owner_, generation = next.timer->generation] {
      if (auto owner = weak.lock()) owner->impl_->onTimer(generation);
    });
  }
  if (next.events) deliver();
}

// Whoever finds no one delivering runs the callbacks until the queue is empty, so that they come
// in order and one at a time whichever thread queued them.
void DtlsTransport::Impl::deliver() {
  std::unique_lock lock(mutex_);
  if (delivering_) return;
  delivering_ = true;
  deliverer_ = std::this_thread::get_id();
  while (!silenced_ && !events_.empty()) {
    const Event event = std::move(events_.front());
    events_.pop_front();
    if (std::holds_alternative<Datagram>(event)) --waitingRecords_;
    lock.unlock();
    dispatch(event);
    lock.lock();
  }
  delivering_ = false;
  deliverer_ = {};
  lock.unlock();
  delivered_.notify_all();
}

void DtlsTransport::Impl::dispatch(const Event& event) const {
  try {
    if (const auto* state = std::get_if<TransportState>(&event)) {
      if (watcher_) watcher_(*state);
    } else if (receiver_) {
      receiver_(std::get<Datagram>(event));
    }
  } catch (...) {
    // A callback's failure is its own; it must not unwind the lower transport's thread.
  }
}

Result<std::shared_ptr<DtlsTransport>> DtlsTransport::create(std::shared_ptr<DatagramTransport> lower,
                                                             std::shared_ptr<const Certificate> certificate,
                                                             Fingerprint expectedRemote, DtlsRole role,
                                                             EventLoop& timers) {
  if (!lower || !certificate) return fail("dtls: no lower transport or certificate");
  auto session = DtlsSession::create(*certificate, std::move(expectedRemote), role);
  if (!session) return std::unexpected(session.error());
  std::shared_ptr<DtlsTransport> transport(
      new DtlsTransport(std::make_unique<Impl>(lower, std::move(*session), timers)));
  transport->impl_->setOwner(transport);
  lower->setReceiver([weak = std::weak_ptr(transport)](std::span<const std::uint8_t> datagram) {
    if (auto owner = weak.lock()) owner->impl_->receive(datagram);
  });
  return transport;
}

DtlsTransport::DtlsTransport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DtlsTransport::~DtlsTransport() { impl_->close(); }

void DtlsTransport::start() { impl_->start(); }
void DtlsTransport::close() { impl_->close(); }
bool DtlsTransport::send(std::span<const std::uint8_t> datagram) { return impl_->send(datagram); }
void DtlsTransport::setReceiver(Receiver receiver) { impl_->setReceiver(std::move(receiver)); }
void DtlsTransport::setStateWatcher(StateWatcher watcher) { impl_->setStateWatcher(std::move(watcher)); }

}  // namespace corvia::rtc
