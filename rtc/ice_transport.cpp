/*
 * Runs one ICE connection on a libnice agent and carries datagrams over the pair it selects.
 * IceTransport::create plans the servers and starts an IceCore, to which the public methods
 * forward. Gathering, remote credentials and remote candidates reach the agent as tasks on the
 * GLib loop thread, while send calls it straight from the caller's thread. libnice's signals come
 * back to the loop thread, change the state under mutex_ and call the watchers once the lock is
 * released. A remote candidate may wait twice, for an mDNS lookup and for the remote credentials,
 * and the peer's end-of-candidates waits behind it. Closing sets closed_ first, and the tasks that
 * feed the agent check it before they act.
 */
#include "rtc/ice_transport.hpp"

#include <nice/agent.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#include "common/c_handle.hpp"
#include "rtc/glib_loop.hpp"
#include "rtc/ice_servers.hpp"
#include "rtc/ice_text.hpp"

namespace corvia::rtc {
namespace {

constexpr guint kComponent = 1;
// Bounds what a peer can make us store before setRemoteCredentials: the 101st waiting candidate is
// refused with an error.
constexpr std::size_t kMaxPendingCandidates = 100;
// A browser names one host candidate per local address; more names at once are a flood.
constexpr std::size_t kMaxLookups = 8;
// Bounds close() should a watcher block the loop thread; callbacks may then outlive it.
constexpr std::chrono::seconds kCloseBound{10};
// libnice keeps which TURN transport made a relayed candidate to itself, but it shows in the
// type preference of the candidate's priority (RFC 8445 section 5.1.2.1): 30 for UDP, 20 for
// TCP and TLS (NICE_CANDIDATE_TYPE_PREF_RELAYED_UDP in libnice's candidate-priv.h).
constexpr guint32 kRelayedUdpTypePreference = 30;

// The last reference is dropped on the loop thread, where the agent's sources run.
struct AgentUnref {
  void operator()(NiceAgent* agent) const {
    GlibLoop::instance().post([agent] { g_object_unref(agent); });
  }
};
using AgentPtr = std::unique_ptr<NiceAgent, AgentUnref>;

using CandidatePtr = CHandle<NiceCandidate, nice_candidate_free>;

using GText = CHandle<gchar, g_free>;

NiceRelayType niceRelayType(IceServerKind kind) {
  switch (kind) {
    case IceServerKind::TurnTcp: return NICE_RELAY_TYPE_TURN_TCP;
    case IceServerKind::TurnTls: return NICE_RELAY_TYPE_TURN_TLS;
    default: return NICE_RELAY_TYPE_TURN_UDP;
  }
}

// Folds libnice's component states into ours. Gathering and connecting both become Checking, so
// componentState sees the second as no change; a state not listed gives nullopt and leaves ours as
// it was.
std::optional<IceState> iceStateOf(guint state) {
  switch (state) {
    case NICE_COMPONENT_STATE_GATHERING:
    case NICE_COMPONENT_STATE_CONNECTING: return IceState::Checking;
    case NICE_COMPONENT_STATE_CONNECTED: return IceState::Connected;
    case NICE_COMPONENT_STATE_READY: return IceState::Completed;
    case NICE_COMPONENT_STATE_FAILED: return IceState::Failed;
    case NICE_COMPONENT_STATE_DISCONNECTED: return IceState::Disconnected;
    default: return std::nullopt;
  }
}

std::string candidateType(NiceCandidateType type) {
  switch (type) {
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE: return "srflx";
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE: return "prflx";
    case NICE_CANDIDATE_TYPE_RELAYED: return "relay";
    default: return "host";
  }
}

std::pair<std::string, int> addressOf(const NiceAddress& address) {
  char text[NICE_ADDRESS_STRING_LEN] = {};
  nice_address_to_string(&address, text);
  return {text, static_cast<int>(nice_address_get_port(&address))};
}

// What libnice's callbacks reach: shared with the loop thread, which holds it only while it
// works for it. Members below mutex_ are guarded by it; those marked "loop thread" are touched
// only there (or before the agent runs).
class IceCore : public std::enable_shared_from_this<IceCore> {
 public:
  IceCore(IceSettings settings, IceTransport::Watchers watchers, std::shared_ptr<HostResolver> resolver)
      : settings_(std::move(settings)), watchers_(std::move(watchers)), resolver_(std::move(resolver)) {}

  Status start(ServerPlan plan);

  [[nodiscard]] IceCredentials localCredentials() const { return local_; }
  void setRemoteCredentials(const IceCredentials& remote);
  void startGathering();
  [[nodiscard]] GatheringState gatheringState() const;
  [[nodiscard]] std::vector<std::string> localCandidates() const;
  Status addRemoteCandidate(std::string_view line);
  void addRemoteEndOfCandidates();
  [[nodiscard]] IceState state() const;
  [[nodiscard]] std::optional<SelectedPair> selectedPair() const;
  bool send(std::span<const std::uint8_t> datagram);
  void setReceiver(DatagramTransport::Receiver receiver);
  void setStateWatcher(DatagramTransport::StateWatcher watcher);
  void close();

  // Loop thread: what libnice reports.
  void localCandidate(std::string sdp);
  void gatheringDone();
  void componentState(guint niceState);
  void selectedPairChanged();
  void received(std::span<const std::uint8_t> datagram);

 private:
  Status addLocalAddresses();
  void connectSignals();
  void post(GlibLoop::Task task) { GlibLoop::instance().post(std::move(task)); }
  [[nodiscard]] bool closed() const;
  void gather();
  void addToAgent(std::vector<CandidatePtr> candidates);
  Status addPrepared(const std::string& line);
  Status resolveThenAdd(RemoteCandidate candidate);
  void resolved(const RemoteCandidate& candidate, const Result<std::string>& address);
  void lookupEnded();
  [[nodiscard]] CandidateInfo describe(const NiceCandidate& candidate, bool local) const;
  [[nodiscard]] std::string relayProtocol(const NiceCandidate& candidate) const;
  void teardown();

  // The three const members are set by the constructor and not changed after it, so any thread may
  // read them without the lock.
  const IceSettings settings_;
  const IceTransport::Watchers watchers_;
  const std::shared_ptr<HostResolver> resolver_;
  std::vector<RelayServer> relays_;  // set by start
  AgentPtr agent_;                   // set by start; lives until this does, so send never races close
  guint stream_ = 0;
  IceCredentials local_;
  std::vector<gulong> handlers_;  // loop thread
  SourcePtr gatheringTimer_;      // loop thread
  // Lets send test for a usable connection without taking mutex_ for each datagram. It is written
  // with mutex_ held, together with state_.
  std::atomic<bool> writable_{false};

  mutable std::mutex mutex_;
  bool closed_ = false;
  IceState state_ = IceState::New;
  GatheringState gathering_ = GatheringState::New;
  // Stays set after the first Connected or Completed, so going from one to the other does not tell
  // the state watcher Connected twice.
  bool reportedConnected_ = false;
  std::optional<IceCredentials> remote_;
  std::vector<CandidatePtr> pending_;  // until remote_ is known
  // The peer's end-of-candidates, held like pending_ until the credentials are known.
  bool endPending_ = false;
  std::size_t lookups_ = 0;       // mDNS names being resolved
  bool endAfterLookups_ = false;  // the peer's end-of-candidates, held until they are done
  std::vector<std::string> localCandidates_;
  std::optional<SelectedPair> selected_;
  // Shared so that a callback can be copied out under the lock and run without it; the copy keeps
  // the function alive if a setter replaces it meanwhile.
  std::shared_ptr<const DatagramTransport::Receiver> receiver_;
  std::shared_ptr<const DatagramTransport::StateWatcher> stateWatcher_;
};

using WeakCore = std::weak_ptr<IceCore>;

// GLib calls this when it drops the closure, after the handler is disconnected or the agent is
// finalized, so each handler owns its own WeakCore and none is freed early.
void deleteWeakCore(gpointer data, GClosure* /*closure*/) noexcept { delete static_cast<WeakCore*>(data); }

// libnice emits a signal on the thread of the call that raised it; every one is handled on the
// loop thread, so that watchers run there only.
template <class Work>
void onCore(gpointer data, Work work) {
  // The handler holds a weak reference, so a signal that arrives after the core has gone is
  // ignored. The strong one taken here keeps the core alive until the work has run, also when that
  // work is posted.
  auto core = static_cast<WeakCore*>(data)->lock();
  if (!core) return;
  if (GlibLoop::instance().onLoopThread()) {
    work(*core);
    return;
  }
  GlibLoop::instance().post([core = std::move(core), work = std::move(work)]() mutable { work(*core); });
}

template <class Body>
void guarded(Body body) noexcept {
  // This also catches what a watcher throws when onCore runs the work in place. Posted work runs
  // after this function has returned and is not covered by it.
  try {
    body();
  } catch (...) {  // nothing may unwind through libnice
  }
}

void onNewCandidate(NiceAgent* agent, NiceCandidate* candidate, gpointer data) noexcept {
  guarded([&] {
    // The text is made here, before any switch of thread, because the candidate belongs to libnice
    // and may be gone once the signal handler returns.
    const GText sdp(nice_agent_generate_local_candidate_sdp(agent, candidate));
    if (!sdp) return;
    onCore(data, [text = std::string(sdp.get())](IceCore& core) { core.localCandidate(text); });
  });
}

void onGatheringDone(NiceAgent* /*agent*/, guint /*stream*/, gpointer data) noexcept {
  guarded([&] { onCore(data, [](IceCore& core) { core.gatheringDone(); }); });
}

void onComponentState(NiceAgent* /*agent*/, guint /*stream*/, guint /*component*/, guint state, gpointer data) noexcept {
  guarded([&] { onCore(data, [state](IceCore& core) { core.componentState(state); }); });
}

void onSelectedPair(NiceAgent* /*agent*/, guint /*stream*/, guint /*component*/, NiceCandidate* /*local*/,
                    NiceCandidate* /*remote*/, gpointer data) noexcept {
  guarded([&] { onCore(data, [](IceCore& core) { core.selectedPairChanged(); }); });
}

// Attached on the loop context and detached there before the core can go.
void onReceive(NiceAgent* /*agent*/, guint /*stream*/, guint /*component*/, guint length, gchar* bytes,
               gpointer data) noexcept {
  // A raw pointer is enough here, unlike in the signal handlers: teardown detaches this callback
  // on the loop thread, and close keeps the core alive until that has run.
  guarded([&] {
    static_cast<IceCore*>(data)->received({reinterpret_cast<const std::uint8_t*>(bytes), length});
  });
}

Status IceCore::start(ServerPlan plan) {
  GlibLoop& loop = GlibLoop::instance();
  // Consent freshness (RFC 7675): a peer that vanishes fails the connection within about 30 s,
  // as it does in browsers; without it libnice would wait for ever.
  agent_.reset(nice_agent_new_full(loop.context(), NICE_COMPATIBILITY_RFC5245,
                                   NiceAgentOption(NICE_AGENT_OPTION_ICE_TRICKLE | NICE_AGENT_OPTION_CONSENT_FRESHNESS)));
  if (!agent_) return fail("cannot create the ICE agent");
  NiceAgent* agent = agent_.get();
  // The argument list is variadic and unchecked by the compiler: each value is cast to the exact
  // type of its property, and the closing nullptr ends the list.
  g_object_set(agent, "controlling-mode", gboolean(settings_.controlling), "ice-tcp", FALSE, "ice-udp", TRUE, "upnp",
               FALSE, "force-relay", gboolean(settings_.relayOnly), nullptr);
  if (plan.stun) {
    g_object_set(agent, "stun-server", plan.stun->first.c_str(), "stun-server-port", guint(plan.stun->second), nullptr);
  }
  if (auto added = addLocalAddresses(); !added) return added;
  // One component, which libnice numbers from 1 and kComponent names. The stream must exist before
  // relays are set and credentials read, since both are looked up by its id; 0 is libnice's
  // failure value.
  stream_ = nice_agent_add_stream(agent, 1);
  if (stream_ == 0) return fail("cannot add the ICE stream");
  for (const auto& relay : plan.relays) {
    if (!nice_agent_set_relay_info(agent, stream_, kComponent, relay.ip.c_str(), relay.port, relay.username.c_str(),
                                   relay.credential.c_str(), niceRelayType(relay.kind))) {
      return fail("libnice refused TURN server " + relay.ip);
    }
  }
  // Kept for relayProtocol, which matches a relayed candidate to its server. Moved only now
  // because the loop above still reads the plan.
  relays_ = std::move(plan.relays);
  gchar* ufrag = nullptr;
  gchar* pwd = nullptr;
  if (!nice_agent_get_local_credentials(agent, stream_, &ufrag, &pwd)) return fail("no local ICE credentials");
  // libnice hands both strings over to the caller; the owners free them after local_ has copied
  // the text.
  const GText ownedUfrag(ufrag);
  const GText ownedPwd(pwd);
  local_ = {ufrag, pwd};
  // Each failure above returns before this point, so a core that did not start leaves no handler
  // or receive callback in libnice pointing at it. Gathering starts later, so no candidate is
  // missed by connecting here.
  connectSignals();
  nice_agent_attach_recv(agent, stream_, kComponent, loop.context(), onReceive, this);
  return {};
}

Status IceCore::addLocalAddresses() {
  if (settings_.allowedAddresses.empty()) return fail("no local address may be used");
  for (const auto& ip : settings_.allowedAddresses) {
    NiceAddress address;
    nice_address_init(&address);
    if (!nice_address_set_from_string(&address, ip.c_str())) return fail("local address " + ip + " is not an IP address");
    nice_agent_add_local_address(agent_.get(), &address);
  }
  return {};
}

void IceCore::connectSignals() {
  const auto connect = [&](const char* signal, GCallback handler) {
    // weak_from_this needs a shared_ptr to own the core already, so start may not be called from
    // the constructor. The ids are kept for teardown to disconnect.
    handlers_.push_back(g_signal_connect_data(agent_.get(), signal, handler, new WeakCore(weak_from_this()),
                                              deleteWeakCore, GConnectFlags{}));
  };
  connect("new-candidate-full", G_CALLBACK(onNewCandidate));
  connect("candidate-gathering-done", G_CALLBACK(onGatheringDone));
  connect("component-state-changed", G_CALLBACK(onComponentState));
  connect("new-selected-pair-full", G_CALLBACK(onSelectedPair));
}

bool IceCore::closed() const {
  const std::lock_guard lock(mutex_);
  return closed_;
}

void IceCore::setRemoteCredentials(const IceCredentials& remote) {
  std::vector<CandidatePtr> pending;
  bool end = false;
  {
    // remote_ is set and pending_ emptied under one lock. A candidate added at the same time is
    // thus either in the list taken here or finds remote_ set and posts itself; none is left
    // behind in pending_.
    const std::lock_guard lock(mutex_);
    if (closed_) return;
    remote_ = remote;
    pending.swap(pending_);
    end = std::exchange(endPending_, false);
  }
  post([self = shared_from_this(), remote, pending = std::move(pending), end]() mutable {
    if (self->closed()) return;
    // Order matters within this task: the credentials go first, then the candidates that waited
    // for them, and the end-of-candidates last, since it tells libnice that no more will follow.
    nice_agent_set_remote_credentials(self->agent_.get(), self->stream_, remote.ufrag.c_str(), remote.pwd.c_str());
    self->addToAgent(std::move(pending));
    if (end) nice_agent_peer_candidate_gathering_done(self->agent_.get(), self->stream_);
  });
}

void IceCore::startGathering() {
  {
    const std::lock_guard lock(mutex_);
    if (closed_ || gathering_ != GatheringState::New) return;
    // Changed before the task is posted, so a second call returns at once and gatheringState shows
    // Gathering even if the loop has not yet run gather.
    gathering_ = GatheringState::Gathering;
  }
  post([self = shared_from_this()] { self->gather(); });
}

void IceCore::gather() {
  if (closed()) return;
  // With force-relay libnice may never finish gathering; the limit finishes it for us.
  gatheringTimer_ = GlibLoop::instance().addTimeout(settings_.gatheringLimit, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->gatheringDone();
  });
  // When libnice refuses to start, gathering is reported complete at once, so the watcher does not
  // have to wait for the limit.
  if (!nice_agent_gather_candidates(agent_.get(), stream_)) gatheringDone();
}

GatheringState IceCore::gatheringState() const {
  const std::lock_guard lock(mutex_);
  return gathering_;
}

std::vector<std::string> IceCore::localCandidates() const {
  const std::lock_guard lock(mutex_);
  return localCandidates_;
}

Status IceCore::addRemoteCandidate(std::string_view line) {
  auto candidate = RemoteCandidate::parse(line);
  if (!candidate) return std::unexpected(candidate.error().wrap("remote candidate"));
  if (!candidate->mdnsName().empty()) return resolveThenAdd(std::move(*candidate));
  return addPrepared(candidate->sdpLine());
}

// The caller is the signalling dispatcher, which must not wait for a name: the candidate
// follows on the resolver's thread once the address is known.
Status IceCore::resolveThenAdd(RemoteCandidate candidate) {
  // A copy, because mdnsName returns a reference into the candidate, which is moved into the
  // callback below while the name is still needed.
  const std::string name = candidate.mdnsName();
  {
    const std::lock_guard lock(mutex_);
    if (closed_) return fail("remote candidate: the ICE transport is closed");
    if (lookups_ >= kMaxLookups) return fail("remote candidate: too many mDNS names being resolved, " + name + " dropped");
    // Counted before the lookup is queued, since its callback may run on another thread before
    // resolve returns. With a limit of 8, the ninth name in flight is refused; the slot is given
    // back by lookupEnded, from resolved or from the refusal below.
    ++lookups_;
  }
  const bool queued = resolver_->resolve(
      name, [weak = weak_from_this(), candidate = std::move(candidate)](Result<std::string> address) {
        auto self = weak.lock();
        if (!self) return;
        self->resolved(candidate, address);
        // The last reference goes on the loop thread: the core owns its resolver, which cannot
        // end on a thread of its own.
        GlibLoop::instance().post([self = std::move(self)] {});
      });
  if (queued) return {};
  lookupEnded();
  return fail("remote candidate: the resolver is busy, " + name + " dropped");
}

void IceCore::resolved(const RemoteCandidate& candidate, const Result<std::string>& address) {
  // addRemoteCandidate has already returned success for this candidate, so a failure from here on,
  // in the lookup or in addPrepared, can reach the caller only through the watcher.
  Status added = address ? addPrepared(candidate.sdpLine(*address)) : std::unexpected(address.error());
  if (!added && watchers_.onRemoteCandidateDropped) {
    post([self = shared_from_this(), error = added.error().wrap("remote candidate dropped")] {
      if (!self->closed()) self->watchers_.onRemoteCandidateDropped(error);
    });
  }
  // Must come after addPrepared: ending the last lookup may release the held end-of-candidates,
  // which has to follow this candidate.
  lookupEnded();
}

void IceCore::lookupEnded() {
  bool end = false;
  {
    const std::lock_guard lock(mutex_);
    --lookups_;
    // The flag is read and cleared only when the count reaches 0. With two lookups in flight and
    // the end held, the first takes 2 to 1 and leaves the flag; the second takes 1 to 0, clears it
    // and passes the end on. That call is made outside the lock because it takes mutex_ itself.
    end = lookups_ == 0 && std::exchange(endAfterLookups_, false);
  }
  if (end) addRemoteEndOfCandidates();
}

Status IceCore::addPrepared(const std::string& line) {
  CandidatePtr candidate(nice_agent_parse_remote_candidate_sdp(agent_.get(), stream_, line.c_str()));
  if (!candidate) return fail("remote candidate: libnice cannot read " + line);
  {
    const std::lock_guard lock(mutex_);
    if (closed_) return fail("remote candidate: the ICE transport is closed");
    // Tested under the same lock that setRemoteCredentials uses to take pending_, so the candidate
    // cannot be queued after the queue was emptied.
    if (!remote_) {
      if (pending_.size() >= kMaxPendingCandidates) return fail("remote candidate: too many before the credentials");
      pending_.push_back(std::move(candidate));
      return {};
    }
  }
  std::vector<CandidatePtr> one;
  one.push_back(std::move(candidate));
  post([self = shared_from_this(), one = std::move(one)]() mutable {
    if (!self->closed()) self->addToAgent(std::move(one));
  });
  return {};
}

void IceCore::addToAgent(std::vector<CandidatePtr> candidates) {
  if (candidates.empty()) return;
  // Builds the GSList libnice expects without allocating nodes: three candidates give nodes 0, 1
  // and 2, linked in order, with a null next on the last. The vector is sized up front and does
  // not grow, so the links stay valid. The caller's candidates are freed when this returns.
  std::vector<GSList> list(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    list[i].data = candidates[i].get();
    list[i].next = i + 1 < list.size() ? &list[i + 1] : nullptr;
  }
  nice_agent_set_remote_candidates(agent_.get(), stream_, kComponent, list.data());  // copies them
}

void IceCore::addRemoteEndOfCandidates() {
  {
    const std::lock_guard lock(mutex_);
    if (closed_) return;
    // Lookups are tested before credentials. If the last lookup ends while the credentials are
    // still missing, lookupEnded calls this again and the end moves on to endPending_, from where
    // setRemoteCredentials delivers it.
    if (lookups_ > 0) {
      endAfterLookups_ = true;
      return;
    }
    if (!remote_) {
      endPending_ = true;
      return;
    }
  }
  post([self = shared_from_this()] {
    if (!self->closed()) nice_agent_peer_candidate_gathering_done(self->agent_.get(), self->stream_);
  });
}

IceState IceCore::state() const {
  const std::lock_guard lock(mutex_);
  return state_;
}

std::optional<SelectedPair> IceCore::selectedPair() const {
  const std::lock_guard lock(mutex_);
  return selected_;
}

bool IceCore::send(std::span<const std::uint8_t> datagram) {
  // False before the first connection, after a failure and after close. The agent itself lives as
  // long as the core, so a send that passes this test while close runs still has an agent to call.
  if (!writable_.load(std::memory_order_acquire)) return false;
  const gint sent = nice_agent_send(agent_.get(), stream_, kComponent, static_cast<guint>(datagram.size()),
                                    reinterpret_cast<const gchar*>(datagram.data()));
  // libnice returns the bytes sent or a negative value on error, for example when the socket would
  // block; anything but the full size is reported as not sent.
  return sent == static_cast<gint>(datagram.size());
}

void IceCore::setReceiver(DatagramTransport::Receiver receiver) {
  auto shared = std::make_shared<const DatagramTransport::Receiver>(std::move(receiver));
  const std::lock_guard lock(mutex_);
  receiver_ = std::move(shared);
}

void IceCore::setStateWatcher(DatagramTransport::StateWatcher watcher) {
  // Only stores the watcher: a state reached before this call is not repeated to it.
  auto shared = std::make_shared<const DatagramTransport::StateWatcher>(std::move(watcher));
  const std::lock_guard lock(mutex_);
  stateWatcher_ = std::move(shared);
}

void IceCore::close() {
  std::shared_ptr<const DatagramTransport::StateWatcher> watcher;
  {
    const std::lock_guard lock(mutex_);
    // A second call returns here at once, without waiting for a first one still in progress.
    if (closed_) return;
    closed_ = true;
    state_ = IceState::Closed;
    writable_ = false;
    // Taken under the lock and called after teardown. Only this state watcher is told of the
    // close; onStateChange is not called for Closed.
    watcher = stateWatcher_;
    pending_.clear();
  }
  // On the loop thread nothing else of ours runs meanwhile; once this returns, every callback
  // there sees closed_.
  (void)GlibLoop::instance().runAndWait(
      [self = shared_from_this(), watcher] {
        self->teardown();
        if (watcher && *watcher) (*watcher)(TransportState::Closed);
      },
      kCloseBound);
}

void IceCore::teardown() {
  // The GLib context holds its own reference to the source, so dropping ours would not stop the
  // timer; it has to be destroyed first.
  if (gatheringTimer_) g_source_destroy(gatheringTimer_.get());
  gatheringTimer_.reset();
  NiceAgent* agent = agent_.get();
  nice_agent_attach_recv(agent, stream_, kComponent, GlibLoop::instance().context(), nullptr, nullptr);
  // Disconnected before the stream is removed, so signals raised by the removal do not come back
  // to this core.
  for (const gulong handler : handlers_) g_signal_handler_disconnect(agent, handler);
  handlers_.clear();
  nice_agent_remove_stream(agent, stream_);
  // Frees TURN allocations on the servers; the task holds the agent until it is done.
  nice_agent_close_async(agent, nullptr, nullptr);
}

void IceCore::localCandidate(std::string sdp) {
  if (sdp.starts_with("a=")) sdp.erase(0, 2);
  {
    const std::lock_guard lock(mutex_);
    if (closed_) return;
    // Stored before the watcher is called, so a watcher that asks for localCandidates finds this
    // one in the list. The stored text starts at "candidate:", without "a=".
    localCandidates_.push_back(sdp);
  }
  if (watchers_.onLocalCandidate) watchers_.onLocalCandidate(sdp);
}

void IceCore::gatheringDone() {
  if (gatheringTimer_) g_source_destroy(gatheringTimer_.get());
  gatheringTimer_.reset();
  {
    const std::lock_guard lock(mutex_);
    // Completion can come from libnice's signal, from the timer or from a refused start; whichever
    // is first changes the state, and the others stop here, so the watcher is called once.
    if (closed_ || gathering_ == GatheringState::Complete) return;
    gathering_ = GatheringState::Complete;
  }
  if (watchers_.onGatheringComplete) watchers_.onGatheringComplete();
}

void IceCore::componentState(guint niceState) {
  const std::optional<IceState> state = iceStateOf(niceState);
  if (!state) return;
  const bool up = *state == IceState::Connected || *state == IceState::Completed;
  if (up) selectedPairChanged();  // known before anyone hears of the connection
  std::optional<TransportState> transport;
  std::shared_ptr<const DatagramTransport::StateWatcher> watcher;
  {
    const std::lock_guard lock(mutex_);
    // Drops repeats, such as connecting after gathering, which are both Checking, and anything
    // libnice reports after close has set Closed.
    if (closed_ || state_ == *state) return;
    state_ = *state;
    if (up && !reportedConnected_) {
      reportedConnected_ = true;
      writable_ = true;
      transport = TransportState::Connected;
    } else if (*state == IceState::Failed) {
      writable_ = false;
      // Only the first connection and a failure concern the layers above. Checking, Completed
      // after Connected, and Disconnected go to onStateChange alone, and Disconnected leaves
      // writable_ as it was.
      transport = TransportState::Failed;
    }
    watcher = stateWatcher_;
  }
  if (watchers_.onStateChange) watchers_.onStateChange(*state);
  if (transport && watcher && *watcher) (*watcher)(*transport);
}

void IceCore::selectedPairChanged() {
  NiceCandidate* local = nullptr;
  NiceCandidate* remote = nullptr;
  // Without a selected pair the earlier value of selected_ is kept. The candidates are turned into
  // text before mutex_ is taken, so no libnice pointer is stored and the lock is held only for the
  // move.
  if (closed() || !nice_agent_get_selected_pair(agent_.get(), stream_, kComponent, &local, &remote)) return;
  SelectedPair pair{.local = describe(*local, true), .remote = describe(*remote, false)};
  const std::lock_guard lock(mutex_);
  selected_ = std::move(pair);
}

CandidateInfo IceCore::describe(const NiceCandidate& candidate, bool local) const {
  auto [address, port] = addressOf(candidate.addr);
  const bool relayed = candidate.type == NICE_CANDIDATE_TYPE_RELAYED;
  return {.type = candidateType(candidate.type),
          .address = std::move(address),
          .port = port,
          .protocol = local && relayed ? relayProtocol(candidate) : "udp"};
}

// Only for local relayed candidates as nice_agent_get_selected_pair gives them: libnice's own
// copies (those of its signals) no longer know their TURN server.
std::string IceCore::relayProtocol(const NiceCandidate& candidate) const {
  NiceAddress server;
  nice_candidate_relay_address(&candidate, &server);
  const auto [ip, port] = addressOf(server);
  // The top 8 bits of a priority are its type preference. For example 30 * 2^24 + 65535 * 2^8 +
  // 255 = 520093695, and shifting right by 24 gives 30 again, because the lower terms stay below
  // 2^24. A preference of 20 makes udp false.
  const bool udp = (candidate.priority >> 24) == kRelayedUdpTypePreference;
  for (const auto& relay : relays_) {
    // Address and port alone are not enough, as one server may be listed for both UDP and TCP on
    // the same port; the preference tells those apart. Between TCP and TLS entries with equal
    // address and port, the first in relays_ decides.
    if (relay.ip != ip || relay.port != port || (relay.kind == IceServerKind::TurnUdp) != udp) continue;
    return relay.kind == IceServerKind::TurnTls ? "tls" : relay.kind == IceServerKind::TurnTcp ? "tcp" : "udp";
  }
  // No configured server matched. The preference still separates UDP from the rest, but not TLS
  // from TCP, so both read "tcp" here.
  return udp ? "udp" : "tcp";
}

void IceCore::received(std::span<const std::uint8_t> datagram) {
  std::shared_ptr<const DatagramTransport::Receiver> receiver;
  {
    const std::lock_guard lock(mutex_);
    if (closed_) return;
    receiver = receiver_;
  }
  // The bytes are libnice's buffer, lent for this call: a receiver that needs them later must copy
  // them.
  if (receiver && *receiver) (*receiver)(datagram);
}

}  // namespace

// Keeps IceCore, and with it libnice's types, out of the header, which only declares this class.
class IceTransport::Impl {
 public:
  std::shared_ptr<IceCore> core;
};

Result<std::shared_ptr<IceTransport>> IceTransport::create(const IceSettings& settings, Watchers watchers) {
  auto resolver = settings.resolver ? settings.resolver : HostResolver::system();
  // Planned before the core exists, so a server list that cannot be used fails without an agent
  // having been created. The resolver is moved into the core only after this use.
  auto plan = planServers(settings.servers, *resolver);
  if (!plan) return std::unexpected(plan.error());
  auto core = std::make_shared<IceCore>(settings, std::move(watchers), std::move(resolver));
  if (auto started = core->start(std::move(*plan)); !started) return std::unexpected(started.error());
  // The constructor is private, so std::make_shared cannot reach it and the object is made with
  // new.
  return std::shared_ptr<IceTransport>(new IceTransport(std::make_unique<Impl>(Impl{std::move(core)})));
}

IceTransport::IceTransport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// A no-op after an explicit close. Otherwise it waits for the loop thread as close does, within
// kCloseBound.
IceTransport::~IceTransport() { close(); }

IceCredentials IceTransport::localCredentials() const { return impl_->core->localCredentials(); }
void IceTransport::setRemoteCredentials(const IceCredentials& remote) { impl_->core->setRemoteCredentials(remote); }
void IceTransport::startGathering() { impl_->core->startGathering(); }
GatheringState IceTransport::gatheringState() const { return impl_->core->gatheringState(); }
std::vector<std::string> IceTransport::localCandidates() const { return impl_->core->localCandidates(); }
Status IceTransport::addRemoteCandidate(std::string_view line) { return impl_->core->addRemoteCandidate(line); }
void IceTransport::addRemoteEndOfCandidates() { impl_->core->addRemoteEndOfCandidates(); }
IceState IceTransport::state() const { return impl_->core->state(); }
std::optional<SelectedPair> IceTransport::selectedPair() const { return impl_->core->selectedPair(); }
bool IceTransport::send(std::span<const std::uint8_t> datagram) { return impl_->core->send(datagram); }
void IceTransport::setReceiver(Receiver receiver) { impl_->core->setReceiver(std::move(receiver)); }
void IceTransport::setStateWatcher(StateWatcher watcher) { impl_->core->setStateWatcher(std::move(watcher)); }
void IceTransport::close() { impl_->core->close(); }

}  // namespace corvia::rtc
