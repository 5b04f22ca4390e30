// What this build does with each dispatched request.
#include "agent/handlers.hpp"

#include <thread>

#include "agent/acl_push.hpp"
#include "agent/agent.hpp"
#include "agent/channels.hpp"
#include "agent/ice_config.hpp"
#include "agent/nat_sanitize.hpp"
#include "agent/http_proxy.hpp"
#include "agent/rtc_peer.hpp"
#include "agent/share_relay.hpp"
#include "agent/task_runner.hpp"
#include "agent/update_flow.hpp"
#include "common/log.hpp"

namespace corvia::agent {
namespace {

CandidateInit candidateInit(const CandidatePayload& candidate) {
  return CandidateInit{candidate.Candidate, candidate.SDPMid, candidate.SDPMLineIndex};
}

WebRTCDeps sessionDeps(const Config& cfg, Agent& agent) {
  const auto configuration = [cfg, &agent, hosts = iceHostsFromEnvironment()](PeerKind kind) {
    return [cfg, &agent, hosts, kind] { return peerConfiguration(kind, cfg, agent.turnCreds(), hosts); };
  };
  return WebRTCDeps{
      .send = [&agent](std::string_view type, std::string_view reqId,
                       const JSON& payload) { return agent.wsSend(type, reqId, payload); },
      .makePeer = makeRtcPeer,
      .makeProxy = [](const std::string& baseURL, const std::string& deviceID) -> std::shared_ptr<Proxy> {
        return HttpProxy::create(baseURL, deviceID);
      },
      .primaryConfiguration = configuration(PeerKind::Primary),
      .connectionType = [](const Peer& pc) { return logICEConnectionType(pc.selectedPair()); },
      .sanitizeSDP = [](const std::string& sdp) { return sanitizeSDPCandidates(sdp); },
      .wireChannel = wirePrimaryChannel,
      .auxiliaryConfiguration = configuration(PeerKind::Auxiliary),
      .upgradeConfiguration = configuration(PeerKind::Upgrade),
      .wireAuxChannel = setupUploadOnlyChannel,
      .wireUpgradeChannel = setupUpgradeChannel,
  };
}

}  // namespace

AgentHandlers::AgentHandlers(Config cfg, Agent& agent)
    : cfg_(std::move(cfg)), relayClient_(agent.relayClient()), webrtc_(cfg_, sessionDeps(cfg_, agent)) {
  // The clean-up runs for the life of the process, as the handlers do.
  std::thread([this] { webrtc_.cleanupLoop({}); }).detach();
}

void AgentHandlers::HandleOffer(const std::string& sdp, const std::string& reqId, const std::string& answerType,
                                const std::string& email, const std::string& name) {
  // Registered here, on the dispatch task: a candidate that follows its offer then always finds
  // the offer's session, instead of being dropped or sent to an older one.
  auto session = webrtc_.registerOffer(reqId, email, name);
  if (!session) return;
  const bool started = backgroundTasks().post(
      [this, session, sdp, reqId, answerType] { webrtc_.negotiate(session, sdp, reqId, answerType); });
  if (!started) {
    agentLog("Signal", "cannot start a task: too much work waiting");
    webrtc_.removeIfStill(session);
  }
}

void AgentHandlers::HandleOfferAux(int slot, const std::string& sdp, const std::string& reqId,
                                   const std::string& email, const std::string& sender) {
  webrtc_.HandleOfferAux(slot, sdp, reqId, email, sender);
}

void AgentHandlers::HandleOfferUp(const std::string& sdp, const std::string& reqId, const std::string& email,
                                  const std::string& sender) {
  webrtc_.HandleOfferUp(sdp, reqId, email, sender);
}

void AgentHandlers::AddCandidate(const std::string& reqId, const CandidatePayload& candidate) {
  webrtc_.AddCandidate(reqId, candidateInit(candidate));
}

void AgentHandlers::AddCandidateAux(int slot, const std::string& reqId, const CandidatePayload& candidate) {
  webrtc_.AddCandidateAux(slot, reqId, candidateInit(candidate));
}

void AgentHandlers::AddCandidateUp(const std::string& reqId, const CandidatePayload& candidate) {
  webrtc_.AddCandidateUp(reqId, candidateInit(candidate));
}

// Dispatch runs this on the update's guarded task and starts no other update until it returns,
// so the whole update runs here.
void AgentHandlers::handleUpdate(const UpdatePayload& update) { runUpdate(cfg_, updateSettings(), update); }

// Dispatch runs this on a guarded task of its own; the relay's workers catch their own faults.
void AgentHandlers::handleShareDownload(const ShareDownloadPayload& share) {
  agent::handleShareDownload(cfg_, relayClient_, share);
}

void AgentHandlers::handleAclChanged(const std::vector<std::string>& revoked) {
  if (!revoked.empty()) webrtc_.CloseSessionsOf(revoked);
  agent::handleAclChanged(cfg_);
}

}  // namespace corvia::agent
