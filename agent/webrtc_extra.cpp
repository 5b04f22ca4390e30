// The negotiation, candidates and connection states of a session's auxiliary and upgrade
// connections, which differ only in their slot, settings, channel role and answer type.
#include "agent/webrtc_extra.hpp"

#include <mutex>
#include <utility>

#include "common/log.hpp"
#include "common/text.hpp"

namespace corvia::agent {
namespace {

// How a connection's own handlers reach it: they learn of it once it exists and must not keep
// it alive.
class PeerRef {
 public:
  // Called once makePeer has returned. An event that fires earlier finds get() empty, so the
  // handlers must cope with a null connection.
  void set(const std::shared_ptr<Peer>& pc) {
    const std::lock_guard lock(mutex_);
    pc_ = pc;
  }
  [[nodiscard]] std::shared_ptr<Peer> get() const {
    const std::lock_guard lock(mutex_);
    return pc_.lock();
  }
  // True the first time only: a close may itself report "closed", which must not close again.
  bool startClosing() {
    const std::lock_guard lock(mutex_);
    return !std::exchange(closing_, true);
  }

 private:
  mutable std::mutex mutex_;  // guards pc_ and closing_
  std::weak_ptr<Peer> pc_;
  bool closing_ = false;
};

// Under the registry lock: the slot's connection, now out of it, for the caller to close.
std::shared_ptr<Peer> letGo(const ExtraKind& kind, Session& session) {
  // The slot is emptied before released runs, so that hook sees a session already without the
  // connection. With an empty slot the hook is skipped and the result is null.
  auto pc = std::exchange(kind.slotOf(session).pc, nullptr);
  if (pc && kind.released) kind.released(session);
  return pc;
}

// Any other state leaves the connection in its slot.
bool ended(PeerState state) { return state == PeerState::Failed || state == PeerState::Closed; }

}  // namespace

// With the suffix "::d2", "abc::d2" (7 characters, less 4) gives "abc"; an id without the suffix
// comes back unchanged, and "::d2" alone gives an empty string, which offerParent then replaces.
std::string withoutSuffix(const std::string& reqID, std::string_view suffix) {
  return reqID.ends_with(suffix) ? reqID.substr(0, reqID.size() - suffix.size()) : reqID;
}

std::string offerParent(std::string parent, const std::string& senderEmail) {
  if (!parent.empty()) return parent;
  return senderEmail.empty() ? "default" : senderEmail;
}

// Takes the registry lock in short stages: claim a generation, register the wait in startWaiting,
// publish the connection. Building the connection, waiting and sending happen between them without
// the lock, so the session may be replaced or removed meanwhile, and each later stage checks that
// again. Blocks its thread for the gathering wait.
void WebRTCHandler::negotiateExtra(const ExtraKind& kind, const std::string& parent, const std::string& offerSDP,
                                   const std::string& reqID, const std::string& sender) {
  std::shared_ptr<Session> session;
  std::uint64_t gen = 0;
  bool othersSession = false;
  {
    const Lock lock(mu_);
    const auto found = sessions_.find(parent);
    othersSession = found != sessions_.end() && found->second->sender != sender;
    // A session whose primary connection has not been made yet counts as unknown here.
    if (found != sessions_.end() && found->second->pc && !othersSession) {
      session = found->second;
      // The old connection leaves the slot at once, so candidates for the new offer are buffered
      // instead of going to the connection they don't belong to.
      closeInBackground(letGo(kind, *session));
      closeInBackground(std::exchange(kind.slotOf(*session).negotiating, nullptr));
      // The buffered candidates stay: candidates are added on the dispatch task, which may reach
      // the browser's first ones before this task gets here. One left from an older offer only
      // costs a failed check.
      gen = ++kind.slotOf(*session).gen;
    }
  }
  if (othersSession) {
    return agentLog(kind.tag, "offer for session " + quoteId(parent) + " from another sender \u2014 refused");
  }
  if (!session) return agentLog(kind.tag, "offer for unknown/dead session " + quoteId(parent) + " \u2014 ignored");
  agentLog(kind.tag, "Handling offer (parent=" + quoteId(parent) + ")");
  const auto pc = openExtra(kind, parent, session, offerSDP);
  if (!pc) return;
  if (!startWaiting(kind, parent, session, gen, pc)) {
    agentLog(kind.tag, "session " + quoteId(parent) + " gone/superseded during negotiation \u2014 closing");
    pc->close();
    return;
  }
  // A timeout is not fatal: the answer goes out with the candidates gathered so far. However the
  // wait ended, the check below decides whether the connection is still wanted.
  if (!pc->waitForGatheringComplete(timings_.gatheringLimit)) {
    agentLog(kind.tag, "ICE gathering timeout (" + goDuration(timings_.gatheringLimit) +
                           ") \u2014 sending partial answer");
  }

  // The generation tells a newer offer for the slot; the record, a newer session under the id.
  bool current = false;
  std::vector<CandidateInit> buffered;
  {
    const Lock lock(mu_);
    const auto found = sessions_.find(parent);
    current = found != sessions_.end() && found->second == session && kind.slotOf(*session).gen == gen;
    if (current) {
      closeInBackground(letGo(kind, *session));
      kind.slotOf(*session).negotiating = nullptr;
      kind.slotOf(*session).pc = pc;
      // Publishing the connection and taking the buffer under one lock means a candidate arriving
      // now is either in the buffer or added directly by addExtraCandidate, never lost between the
      // two.
      buffered.swap(kind.slotOf(*session).pendingCandidates);
    }
  }
  if (!current) {
    agentLog(kind.tag, "session " + quoteId(parent) + " gone/superseded during negotiation \u2014 closing");
    pc->close();
    return;
  }
  for (const auto& candidate : buffered) {
    if (auto added = pc->addIceCandidate(candidate); !added) {
      agentLog(kind.tag, "buffered candidate error: " + added.error().message);
    }
  }
  // Read only after the wait: onLocalCandidate has no handler here, so this description alone
  // carries our candidates to the browser.
  const JSON payload{{"type", "answer"}, {"sdp", deps_.sanitizeSDP(pc->localDescription())}};
  if (auto sent = deps_.send(kind.answerType, reqID, payload); !sent) {
    agentLog(kind.tag, "SendAnswer error: " + sent.error().message);
    pc->close();
    // Compares the pointer, so a connection that a newer offer has put in the slot meanwhile
    // stays.
    letGoIfHeld(kind, parent, pc);
    return;
  }
  agentLog(kind.tag, "Answer sent for parent " + quoteId(parent));
}

bool WebRTCHandler::startWaiting(const ExtraKind& kind, const std::string& parent,
                                 const std::shared_ptr<Session>& session, std::uint64_t gen,
                                 const std::shared_ptr<Peer>& pc) {
  const Lock lock(mu_);
  const auto found = sessions_.find(parent);
  // Comparing the record catches a session registered anew under the same id, whose own generation
  // could happen to match.
  if (found == sessions_.end() || found->second != session || kind.slotOf(*session).gen != gen) return false;
  kind.slotOf(*session).negotiating = pc;
  return true;
}

// Must run without the registry lock: the state handler takes it through letGoIfHeld, and
// std::mutex is not recursive. The connection is not in any slot yet, so a failure here only has
// to close it.
std::shared_ptr<Peer> WebRTCHandler::openExtra(const ExtraKind& kind, const std::string& parent,
                                               const std::shared_ptr<Session>& session, const std::string& offerSDP) {
  auto self = std::make_shared<PeerRef>();
  // The session's slot will own the connection, whose handlers would own the session: a strong
  // capture would keep both alive for good.
  const std::weak_ptr<Session> weak = session;
  PeerEvents events{
      .onConnectionState =
          [this, kind, parent, self, weak](PeerState state) {
            agentLog(kind.tag, "[" + peerText(parent) + "] ConnectionState \u2192 " + std::string(rtc::stateName(state)));
            const auto pc = self->get();
            const auto alive = weak.lock();
            // Decided once for both uses below: false for the upgrade connection, for a vanished
            // session or proxy, and before the connection is known.
            const bool recordType = kind.auxSlot && alive && alive->proxy && pc;
            if (state == PeerState::Connected && recordType) {
              alive->proxy->SetAuxConnType(*kind.auxSlot, deps_.connectionType(*pc));
            }
            if (!ended(state)) return;
            // A session that no longer exists holds nothing.
            if (alive) letGoIfHeld(kind, parent, pc);
            if (recordType) alive->proxy->SetAuxConnType(*kind.auxSlot, "");
            if (self->startClosing()) closeInBackground(pc);
          },
      .onIceState = {},
      .onLocalCandidate = {},
      .onGatheringComplete = {},
      .onDataChannel =
          [kind, parent, weak](std::shared_ptr<rtc::DataChannel> channel) {
            agentLog(kind.tag, "DataChannel '" + peerText(channel->label()) +
                                   "' opened [parent=" + peerText(parent) + "]");
            const auto alive = weak.lock();
            if (!alive) return;
            // The channel's handlers are installed before the proxy is given the channel.
            kind.wire(channel, alive);
            if (kind.auxSlot && alive->proxy) alive->proxy->SetDataDCAux(*kind.auxSlot, channel);
          },
  };
  auto made = deps_.makePeer(kind.configuration(), std::move(events));
  if (!made) {
    agentLog(kind.tag, "NewPeerConnection error: " + made.error().message);
    return nullptr;
  }
  const std::shared_ptr<Peer> pc = *made;
  // From here on the handlers can reach the connection.
  self->set(pc);
  const auto fail = [&](std::string_view step, const Error& error) -> std::shared_ptr<Peer> {
    agentLog(kind.tag, std::string(step) + " error: " + error.message);
    pc->close();
    return nullptr;
  };
  if (auto applied = pc->setRemoteDescription("offer", offerSDP); !applied) {
    return fail("SetRemoteDescription", applied.error());
  }
  auto answer = pc->createAnswer();
  if (!answer) return fail("CreateAnswer", answer.error());
  if (auto applied = pc->setLocalDescription("answer", *answer); !applied) {
    return fail("SetLocalDescription", applied.error());
  }
  return pc;
}

// A slot holds its connection only once negotiation is over; until then candidates are buffered,
// and negotiateExtra adds them later. The lock covers just the choice, not the call into the
// connection.
void WebRTCHandler::addExtraCandidate(const ExtraKind& kind, const std::string& parent, const std::string& reqID,
                                      const CandidateInit& candidate) {
  bool known = false;
  bool kept = true;
  std::shared_ptr<Peer> pc;
  {
    const Lock lock(mu_);
    if (const auto found = sessions_.find(parent); found != sessions_.end()) {
      known = true;
      ExtraConn& slot = kind.slotOf(*found->second);
      pc = slot.pc;
      // The limit applies only while buffering: with 63 waiting one more is kept, with 64 it is
      // dropped.
      kept = pc || slot.pendingCandidates.size() < kMaxPendingCandidates;
      if (!pc && kept) slot.pendingCandidates.push_back(candidate);
    }
  }
  if (!known) return agentLog(kind.tag, "No session for candidate (reqID=" + quoteId(reqID) + "), dropped");
  if (!kept) return agentLog(kind.tag, "Too many buffered candidates (reqID=" + quoteId(reqID) + "), dropped");
  // Null here means the candidate has been buffered.
  if (!pc) return;
  if (auto added = pc->addIceCandidate(candidate); !added) {
    agentLog(kind.tag, "AddICECandidate error: " + added.error().message);
  }
}

void WebRTCHandler::letGoIfHeld(const ExtraKind& kind, const std::string& parent, const std::shared_ptr<Peer>& pc) {
  if (!pc) return;
  const Lock lock(mu_);
  const auto found = sessions_.find(parent);
  // The result is dropped because the callers close the connection themselves.
  if (found != sessions_.end() && kind.slotOf(*found->second).pc == pc) (void)letGo(kind, *found->second);
}

}  // namespace corvia::agent
