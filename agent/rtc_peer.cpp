/*
 * Adapts an rtc::PeerConnection to the agent's Peer interface. makeRtcPeer creates the connection,
 * moves the caller's handlers onto it and only then returns it wrapped, so they are in place
 * before the caller can apply a description or add a candidate. After that, calls pass straight
 * through to the connection.
 */
#include "agent/rtc_peer.hpp"

#include "common/log.hpp"

namespace corvia::agent {
namespace {

class RtcPeer final : public Peer {
 public:
  explicit RtcPeer(std::shared_ptr<rtc::PeerConnection> pc) : pc_(std::move(pc)) {}
  // Closes the connection even if something else still holds a reference to it; after an explicit
  // close() this is a second call.
  ~RtcPeer() override { pc_->close(); }

  Status setRemoteDescription(std::string_view type, std::string_view sdp) override {
    return pc_->setRemoteDescription(type, sdp);
  }
  Result<std::string> createAnswer() override { return pc_->createAnswer(); }
  Status setLocalDescription(std::string_view type, std::string_view sdp) override {
    return pc_->setLocalDescription(type, sdp);
  }
  [[nodiscard]] std::string localDescription() const override { return pc_->localDescription(); }
  // Just the candidate string is passed on; nothing else in CandidateInit reaches the connection.
  Status addIceCandidate(const CandidateInit& candidate) override { return pc_->addIceCandidate(candidate.candidate); }
  bool waitForGatheringComplete(std::chrono::milliseconds limit) override { return pc_->waitForGatheringComplete(limit); }
  [[nodiscard]] PeerState connectionState() const override { return pc_->connectionState(); }
  [[nodiscard]] std::optional<rtc::SelectedPair> selectedPair() const override { return pc_->selectedPair(); }
  void close() override { pc_->close(); }

 private:
  std::shared_ptr<rtc::PeerConnection> pc_;
};

}  // namespace

Result<std::shared_ptr<Peer>> makeRtcPeer(const rtc::Configuration& configuration, PeerEvents events) {
  auto pc = rtc::PeerConnection::create(configuration);
  if (!pc) return std::unexpected(pc.error());
  (*pc)->onConnectionStateChange = std::move(events.onConnectionState);
  (*pc)->onIceConnectionStateChange = std::move(events.onIceState);
  (*pc)->onIceCandidate = std::move(events.onLocalCandidate);
  (*pc)->onGatheringComplete = std::move(events.onGatheringComplete);
  (*pc)->onDataChannel = std::move(events.onDataChannel);
  // An mDNS name that does not resolve: peer-reflexive discovery still finds the browser.
  (*pc)->onRemoteCandidateDropped = [](const Error& error) { agentLog("WebRTC", error.message); };
  // From here the wrapper governs the connection: dropping the last Peer reference closes it.
  return std::make_shared<RtcPeer>(std::move(*pc));
}

}  // namespace corvia::agent
