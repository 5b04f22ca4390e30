// A session's upgrade peer connection: peer-to-peer only (STUN servers, no TURN), its channel
// registered with the proxy but inert until the browser moves the data plane onto it. Its
// request id is the session's id followed by "::up".
#include <string_view>
#include <utility>

#include "agent/webrtc_extra.hpp"

namespace corvia::agent {
namespace {

constexpr std::string_view kUpSuffix = "::up";

// Without its connection the upgrade channel is gone: the data plane returns to the baseline.
void clearUpgrade(Session& session) {
  if (session.proxy) session.proxy->ClearUpgrade();
}

ExtraKind upgradeKind(const WebRTCDeps& deps) {
  return ExtraKind{
      .tag = "WebRTCup",
      .answerType = "webrtc_answer_up",
      .slotOf = [](Session& session) -> ExtraConn& { return session.pcUp; },
      .configuration = deps.upgradeConfiguration,
      .wire = deps.wireUpgradeChannel,
      .released = clearUpgrade,
      .auxSlot = std::nullopt,
  };
}

}  // namespace

void WebRTCHandler::HandleOfferUp(const std::string& offerSDP, const std::string& reqID,
                                  const std::string& senderEmail, const std::string& sender) {
  negotiateExtra(upgradeKind(deps_), offerParent(withoutSuffix(reqID, kUpSuffix), senderEmail), offerSDP, reqID,
                 sender);
}

void WebRTCHandler::AddCandidateUp(const std::string& reqID, const CandidateInit& candidate) {
  addExtraCandidate(upgradeKind(deps_), withoutSuffix(reqID, kUpSuffix), reqID, candidate);
}

std::shared_ptr<Peer> WebRTCHandler::upPeerOf(const std::string& id) {
  const Lock lock(mu_);
  const auto found = sessions_.find(id);
  return found == sessions_.end() ? nullptr : found->second->pcUp.pc;
}

void closeUp(Session& session) {
  closeInBackground(std::exchange(session.pcUp.pc, nullptr));
  closeInBackground(std::exchange(session.pcUp.negotiating, nullptr));
  session.pcUp.pendingCandidates.clear();
  // Also without a connection: the session is retiring, and its proxy keeps no upgrade channel.
  clearUpgrade(session);
}

}  // namespace corvia::agent
