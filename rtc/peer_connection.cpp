/*
 * Negotiates a data-only peer connection and builds its layers bottom up: ICE when an offer is
 * made or taken, DTLS and SCTP once both descriptions exist. An offerer typically calls
 * createOffer, setLocalDescription, then setRemoteDescription; an answerer calls
 * setRemoteDescription, createAnswer, then setLocalDescription. Layer events are handled on the
 * loop, where ICE reaching Connected or Completed starts DTLS, and DTLS reaching Connected starts
 * SCTP. Callers and the loop share state under mutex_, and layer pointers are generally copied out
 * under it and used once it is released.
 */
#include "rtc/peer_connection.hpp"

#include <openssl/rand.h>

#include <future>

#include "rtc/dtls_transport.hpp"
#include "rtc/event_loop.hpp"
#include "rtc/sctp_transport.hpp"

namespace corvia::rtc {
namespace {

// What we announce: Chromium's own limit, so that 256 KiB messages cross both ways.
constexpr std::size_t kOurMaxMessageSize = 262144;

std::uint64_t randomSessionId() {
  std::uint64_t id = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id);
  return id & 0x3FFFFFFFFFFFFFFFULL;  // fits the signed 63 bits SDP parsers expect
}

}  // namespace

std::string_view stateName(PeerConnectionState state) {
  switch (state) {
    case PeerConnectionState::New: return "new";
    case PeerConnectionState::Connecting: return "connecting";
    case PeerConnectionState::Connected: return "connected";
    case PeerConnectionState::Disconnected: return "disconnected";
    case PeerConnectionState::Failed: return "failed";
    case PeerConnectionState::Closed: return "closed";
  }
  return "unknown";
}

std::string_view stateName(IceState state) {
  switch (state) {
    case IceState::New: return "new";
    case IceState::Checking: return "checking";
    case IceState::Connected: return "connected";
    case IceState::Completed: return "completed";
    case IceState::Failed: return "failed";
    case IceState::Disconnected: return "disconnected";
    case IceState::Closed: return "closed";
  }
  return "unknown";
}

// The certificate is made first because its fingerprint goes into our description and DTLS later
// uses the same one. The constructor is private, hence the plain new instead of make_shared.
Result<std::shared_ptr<PeerConnection>> PeerConnection::create(Configuration configuration) {
  auto certificate = Certificate::generate();
  if (!certificate) return std::unexpected(certificate.error().wrap("certificate"));
  return std::shared_ptr<PeerConnection>(new PeerConnection(std::move(configuration), std::move(*certificate)));
}

PeerConnection::PeerConnection(Configuration configuration, std::shared_ptr<const Certificate> certificate)
    : configuration_(std::move(configuration)),
      certificate_(std::move(certificate)),
      sessionId_(randomSessionId()),
      loop_(std::make_unique<EventLoop>()) {}

PeerConnection::~PeerConnection() { close(); }

// Queues work for the loop holding only a weak reference, so a waiting task doesn't keep the
// connection alive and does nothing once it is gone. While the work runs, the locked pointer keeps
// the connection from being destroyed under it.
template <class Work>
void PeerConnection::onLoop(Work work) {
  loop_->post([weak = weak_from_this(), work = std::move(work)]() mutable {
    if (auto self = weak.lock()) work(*self);
  });
}

// Creates the ICE layer and stores it in ice_; describeLocal reads its credentials, so this must
// come first. `controlling` is true for the offerer and false for the answerer.
Status PeerConnection::makeIce(bool controlling) {
  IceSettings settings{.servers = configuration_.iceServers,
                       .allowedAddresses = configuration_.allowedAddresses.value_or(allowedLocalAddresses(
                           listLocalAddresses(), configuration_.interfaceFilter, configuration_.ipFilter)),
                       .relayOnly = configuration_.relayOnly,
                       .controlling = controlling,
                       .gatheringLimit = configuration_.gatheringLimit,
                       .resolver = configuration_.resolver};
  // The connection owns the transport and the transport holds these watchers, so a strong pointer
  // here would form a cycle and neither would be freed.
  const std::weak_ptr<PeerConnection> weak = weak_from_this();
  IceTransport::Watchers watchers{
      .onLocalCandidate =
          [weak](const std::string& candidate) {
            if (auto self = weak.lock()) {
              self->onLoop([candidate](PeerConnection& pc) {
                if (pc.onIceCandidate) pc.onIceCandidate(candidate);
              });
            }
          },
      .onGatheringComplete =
          [weak] {
            if (auto self = weak.lock()) {
              {
                const std::lock_guard lock(self->mutex_);
                // Set here and not in the posted task, so waitForGatheringComplete can return even
                // while the loop is busy. Holding the mutex keeps the change from falling between
                // a waiter's check and its sleep, which would lose the wakeup.
                self->gatheringComplete_ = true;
              }
              self->gathered_.notify_all();
              self->onLoop([](PeerConnection& pc) {
                if (pc.onGatheringComplete) pc.onGatheringComplete();
              });
            }
          },
      .onStateChange =
          [weak](IceState state) {
            if (auto self = weak.lock()) self->onLoop([state](PeerConnection& pc) { pc.handleIceState(state); });
          },
      .onRemoteCandidateDropped =
          [weak](const Error& error) {
            if (auto self = weak.lock()) {
              self->onLoop([error](PeerConnection& pc) {
                if (pc.onRemoteCandidateDropped) pc.onRemoteCandidateDropped(error);
              });
            }
          },
  };
  auto ice = IceTransport::create(settings, std::move(watchers));
  if (!ice) return std::unexpected(ice.error().wrap("ice"));
  const std::lock_guard lock(mutex_);
  ice_ = std::move(*ice);
  return {};
}

// Accepts one remote description per connection. An offer creates the ICE layer here, while an
// answer finds the one createOffer made.
Status PeerConnection::setRemoteDescription(std::string_view type, std::string_view sdp) {
  auto remote = parseSessionDescription(sdp, type);
  if (!remote) return std::unexpected(remote.error());
  const bool offer = type == "offer";
  {
    const std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected(Error("the connection is closed"));
    if (remote_) return std::unexpected(Error("the remote description is already set"));
    // Both wrong cases are those where the two sides are equal: an offer when we already have a
    // local description (true == true), or an answer when we have none (false == false).
    if (offer == local_.has_value()) {
      return std::unexpected(Error(offer ? "an offer after our own offer" : "an answer without our offer"));
    }
  }
  if (offer) {
    if (auto made = makeIce(false); !made) return made;
  }
  std::shared_ptr<IceTransport> ice;
  std::vector<std::string> candidates;
  bool endOfCandidates = false;
  {
    const std::lock_guard lock(mutex_);
    remote_ = *remote;
    ice = ice_;
    // Candidates that came early are taken out of the queue and placed after those in the
    // description itself. From here on remote_ is set, so addIceCandidate passes new ones straight
    // to ICE.
    candidates = std::move(pendingCandidates_);
    candidates.insert(candidates.begin(), remote->candidates.begin(), remote->candidates.end());
    endOfCandidates = remote->endOfCandidates || pendingEndOfCandidates_;
  }
  // The order matters: credentials first, then the candidates that belong to them, and the end
  // mark only after the last known candidate.
  ice->setRemoteCredentials({remote->iceUfrag, remote->icePwd});
  for (const auto& candidate : candidates) (void)ice->addRemoteCandidate(candidate);  // a bad one is only skipped
  if (endOfCandidates) ice->addRemoteEndOfCandidates();
  // With an answer both descriptions are now known. With an offer the DTLS role still depends on
  // our answer, so the transports wait for setLocalDescription.
  if (!offer) return makeTransports();
  return {};
}

Result<std::string> PeerConnection::createOffer() {
  {
    const std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected(Error("the connection is closed"));
    if (remote_ || local_) return std::unexpected(Error("an offer has already been made or taken"));
  }
  if (auto made = makeIce(true); !made) return std::unexpected(made.error());
  // ActPass leaves the DTLS role to the answerer; makeTransports reads the choice from the answer.
  return describeLocal("offer", DtlsSetup::ActPass);
}

Result<std::string> PeerConnection::createAnswer() {
  DtlsSetup setup = DtlsSetup::Passive;
  {
    const std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected(Error("the connection is closed"));
    if (!remote_ || remote_->type != "offer") return std::unexpected(Error("no remote offer to answer"));
    // The browser offers actpass; we stay the DTLS server unless it insists on that role.
    if (remote_->setup == DtlsSetup::Passive) setup = DtlsSetup::Active;
  }
  return describeLocal("answer", setup);
}

// Builds our description, remembers it in local_ and returns its text. An answer repeats the
// offer's mid, and an offer uses "0". Candidates are left out because gathering hasn't begun;
// localDescription adds them on request.
Result<std::string> PeerConnection::describeLocal(std::string_view type, DtlsSetup setup) {
  const std::lock_guard lock(mutex_);
  const IceCredentials credentials = ice_->localCredentials();
  SessionDescription local{.type = std::string(type),
                           .mid = remote_ ? remote_->mid : "0",
                           .iceUfrag = credentials.ufrag,
                           .icePwd = credentials.pwd,
                           .iceLite = false,
                           .fingerprint = certificate_->fingerprint(),
                           .setup = setup,
                           .sctpPort = configuration_.sctpPort,
                           .maxMessageSize = kOurMaxMessageSize,
                           .candidates = {},
                           .endOfCandidates = false};
  local_ = local;
  return writeSessionDescription(local, sessionId_);
}

// Takes back the description this connection produced, then starts gathering. Only the type, ICE
// ufrag and fingerprint are compared, and local_ is not replaced, so edits to other parts of the
// text have no effect on the connection.
Status PeerConnection::setLocalDescription(std::string_view type, std::string_view sdp) {
  auto given = parseSessionDescription(sdp, type);
  if (!given) return std::unexpected(given.error());
  std::shared_ptr<IceTransport> ice;
  bool answer = false;
  {
    const std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected(Error("the connection is closed"));
    if (!local_ || local_->type != type || given->iceUfrag != local_->iceUfrag || given->fingerprint != local_->fingerprint) {
      return std::unexpected(Error("not the description this connection created"));
    }
    if (localSet_) return std::unexpected(Error("the local description is already set"));
    localSet_ = true;
    ice = ice_;
    answer = type == "answer";
  }
  // An answerer builds DTLS and SCTP before gathering starts, so that dtls_ is in place when ICE
  // connects and handleIceState looks for it.
  if (answer) {
    if (auto made = makeTransports(); !made) return made;
  }
  ice->startGathering();
  return {};
}

// Builds DTLS on ICE and SCTP on DTLS, wiring their events to this connection. Called from
// whichever step completes the pair of descriptions; it succeeds without doing anything if one is
// missing or the transports exist.
Status PeerConnection::makeTransports() {
  std::shared_ptr<IceTransport> ice;
  SessionDescription remote;
  bool dtlsServer = false;
  {
    const std::lock_guard lock(mutex_);
    if (!remote_ || !local_ || dtls_) return {};
    ice = ice_;
    remote = *remote_;
    // The answer settles the role. If we answered, Passive in our description makes us the server.
    // If we offered, Active in the peer's answer makes the peer the client and us the server;
    // otherwise we are the client.
    dtlsServer = local_->type == "answer" ? local_->setup == DtlsSetup::Passive : remote.setup == DtlsSetup::Active;
  }
  auto dtls = DtlsTransport::create(ice, certificate_, remote.fingerprint,
                                    dtlsServer ? DtlsRole::Server : DtlsRole::Client, *loop_);
  if (!dtls) return std::unexpected(dtls.error().wrap("dtls"));
  const std::weak_ptr<PeerConnection> weak = weak_from_this();
  (*dtls)->setStateWatcher([weak](TransportState state) {
    if (auto self = weak.lock()) self->onLoop([state](PeerConnection& pc) { pc.handleDtlsState(state); });
  });
  SctpSettings settings{.localPort = configuration_.sctpPort,
                        .remotePort = remote.sctpPort,
                        .remoteMaxMessageSize = remote.maxMessageSize,
                        .maxMessageSize = kOurMaxMessageSize,
                        .receiveBuffer = configuration_.sctpReceiveBuffer,
                        .dtlsClient = !dtlsServer};
  auto sctp = SctpTransport::create(*dtls, settings, *loop_);
  if (!sctp) return std::unexpected(sctp.error().wrap("sctp"));
  // Both already run on the loop.
  (*sctp)->onDataChannel = [weak](std::shared_ptr<DataChannel> channel) {
    if (auto self = weak.lock(); self && self->onDataChannel) self->onDataChannel(std::move(channel));
  };
  (*sctp)->onStateChange = [weak](TransportState state) {
    if (auto self = weak.lock(); self && state == TransportState::Failed) self->setState(PeerConnectionState::Failed);
  };
  // Both pointers are stored under one lock and only after both layers were created, so a failure
  // above leaves neither set and createDataChannel keeps refusing.
  const std::lock_guard lock(mutex_);
  dtls_ = std::move(*dtls);
  sctp_ = std::move(*sctp);
  return {};
}

Status PeerConnection::addIceCandidate(std::string_view candidate) {
  std::shared_ptr<IceTransport> ice;
  {
    const std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected(Error("the connection is closed"));
    if (!remote_) {
      if (candidate.empty()) {
        // Early candidates are held until the remote description arrives. The queue stops at 256
        // entries; further ones are ignored, yet the call still reports success.
        pendingEndOfCandidates_ = true;
      } else if (pendingCandidates_.size() < 256) {
        pendingCandidates_.emplace_back(candidate);
      }
      return {};
    }
    ice = ice_;
  }
  if (candidate.empty()) {
    ice->addRemoteEndOfCandidates();
    return {};
  }
  return ice->addRemoteCandidate(candidate);
}

bool PeerConnection::waitForGatheringComplete(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Closing also ends the wait, so the flag is tested again: a close one second into a five-second
  // limit returns false at once, unless gathering had already finished.
  return gathered_.wait_for(lock, limit, [&] { return gatheringComplete_ || closed_; }) && gatheringComplete_;
}

// Gives an empty string until an offer or answer has been created. After close() the ICE layer is
// gone, so the text then carries no candidates.
std::string PeerConnection::localDescription() const {
  std::shared_ptr<IceTransport> ice;
  std::optional<SessionDescription> local;
  bool complete = false;
  {
    const std::lock_guard lock(mutex_);
    local = local_;
    ice = ice_;
    // Read before the candidates are fetched. If gathering ends in between, the text merely lacks
    // the end mark; the reverse order could mark a list as complete that misses its last
    // candidates.
    complete = gatheringComplete_;
  }
  if (!local) return {};
  if (ice) local->candidates = ice->localCandidates();
  local->endOfCandidates = complete;
  return writeSessionDescription(*local, sessionId_);
}

Result<std::shared_ptr<DataChannel>> PeerConnection::createDataChannel(const std::string& label,
                                                                       const DataChannelInit& init,
                                                                       const Wiring& wire) {
  using Made = Result<std::shared_ptr<DataChannel>>;
  std::shared_ptr<SctpTransport> sctp;
  {
    const std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected(Error("the connection is closed"));
    sctp = sctp_;
  }
  if (!sctp) return std::unexpected(Error("data channels come after both descriptions are set"));
  // Captures by value because the task may still run after a caller on another thread has timed
  // out and its arguments are gone. Channel creation and wiring share one loop task, so no other
  // loop task can run between them.
  auto make = [sctp, label, init, wire]() -> Made {
    auto channel = sctp->createDataChannel(label, init);
    if (channel && wire) wire(**channel);
    return channel;
  };
  // Posting and waiting from the loop thread would block the very thread that has to run the task.
  if (loop_->onLoopThread()) return make();
  // Shared with the task, so a result that arrives after the caller gave up still has somewhere to
  // go.
  auto made = std::make_shared<std::promise<Made>>();
  loop_->post([made, make] { made->set_value(make()); });
  auto future = made->get_future();
  // A loop that stops meanwhile drops the task.
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    return std::unexpected(Error("the connection is closed"));
  }
  return future.get();
}

// Runs on the loop. Connected and Completed may both arrive, and ICE may reconnect later, so
// dtlsStarted_ lets only the first of these start DTLS.
void PeerConnection::handleIceState(IceState state) {
  std::shared_ptr<DtlsTransport> toStart;
  {
    const std::lock_guard lock(mutex_);
    if (closed_) return;
    iceState_ = state;
    if ((state == IceState::Connected || state == IceState::Completed) && dtls_ && !dtlsStarted_) {
      dtlsStarted_ = true;
      toStart = dtls_;
    }
  }
  if (onIceConnectionStateChange) onIceConnectionStateChange(state);
  if (toStart) toStart->start();
  switch (state) {
    case IceState::Checking: setState(PeerConnectionState::Connecting); break;
    case IceState::Failed: setState(PeerConnectionState::Failed); break;
    case IceState::Disconnected: setState(PeerConnectionState::Disconnected); break;
    // ICE alone doesn't make the connection Connected on first setup; that waits for
    // handleDtlsState.
    case IceState::Connected:
    case IceState::Completed: {
      // Back from a disconnection with DTLS still up.
      if (connectionState() == PeerConnectionState::Disconnected) setState(PeerConnectionState::Connected);
      break;
    }
    default: break;
  }
}

void PeerConnection::handleDtlsState(TransportState state) {
  std::shared_ptr<SctpTransport> sctp;
  {
    const std::lock_guard lock(mutex_);
    if (closed_) return;
    sctp = sctp_;
  }
  switch (state) {
    case TransportState::Connecting: setState(PeerConnectionState::Connecting); break;
    case TransportState::Connected:
      // SCTP is started before Connected is reported, so a callback for that state finds it
      // already under way.
      if (sctp) sctp->start();
      setState(PeerConnectionState::Connected);
      break;
    case TransportState::Failed: setState(PeerConnectionState::Failed); break;
    case TransportState::Closed: setState(PeerConnectionState::Closed); break;
    default: break;
  }
}

// Records a state and reports it outside the lock. Repeats are swallowed, and Failed and Closed
// are final: a late Connected after Failed changes nothing. Once closed_ is set nothing is
// reported, so close() itself triggers no state callback.
void PeerConnection::setState(PeerConnectionState state) {
  {
    const std::lock_guard lock(mutex_);
    if (closed_ || state_ == state || state_ == PeerConnectionState::Failed || state_ == PeerConnectionState::Closed) {
      return;
    }
    state_ = state;
  }
  if (onConnectionStateChange) onConnectionStateChange(state);
}

PeerConnectionState PeerConnection::connectionState() const {
  const std::lock_guard lock(mutex_);
  // closed_ outranks the stored state, so a connection that failed and was then closed reads as
  // Closed.
  return closed_ ? PeerConnectionState::Closed : state_;
}

IceState PeerConnection::iceConnectionState() const {
  const std::lock_guard lock(mutex_);
  return closed_ ? IceState::Closed : iceState_;
}

std::optional<SelectedPair> PeerConnection::selectedPair() const {
  std::shared_ptr<IceTransport> ice;
  {
    const std::lock_guard lock(mutex_);
    ice = ice_;
  }
  return ice ? ice->selectedPair() : std::nullopt;
}

// Can be called repeatedly; the first call does the work and later ones return at once. The layers
// are moved out under the lock and closed outside it, since closing may call back into methods
// that take the mutex.
void PeerConnection::close() {
  std::shared_ptr<IceTransport> ice;
  std::shared_ptr<DtlsTransport> dtls;
  std::shared_ptr<SctpTransport> sctp;
  {
    const std::lock_guard lock(mutex_);
    if (closed_) return;
    // Set before any layer closes, so state handlers that run from now on return early and new
    // descriptions, candidates and channels are refused.
    closed_ = true;
    ice = std::move(ice_);
    dtls = std::move(dtls_);
    sctp = std::move(sctp_);
  }
  gathered_.notify_all();
  // Top down, so that each layer still has the one below for its goodbye.
  if (sctp) sctp->close();
  if (dtls) dtls->close();
  if (ice) ice->close();
  // Stopped last because DTLS and SCTP were given this loop and may still use it while closing.
  loop_->stop();
}

}  // namespace corvia::rtc
