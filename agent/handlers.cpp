// What this build does with each dispatched request.
#include "agent/handlers.hpp"

#include "agent/acl_push.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace corvia::agent {
namespace {

void unavailable(std::string_view tag, std::string_view feature, std::string_view about) {
  agentLog(tag, std::string(feature) + " are not available in this build" +
                    (about.empty() ? std::string() : " (" + goQuote(about) + ")"));
}

}  // namespace

void AgentHandlers::HandleOffer(const std::string&, const std::string& reqId, const std::string&, const std::string&,
                                const std::string&) {
  unavailable("WebRTC", "remote sessions", reqId);
}

void AgentHandlers::HandleOfferAux(int, const std::string&, const std::string& reqId, const std::string&) {
  unavailable("WebRTC", "remote sessions", reqId);
}

void AgentHandlers::HandleOfferUp(const std::string&, const std::string& reqId, const std::string&) {
  unavailable("WebRTC", "remote sessions", reqId);
}

// Without sessions there is no offer for a candidate to join.
void AgentHandlers::AddCandidate(const std::string&, const CandidatePayload&) {}
void AgentHandlers::AddCandidateAux(int, const std::string&, const CandidatePayload&) {}
void AgentHandlers::AddCandidateUp(const std::string&, const CandidatePayload&) {}

void AgentHandlers::handleUpdate(const UpdatePayload& update) { unavailable("Update", "updates", update.Version); }

void AgentHandlers::handleShareDownload(const ShareDownloadPayload& share) {
  unavailable("Share", "shared-link downloads", share.RequestID);
}

void AgentHandlers::handleAclChanged() { agent::handleAclChanged(cfg_); }

}  // namespace corvia::agent
