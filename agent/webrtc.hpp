// Remote browsers' sessions: the registry, the primary offer/answer, trickled candidates, the
// state handler, the bye action and the clean-up of closed, failed, idle, replaced and evicted
// sessions; a session's auxiliary and upgrade connections (webrtc_pc2, webrtc_upgrade).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "agent/config.hpp"
#include "agent/peer.hpp"
#include "agent/proxy.hpp"
#include "common/error.hpp"
#include "common/json.hpp"

namespace corvia::agent {

struct SessionInfo {
  std::string ID;
  std::string Email;
  std::string Name;
  std::string ConnType;
  std::string CreatedAt;  // RFC 3339, UTC, whole seconds
  std::int64_t Uptime = 0;
  std::string State;
};
JSON toJSON(const SessionInfo& info);

// A browser trickles a handful of candidates per connection before its answer; beyond this a
// sender is at fault and the rest are dropped.
inline constexpr std::size_t kMaxPendingCandidates = 64;

// An auxiliary or upgrade connection slot.
struct ExtraConn {
  std::shared_ptr<Peer> pc;
  // The connection of the offer still waiting for its candidates: closed by a newer offer or
  // the session's end, so that a superseded wait ends at once instead of holding its worker.
  std::shared_ptr<Peer> negotiating;
  std::uint64_t gen = 0;
  std::vector<CandidateInit> pendingCandidates;
};

struct Session {
  using Clock = std::chrono::steady_clock;

  std::string id;
  // Who made the session, as the service named the offer's sender; only the same sender may
  // replace it or add connections to it.
  std::string sender;
  // The offer's description applied: only then does the session count towards the limit, so
  // offers that never parse cannot evict anyone.
  bool admitted = false;
  std::shared_ptr<Peer> pc;  // none until the stack has made it
  std::shared_ptr<Proxy> proxy;
  std::chrono::system_clock::time_point createdAt;
  std::vector<CandidateInit> pendingCandidates;
  std::array<ExtraConn, 3> aux;
  ExtraConn pcUp;

  // Written by channel handlers without the registry lock.
  void touch() { lastActivity_.store(Clock::now().time_since_epoch().count()); }
  [[nodiscard]] Clock::time_point lastActivity() const {
    return Clock::time_point(Clock::duration(lastActivity_.load()));
  }

 private:
  std::atomic<Clock::rep> lastActivity_{Clock::now().time_since_epoch().count()};
};

// What the handler needs from the rest of the agent; tests give fakes.
struct WebRTCDeps {
  // wsSend of the agent.
  std::function<Status(std::string_view type, std::string_view reqId, const JSON& payload)> send;
  PeerFactory makePeer;
  ProxyFactory makeProxy;
  // The primary connection's settings and ICE servers, built afresh for each offer.
  std::function<rtc::Configuration()> primaryConfiguration;
  // "relay" or "p2p" for a connected peer connection, logging how it connected.
  std::function<std::string(const Peer&)> connectionType;
  // The answer's SDP as it goes out (the NAT candidate rewrite).
  std::function<std::string(const std::string&)> sanitizeSDP;
  // Installs a primary connection's data-channel handlers.
  std::function<void(const std::shared_ptr<rtc::DataChannel>&, const std::shared_ptr<Session>&,
                     std::function<void()> byeAction)>
      wireChannel;
  // The auxiliary and upgrade connections' settings and ICE servers, built afresh for each offer,
  // and the set-up of their channels; a user of primary connections alone may leave them out.
  std::function<rtc::Configuration()> auxiliaryConfiguration{};
  std::function<rtc::Configuration()> upgradeConfiguration{};
  std::function<void(const std::shared_ptr<rtc::DataChannel>&, const std::shared_ptr<Session>&)> wireAuxChannel{};
  std::function<void(const std::shared_ptr<rtc::DataChannel>&, const std::shared_ptr<Session>&)> wireUpgradeChannel{};
};

struct WebRTCTimings {
  std::chrono::milliseconds gatheringLimit{std::chrono::seconds(8)};
  std::chrono::milliseconds sweepEvery{std::chrono::seconds(10)};
  std::chrono::milliseconds disconnectedIdle{std::chrono::seconds(30)};
  std::chrono::milliseconds idleLimit{std::chrono::hours(1)};
};

struct ExtraKind;

class WebRTCHandler : public SessionDirectory {
 public:
  static constexpr std::size_t kMaxSessions = 5;

  WebRTCHandler(Config cfg, WebRTCDeps deps, WebRTCTimings timings = {});

  void HandleOffer(const std::string& offerSDP, const std::string& reqID, const std::string& answerType,
                   const std::string& senderEmail, const std::string& senderName);
  // HandleOffer in its two halves: the registration, quick, done before the next signalling
  // message is read so that the offer's trickled candidates find their session (none when the id
  // belongs to another sender); then the negotiation, which waits for gathering and runs on a
  // task of its own.
  std::shared_ptr<Session> registerOffer(const std::string& reqID, const std::string& senderEmail,
                                         const std::string& senderName);
  void negotiate(const std::shared_ptr<Session>& session, const std::string& offerSDP, const std::string& reqID,
                 const std::string& answerType);
  // A registered offer that will not be negotiated leaves the registry.
  void removeIfStill(const std::shared_ptr<Session>& session);
  void AddCandidate(const std::string& reqID, const CandidateInit& candidate);
  // Auxiliary connections 2 to 4 (slots 0 to 2) and the upgrade connection of a session, found
  // by the request id without its "::d2".."::d4" or "::up"; `sender` must be the session's.
  void HandleOfferAux(int slot, const std::string& offerSDP, const std::string& reqID, const std::string& senderEmail,
                      const std::string& sender);
  void AddCandidateAux(int slot, const std::string& reqID, const CandidateInit& candidate);
  void HandleOfferUp(const std::string& offerSDP, const std::string& reqID, const std::string& senderEmail,
                     const std::string& sender);
  void AddCandidateUp(const std::string& reqID, const CandidateInit& candidate);
  std::vector<SessionInfo> ListSessions(const std::string& viewer) override;
  bool CloseSession(const std::string& id, const std::string& viewer) override;
  // Ends every session whose sender is one of `emails` (compared without case): those users
  // lost access to the device. Returns how many ended.
  std::size_t CloseSessionsOf(const std::vector<std::string>& emails);

  // One pass of the clean-up; cleanupLoop runs it every sweepEvery until stopped.
  void sweep();
  void cleanupLoop(std::stop_token stop);

  [[nodiscard]] std::size_t sessionCount();
  [[nodiscard]] std::shared_ptr<Session> find(const std::string& id);
  [[nodiscard]] std::shared_ptr<Peer> peerOf(const std::string& id);
  [[nodiscard]] std::shared_ptr<Peer> auxPeerOf(const std::string& id, int slot);
  [[nodiscard]] std::shared_ptr<Peer> upPeerOf(const std::string& id);

 private:
  using Lock = std::unique_lock<std::mutex>;
  void retire(const std::shared_ptr<Session>& session, const Lock& held);
  // The oldest session with `admitted` as given goes when `limit` of them are registered.
  void evictOldest(bool admitted, std::size_t limit, std::string_view why, const Lock& held);
  // The offer's description applied; false when the session was removed meanwhile.
  bool admit(const std::shared_ptr<Session>& session);
  void onPrimaryState(const std::shared_ptr<Session>& session, PeerState state);
  std::function<void()> byeAction(const std::string& id);
  void negotiateExtra(const ExtraKind& kind, const std::string& parent, const std::string& offerSDP,
                      const std::string& reqID, const std::string& sender);
  // The connection with the offer applied and the answer set; none after a logged failure.
  std::shared_ptr<Peer> openExtra(const ExtraKind& kind, const std::string& parent,
                                  const std::shared_ptr<Session>& session, const std::string& offerSDP);
  // Under the registry lock: the slot takes `pc` as its negotiation, unless the session or a
  // newer offer for the slot came meanwhile.
  bool startWaiting(const ExtraKind& kind, const std::string& parent, const std::shared_ptr<Session>& session,
                    std::uint64_t gen, const std::shared_ptr<Peer>& pc);
  void addExtraCandidate(const ExtraKind& kind, const std::string& parent, const std::string& reqID,
                         const CandidateInit& candidate);
  // The slot of the session under `parent`, when it still holds `pc`, lets go of it.
  void letGoIfHeld(const ExtraKind& kind, const std::string& parent, const std::shared_ptr<Peer>& pc);

  const Config cfg_;
  const WebRTCDeps deps_;
  const WebRTCTimings timings_;
  std::mutex mu_;  // the registry lock: sessions_ and every Session's peers, lists and admitted
  std::map<std::string, std::shared_ptr<Session>> sessions_;
};

// A closing peer connection never holds up the caller (who may hold the registry lock).
void closeInBackground(std::shared_ptr<Peer> pc);
// Closes started by closeInBackground and not yet over; once it reads 0, whatever they did
// (state events included) has happened before the read.
int closesInFlight();
// Threads of the runners that negotiate and close connections, idle ones included.
std::size_t backgroundThreads();

// Close a session's auxiliary connections and then, through closeUp, its upgrade connection;
// with the registry lock held.
void closeAux(Session& session);
void closeUp(Session& session);

// "…" after the first `limit` bytes of a longer text.
std::string cutText(std::string_view text, std::size_t limit);
// A session or request id as log lines quote it: cut to kPeerTextBytes, then quoted.
std::string quoteId(std::string_view id);

}  // namespace corvia::agent
