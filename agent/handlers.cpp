// What this build does with each dispatched request.
#include "agent/handlers.hpp"

#include <thread>

#include "agent/acl_push.hpp"
#include "agent/agent.hpp"
#include "agent/channels.hpp"
#include "agent/ice_config.hpp"
#include "agent/nat_sanitize.hpp"
#include "agent/proxy_standin.hpp"
#include "agent/rtc_peer.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace corvia::agent {
namespace {

void unavailable(std::string_view tag, std::string_view feature, std::string_view about) {
  agentLog(tag, std::string(feature) + " are not available in this build" +
                    (about.empty() ? std::string() : " (" + goQuote(about) + ")"));
}

WebRTCDeps sessionDeps(const Config& cfg, Agent& agent) {
  return WebRTCDeps{
      .send = [&agent](std::string_view type, std::string_view reqId,
                       const JSON& payload) { return agent.wsSend(type, reqId, payload); },
      .makePeer = makeRtcPeer,
      .makeProxy = [](const std::string&, const std::string&) { return std::make_shared<StandInProxy>(); },
      .primaryConfiguration =
          [cfg, &agent, hosts = iceHostsFromEnvironment()] {
            return peerConfiguration(PeerKind::Primary, cfg, agent.turnCreds(), hosts);
          },
      .connectionType = [](const Peer& pc) { return logICEConnectionType(pc.selectedPair()); },
      .sanitizeSDP = [](const std::string& sdp) { return sanitizeSDPCandidates(sdp); },
      .wireChannel = wirePrimaryChannel,
  };
}

}  // namespace

AgentHandlers::AgentHandlers(Config cfg, Agent& agent) : cfg_(std::move(cfg)), webrtc_(cfg_, sessionDeps(cfg_, agent)) {
  // The clean-up runs for the life of the process, as the handlers do.
  std::thread([this] { webrtc_.cleanupLoop({}); }).detach();
}

void AgentHandlers::HandleOffer(const std::string& sdp, const std::string& reqId, const std::string& answerType,
                                const std::string& email, const std::string& name) {
  webrtc_.HandleOffer(sdp, reqId, answerType, email, name);
}

void AgentHandlers::HandleOfferAux(int, const std::string&, const std::string& reqId, const std::string&) {
  unavailable("WebRTC", "remote sessions", reqId);
}

void AgentHandlers::HandleOfferUp(const std::string&, const std::string& reqId, const std::string&) {
  unavailable("WebRTC", "remote sessions", reqId);
}

void AgentHandlers::AddCandidate(const std::string& reqId, const CandidatePayload& candidate) {
  webrtc_.AddCandidate(reqId, CandidateInit{candidate.Candidate, candidate.SDPMid, candidate.SDPMLineIndex});
}

// Without auxiliary and upgrade connections there is no offer for a candidate to join.
void AgentHandlers::AddCandidateAux(int, const std::string&, const CandidatePayload&) {}
void AgentHandlers::AddCandidateUp(const std::string&, const CandidatePayload&) {}

void AgentHandlers::handleUpdate(const UpdatePayload& update) { unavailable("Update", "updates", update.Version); }

void AgentHandlers::handleShareDownload(const ShareDownloadPayload& share) {
  unavailable("Share", "shared-link downloads", share.RequestID);
}

void AgentHandlers::handleAclChanged() { agent::handleAclChanged(cfg_); }

}  // namespace corvia::agent
