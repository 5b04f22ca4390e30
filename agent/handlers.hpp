// The agent's handlers of dispatched requests in this build: remote sessions (primary,
// auxiliary and upgrade connections) and the access-list push are served; updates and the
// share relay are not built yet and say so once per request.
#pragma once

#include "agent/config.hpp"
#include "agent/dispatch.hpp"
#include "agent/webrtc.hpp"

namespace corvia::agent {

class Agent;

class AgentHandlers final : public SignalHandlers {
 public:
  AgentHandlers(Config cfg, Agent& agent);

  void HandleOffer(const std::string& sdp, const std::string& reqId, const std::string& answerType,
                   const std::string& email, const std::string& name) override;
  void HandleOfferAux(int slot, const std::string& sdp, const std::string& reqId, const std::string& email) override;
  void HandleOfferUp(const std::string& sdp, const std::string& reqId, const std::string& email) override;
  void AddCandidate(const std::string& reqId, const CandidatePayload& candidate) override;
  void AddCandidateAux(int slot, const std::string& reqId, const CandidatePayload& candidate) override;
  void AddCandidateUp(const std::string& reqId, const CandidatePayload& candidate) override;
  void handleUpdate(const UpdatePayload& update) override;
  void handleShareDownload(const ShareDownloadPayload& share) override;
  void handleAclChanged() override;

 private:
  const Config cfg_;
  WebRTCHandler webrtc_;
};

}  // namespace corvia::agent
