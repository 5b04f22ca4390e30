// The agent's handlers of dispatched requests: remote sessions (primary, auxiliary and upgrade
// connections, each session with its HTTP proxy), updates, shared-link relays and the
// access-list push.
#pragma once

#include "agent/config.hpp"
#include "agent/dispatch.hpp"
#include "agent/webrtc.hpp"
#include "common/http_client.hpp"

namespace corvia::agent {

// Implements the dispatcher's handler interface as one object, so that sessions, updates, relays
// and access changes are all reached through virtual calls. Connection setup comes in pieces:
// offers and their candidates are separate calls that both carry a reqId, and the auxiliary ones a
// slot as well. The configuration and the WebRTC handler live inside the object, while the relay's
// HTTP client belongs to someone else.
class Agent;

class AgentHandlers final : public SignalHandlers {
 public:
  AgentHandlers(Config cfg, Agent& agent);

  void HandleOffer(const std::string& sdp, const std::string& reqId, const std::string& answerType,
                   const std::string& email, const std::string& name) override;
  void HandleOfferAux(int slot, const std::string& sdp, const std::string& reqId, const std::string& email,
                      const std::string& sender) override;
  void HandleOfferUp(const std::string& sdp, const std::string& reqId, const std::string& email,
                     const std::string& sender) override;
  void AddCandidate(const std::string& reqId, const CandidatePayload& candidate) override;
  void AddCandidateAux(int slot, const std::string& reqId, const CandidatePayload& candidate) override;
  void AddCandidateUp(const std::string& reqId, const CandidatePayload& candidate) override;
  void handleUpdate(const UpdatePayload& update) override;
  void handleShareDownload(const ShareDownloadPayload& share) override;
  void handleAclChanged(const std::vector<std::string>& revoked) override;

 private:
  const Config cfg_;
  // Not owned: the client must outlive this object.
  HttpClient& relayClient_;
  WebRTCHandler webrtc_;
};

}  // namespace corvia::agent
