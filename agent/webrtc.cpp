/*
 * Keeps the agent's WebRTC sessions, from a browser's offer through the answer to their
 * retirement. An offer first takes its place in sessions_ and is then negotiated on the calling
 * task, while candidates that arrive before its peer exists wait in the session. The map is read
 * and changed under mu_, but the slow negotiation steps run without it, so a session can be
 * replaced meanwhile and negotiate checks for that before it answers. Byes, replacements,
 * evictions, sweeps and forced closes all end in retire, which leaves the closing of the peer to a
 * background runner.
 */
#include "agent/webrtc.hpp"

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <set>
#include <thread>

#include "agent/task_runner.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace corvia::agent {
namespace {

void log(std::string_view text) { agentLog("WebRTC", text); }


// Disconnected counts as ended only for a new offer from the same sender, who has evidently come
// back; sweep gives that state time to recover.
bool endedState(PeerState state) {
  return state == PeerState::Disconnected || state == PeerState::Failed || state == PeerState::Closed;
}

}  // namespace

JSON toJSON(const SessionInfo& info) {
  return JSON{{"id", info.ID},         {"email", info.Email},   {"name", info.Name},
              {"conn_type", info.ConnType}, {"created_at", info.CreatedAt}, {"uptime_seconds", info.Uptime},
              {"state", info.State}};
}

// The limit counts bytes and excludes the ellipsis: at limit 60, a text of 60 bytes is unchanged
// and one of 61 becomes its first 60 bytes plus the ellipsis.
std::string cutText(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  return std::string(text.substr(0, limit)) + "\u2026";
}

namespace {
// Closes handed over and not yet finished.
std::atomic<int> closing{0};

// Closes only: the connections that can exist at once are bounded by the sessions, their slots
// and the negotiations the background runner holds, so this queue never fills.
TaskRunner& closingTasks() {
  // Never deleted, so a close still running while the process exits does not meet a destroyed
  // runner.
  static auto* runner = new TaskRunner("closing tasks", {.maxThreads = 2, .maxQueued = 1024});
  return *runner;
}
}  // namespace

// Retire calls this with mu_ held, and onPrimaryState takes mu_ as well. A close made on the spot
// that waited for such a callback would deadlock, and a slow one would hold up every other
// session.
void closeInBackground(std::shared_ptr<Peer> pc) {
  if (!pc) return;
  // Raised before posting, as the task may finish before post returns and would otherwise take the
  // count below zero.
  closing.fetch_add(1);
  const bool posted = closingTasks().post([pc] {
    pc->close();
    closing.fetch_sub(1, std::memory_order_release);
  });
  if (!posted) {
    closing.fetch_sub(1, std::memory_order_release);
    log("cannot start closing a peer connection");
  }
}

// The acquire pairs with the release after close, so a caller that reads 0 also sees the effects
// of the finished closes.
int closesInFlight() { return closing.load(std::memory_order_acquire); }

std::size_t backgroundThreads() { return closingTasks().threads() + backgroundTasks().threads(); }

// Cut before quoting, so that a long id still ends in its closing quote.
std::string quoteId(std::string_view id) { return goQuote(cutText(id, kPeerTextBytes)); }

WebRTCHandler::WebRTCHandler(Config cfg, WebRTCDeps deps, WebRTCTimings timings)
    : cfg_(std::move(cfg)), deps_(std::move(deps)), timings_(timings) {}

// The unused Lock parameter makes callers show that they hold mu_. They must pass their own
// shared_ptr, not the one inside sessions_, because the erase destroys that one, and must not be
// iterating over the map. A session without a peer is fine, as closeInBackground ignores null.
void WebRTCHandler::retire(const std::shared_ptr<Session>& session, const Lock& /*held*/) {
  closeInBackground(session->pc);
  closeAux(*session);
  session->proxy->CancelAll();
  sessions_.erase(session->id);
}

// Compares the session and not just the id, since a newer offer may have taken the same id in the
// meantime and must stay.
void WebRTCHandler::removeIfStill(const std::shared_ptr<Session>& session) {
  const Lock lock(mu_);
  const auto found = sessions_.find(session->id);
  if (found != sessions_.end() && found->second == session) sessions_.erase(found);
}

// The action captures the handler's address and must not outlive it. A second bye finds no session
// and does nothing.
std::function<void()> WebRTCHandler::byeAction(const std::string& id) {
  return [this, id] {
    const Lock lock(mu_);
    const auto found = sessions_.find(id);
    if (found == sessions_.end()) return;
    const auto session = found->second;
    retire(session, lock);
    log("Session " + quoteId(id) + " closed gracefully (bye)");
  };
}

void WebRTCHandler::HandleOffer(const std::string& offerSDP, const std::string& reqID, const std::string& answerType,
                                const std::string& senderEmail, const std::string& senderName) {
  negotiate(registerOffer(reqID, senderEmail, senderName), offerSDP, reqID, answerType);
}

std::shared_ptr<Session> WebRTCHandler::registerOffer(const std::string& reqID, const std::string& senderEmail,
                                                      const std::string& senderName) {
  // The request id wins, then the sender; offers with neither share the one session "default",
  // each replacing the last.
  const std::string id = !reqID.empty() ? reqID : !senderEmail.empty() ? senderEmail : "default";
  log("Handling offer (session=" + quoteId(id) + " req_id=" + quoteId(reqID) + " sender=" + quoteId(senderEmail) + ")");

  auto session = std::make_shared<Session>();
  {
    const Lock lock(mu_);
    if (const auto found = sessions_.find(id); found != sessions_.end()) {
      const auto previous = found->second;
      // Tested before retire, so a mismatch returns null with sessions_ unchanged.
      if (previous->sender != senderEmail) {
        log("Offer for session " + quoteId(id) + " from another sender refused");
        return nullptr;
      }
      retire(previous, lock);
      log("Closed previous session " + quoteId(id));
    }
    if (!senderEmail.empty()) {
      // Collected first, because retire erases from the map being iterated. Sessions without a
      // peer are still negotiating and are passed over.
      std::vector<std::shared_ptr<Session>> stale;
      for (const auto& [key, other] : sessions_) {
        if (other->pc && other->sender == senderEmail && endedState(other->pc->connectionState())) {
          stale.push_back(other);
        }
      }
      for (const auto& other : stale) {
        log("Cleaning stale session " + quoteId(other->id) + " from " + quoteId(senderEmail) + " (state=" +
            std::string(rtc::stateName(other->pc->connectionState())) + ")");
        retire(other, lock);
      }
    }
    // Negotiating offers are bounded apart from admitted sessions, which they never evict.
    evictOldest(false, kMaxSessions, "Too many offers negotiating, dropping the oldest: ", lock);
    session->id = id;
    session->sender = senderEmail;
    session->proxy = deps_.makeProxy(cfg_.FlaskURL, cfg_.DeviceID);
    session->proxy->SetHandler(this);
    session->createdAt = std::chrono::system_clock::now();
    session->touch();
    // From here on AddCandidate finds the session and, as it has no peer yet, buffers what
    // arrives.
    sessions_[id] = session;
  }
  // Set after mu_ is released; ListSessions skips sessions without a peer, so it does not show
  // this one before its names are in place.
  session->proxy->SetSenderEmail(senderEmail);
  session->proxy->SetSenderName(senderName);
  return session;
}

// Makes room for one more session of the given kind, so it must run before that one is added. At a
// limit of 4 with 4 present the oldest goes and the newcomer is the fourth again; with 3 present
// nothing happens. The limit must be at least 1, or an empty map would leave no oldest to retire.
void WebRTCHandler::evictOldest(bool admitted, std::size_t limit, std::string_view why, const Lock& held) {
  std::shared_ptr<Session> oldest;
  std::size_t count = 0;
  for (const auto& [key, other] : sessions_) {
    if (other->admitted != admitted) continue;
    ++count;
    if (!oldest || other->createdAt < oldest->createdAt) oldest = other;
  }
  if (count < limit) return;
  log(std::string(why) + quoteId(oldest->id));
  retire(oldest, held);
}

// Moves a session from the negotiating count to the admitted one, evicting the oldest admitted
// session if that is full. False means the session was removed or replaced and nothing was
// changed.
bool WebRTCHandler::admit(const std::shared_ptr<Session>& session) {
  const Lock lock(mu_);
  const auto found = sessions_.find(session->id);
  if (found == sessions_.end() || found->second != session) return false;
  evictOldest(true, kMaxSessions, "Max sessions reached, closing oldest: ", lock);
  session->admitted = true;
  return true;
}

void WebRTCHandler::negotiate(const std::shared_ptr<Session>& session, const std::string& offerSDP,
                              const std::string& reqID, const std::string& answerType) {
  const std::string& id = session->id;
  // The session owns the peer and the peer's callbacks refer to the session; a strong reference
  // here would form a cycle that keeps both alive.
  const std::weak_ptr<Session> weak = session;
  PeerEvents events{
      .onConnectionState =
          [this, weak](PeerState state) {
            if (auto alive = weak.lock()) onPrimaryState(alive, state);
          },
      .onIceState = [](rtc::IceState state) { log("ICEConnectionState \u2192 " + std::string(rtc::stateName(state))); },
      .onLocalCandidate = [](const std::string& candidate) { log("Local candidate: " + candidate); },
      .onGatheringComplete = [] { log("Local ICE gathering complete (nil candidate)"); },
      .onDataChannel =
          [this, weak, bye = byeAction(id)](std::shared_ptr<rtc::DataChannel> channel) {
            if (auto alive = weak.lock()) deps_.wireChannel(channel, alive, bye);
          },
  };
  auto made = deps_.makePeer(deps_.primaryConfiguration(), std::move(events));
  if (!made) {
    log("NewPeerConnection error: " + made.error().message);
    // No peer was made, so only the map entry has to go.
    removeIfStill(session);
    return;
  }
  const std::shared_ptr<Peer> pc = *made;
  {
    const Lock lock(mu_);
    session->pc = pc;
  }
  session->proxy->SetPC(pc);

  // Runs without mu_ held, so the peer can be closed directly. The entry goes only if it is still
  // this session's.
  const auto fail = [&](std::string_view step, const Error& error) {
    log(std::string(step) + " error: " + error.message);
    pc->close();
    removeIfStill(session);
  };
  // Comes before admit, so an offer that cannot be applied never pushes out an admitted session.
  if (auto applied = pc->setRemoteDescription("offer", offerSDP); !applied) return fail("SetRemoteDescription", applied.error());
  // A session removed meanwhile ends as superseded after the wait, as any other.
  (void)admit(session);
  auto answer = pc->createAnswer();
  if (!answer) return fail("CreateAnswer", answer.error());
  // Setting the local description starts the ICE gathering that is awaited below.
  if (auto applied = pc->setLocalDescription("answer", *answer); !applied) {
    return fail("SetLocalDescription", applied.error());
  }

  std::vector<CandidateInit> buffered;
  {
    const Lock lock(mu_);
    // With session->pc set, AddCandidate no longer buffers, so this swap takes all there will be.
    // They are applied after the lock is released.
    buffered.swap(session->pendingCandidates);
  }
  for (const auto& candidate : buffered) {
    // A candidate that fails is logged and skipped; the others may still connect.
    if (auto added = pc->addIceCandidate(candidate); !added) {
      log("AddICECandidate (buffered) error: " + added.error().message);
    } else {
      log("Applied buffered candidate: " + cutText(candidate.candidate, 60));
    }
  }

  log("Waiting for ICE gathering (max " + goDuration(timings_.gatheringLimit) + ")...");
  // Local candidates are only logged as they appear, so the browser learns of them from the
  // answer's SDP alone. That is why the answer waits for gathering, and why it goes out after the
  // limit with those found so far.
  log(pc->waitForGatheringComplete(timings_.gatheringLimit) ? "ICE gathering complete"
                                                           : "ICE gathering timeout \u2014 sending partial answer");
  {
    const Lock lock(mu_);
    const auto found = sessions_.find(id);
    if (found == sessions_.end() || found->second != session) {
      log("Offer superseded by newer connection, discarding stale answer (session=" + quoteId(id) + ")");
      // If the session was retired before its peer was stored, retire had nothing to close, and
      // this is the close that ends the peer. It goes to the background because mu_ is held.
      closeInBackground(pc);
      return;
    }
  }
  // Read only now, so that the description includes the gathered candidates.
  const JSON payload{{"type", "answer"}, {"sdp", deps_.sanitizeSDP(pc->localDescription())}};
  if (auto sent = deps_.send(answerType, reqID, payload); !sent) {
    log("SendAnswer error: " + sent.error().message);
    // The map entry stays behind, and a later sweep removes it on finding the peer closed.
    pc->close();
    return;
  }
  log("Answer sent for session " + quoteId(id) + ", waiting for browser to connect...");
  log("Active sessions: " + std::to_string(sessionCount()));
}

void WebRTCHandler::onPrimaryState(const std::shared_ptr<Session>& session, PeerState state) {
  agentLog("WebRTC", "[" + peerText(session->id) + "] ConnectionState \u2192 " + std::string(rtc::stateName(state)));
  std::shared_ptr<Peer> pc;
  {
    const Lock lock(mu_);
    // Copied under the lock and used after it. It is null when an event arrives before negotiate
    // has stored the peer, and such an event is only logged.
    pc = session->pc;
  }
  if (!pc) return;
  switch (state) {
    case PeerState::Connected:
      // The check runs apart from the callback. It holds its own copies of the classifier, peer
      // and proxy, so it needs neither the session nor the handler to live on.
      if (!backgroundTasks().post([classify = deps_.connectionType, pc, proxy = session->proxy] {
            proxy->SetConnType(classify(*pc));
          })) {
        log("[" + peerText(session->id) + "] cannot start the connection type check");
      }
      break;
    // ICE can recover from this state by itself; sweep removes the session if it stays idle longer
    // than disconnectedIdle.
    case PeerState::Disconnected:
      log("[" + peerText(session->id) + "] Disconnected \u2014 waiting for ICE recovery (not closing)");
      break;
    case PeerState::Failed:
      // Not closed within the peer's own callback. The entry is left to sweep.
      closeInBackground(pc);
      break;
    default:
      break;
  }
}

// Only the session registered under the candidate's own id: a candidate sent to another
// session would make its connection probe addresses of the sender's choosing.
void WebRTCHandler::AddCandidate(const std::string& reqID, const CandidateInit& candidate) {
  // The outcome is settled under the lock, while logging and addIceCandidate follow once it is
  // released.
  enum class Outcome { NoSession, Apply, Buffered, TooMany } outcome = Outcome::NoSession;
  std::shared_ptr<Peer> pc;
  {
    const Lock lock(mu_);
    if (const auto found = sessions_.find(reqID); found != sessions_.end()) {
      Session& session = *found->second;
      if (session.pc) {
        outcome = Outcome::Apply;
        // The copy keeps the peer alive even if the session is retired before the candidate is
        // applied.
        pc = session.pc;
      } else if (session.pendingCandidates.size() < kMaxPendingCandidates) {
        outcome = Outcome::Buffered;
        session.pendingCandidates.push_back(candidate);
      } else {
        outcome = Outcome::TooMany;
      }
    }
  }
  switch (outcome) {
    case Outcome::NoSession:
      log("No session for candidate (reqID=" + quoteId(reqID) + "), dropped");
      break;
    case Outcome::Buffered:
      log("Buffered candidate for session " + quoteId(reqID) + ": " + cutText(candidate.candidate, 60));
      break;
    case Outcome::TooMany:
      log("Too many buffered candidates for session " + quoteId(reqID) + ", dropped");
      break;
    case Outcome::Apply:
      if (auto added = pc->addIceCandidate(candidate); !added) {
        log("AddICECandidate error: " + added.error().message);
      } else {
        log("Added remote candidate: " + cutText(candidate.candidate, 60));
      }
      break;
  }
}

void WebRTCHandler::sweep() {
  const Lock lock(mu_);
  const auto now = Session::Clock::now();
  std::vector<std::shared_ptr<Session>> all;
  // A copy of the map's sessions, since retire erases entries during the loop below.
  for (const auto& [id, session] : sessions_) all.push_back(session);
  for (const auto& session : all) {
    if (!session->pc) {
      log("Cleanup: removing session " + quoteId(session->id) + " (nil PC)");
      // A negotiation still under way for this session later finds itself superseded and closes
      // its own peer.
      retire(session, lock);
      continue;
    }
    const PeerState state = session->pc->connectionState();
    // Running requests count as activity, so a long transfer is not taken for idleness. This has
    // to precede the idle computation.
    if (state == PeerState::Connected && session->proxy->ActiveRequestCount() > 0) session->touch();
    const auto idle = now - session->lastActivity();
    // Failed and Closed go at once, Disconnected after its own limit, and the remaining states,
    // those still connecting included, after idleLimit.
    const bool remove = state == PeerState::Failed || state == PeerState::Closed ||
                        (state == PeerState::Disconnected && idle > timings_.disconnectedIdle) ||
                        (state != PeerState::Disconnected && idle > timings_.idleLimit);
    if (!remove) continue;
    log("Cleanup: removing session " + quoteId(session->id) + " (state=" + std::string(rtc::stateName(state)) +
        ", idle=" + goDuration(std::chrono::round<std::chrono::seconds>(idle)) + ")");
    retire(session, lock);
  }
}

void WebRTCHandler::cleanupLoop(std::stop_token stop) {
  std::mutex sleeping;
  std::condition_variable_any wake;
  for (;;) {
    std::unique_lock lock(sleeping);
    // The predicate is constantly false, so a spurious wake-up does not cause an early sweep. A
    // stop request ends the wait at once, and the first sweep comes only after a full interval.
    if (wake.wait_for(lock, stop, timings_.sweepEvery, [] { return false; }) || stop.stop_requested()) return;
    sweep();
  }
}

namespace {
// An empty viewer sees all sessions, any other only those with exactly its sender text.
bool visibleTo(const Session& session, const std::string& viewer) { return viewer.empty() || session.sender == viewer; }
}  // namespace

std::vector<SessionInfo> WebRTCHandler::ListSessions(const std::string& viewer) {
  const Lock lock(mu_);
  const auto now = std::chrono::system_clock::now();
  std::vector<SessionInfo> infos;
  for (const auto& [id, session] : sessions_) {
    if (!session->pc || !visibleTo(*session, viewer)) continue;
    infos.push_back(SessionInfo{
        .ID = id,
        .Email = session->proxy->senderEmail(),
        .Name = session->proxy->senderName(),
        .ConnType = session->proxy->connType(),
        .CreatedAt = rfc3339(session->createdAt),
        .Uptime = std::chrono::duration_cast<std::chrono::seconds>(now - session->createdAt).count(),
        .State = std::string(rtc::stateName(session->pc->connectionState())),
    });
  }
  return infos;
}

bool WebRTCHandler::CloseSession(const std::string& id, const std::string& viewer) {
  const Lock lock(mu_);
  const auto found = sessions_.find(id);
  // An unknown id and another sender's session give the same answer, so a viewer cannot tell
  // whether such a session exists.
  if (found == sessions_.end() || !visibleTo(*found->second, viewer)) return false;
  const auto session = found->second;
  retire(session, lock);
  log("Session " + quoteId(id) + " force-closed by owner");
  return true;
}

std::size_t WebRTCHandler::CloseSessionsOf(const std::vector<std::string>& emails) {
  std::set<std::string> revoked;
  // Both sides are lowered, so a difference in ASCII case does not keep a session open.
  for (const auto& email : emails) revoked.insert(toLowerASCII(email));
  const Lock lock(mu_);
  // Gathered before retiring, which changes the map. The result counts sessions, and one user may
  // have several.
  std::vector<std::pair<std::string, std::shared_ptr<Session>>> ending;
  for (const auto& [id, session] : sessions_) {
    if (revoked.contains(toLowerASCII(session->sender))) ending.emplace_back(id, session);
  }
  for (const auto& [id, session] : ending) {
    retire(session, lock);
    log("Session " + quoteId(id) + " closed: its user lost access");
  }
  return ending.size();
}

// Includes sessions still negotiating, not just admitted ones.
std::size_t WebRTCHandler::sessionCount() {
  const Lock lock(mu_);
  return sessions_.size();
}

// The returned pointer keeps the session alive, but it may be retired as soon as the lock is
// released.
std::shared_ptr<Session> WebRTCHandler::find(const std::string& id) {
  const Lock lock(mu_);
  const auto found = sessions_.find(id);
  return found == sessions_.end() ? nullptr : found->second;
}

// Null both for an unknown id and for a session whose peer has not been made yet.
std::shared_ptr<Peer> WebRTCHandler::peerOf(const std::string& id) {
  const Lock lock(mu_);
  const auto found = sessions_.find(id);
  return found == sessions_.end() ? nullptr : found->second->pc;
}

}  // namespace corvia::agent
