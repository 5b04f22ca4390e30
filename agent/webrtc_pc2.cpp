// A session's auxiliary peer connections: up to three more lanes beside the primary connection,
// one channel each. Slot s is connection number s + 2, and its request id is the session's id
// followed by "::d" and that number.
#include <tuple>
#include <utility>

#include "agent/webrtc_extra.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace corvia::agent {
namespace {

constexpr int kAuxSlots = std::tuple_size_v<decltype(Session::aux)>;

bool validSlot(int slot) { return slot >= 0 && slot < kAuxSlots; }

std::string suffixOf(int slot) { return "::d" + std::to_string(slot + 2); }

ExtraKind auxKind(const WebRTCDeps& deps, int slot) {
  const std::string number = std::to_string(slot + 2);
  return ExtraKind{
      .tag = "WebRTC" + number,
      .answerType = "webrtc_answer" + number,
      .slotOf = [slot](Session& session) -> ExtraConn& { return session.aux[static_cast<std::size_t>(slot)]; },
      .configuration = deps.auxiliaryConfiguration,
      .wire = deps.wireAuxChannel,
      .released = {},
      .auxSlot = slot,
  };
}

}  // namespace

void WebRTCHandler::HandleOfferAux(int slot, const std::string& offerSDP, const std::string& reqID,
                                   const std::string& senderEmail, const std::string& sender) {
  if (!validSlot(slot)) {
    return agentLog("WebRTCaux", "bad aux index " + std::to_string(slot) + " (reqID=" + quoteId(reqID) +
                                     ") \u2014 ignored");
  }
  negotiateExtra(auxKind(deps_, slot), offerParent(withoutSuffix(reqID, suffixOf(slot)), senderEmail), offerSDP,
                 reqID, sender);
}

void WebRTCHandler::AddCandidateAux(int slot, const std::string& reqID, const CandidateInit& candidate) {
  if (!validSlot(slot)) {
    return agentLog("WebRTCaux", "bad aux index " + std::to_string(slot) + " for candidate (reqID=" +
                                     quoteId(reqID) + "), dropped");
  }
  addExtraCandidate(auxKind(deps_, slot), withoutSuffix(reqID, suffixOf(slot)), reqID, candidate);
}

std::shared_ptr<Peer> WebRTCHandler::auxPeerOf(const std::string& id, int slot) {
  if (!validSlot(slot)) return nullptr;
  const Lock lock(mu_);
  const auto found = sessions_.find(id);
  return found == sessions_.end() ? nullptr : found->second->aux[static_cast<std::size_t>(slot)].pc;
}

void closeAux(Session& session) {
  // The generations stay: a negotiation still in flight must still find itself superseded.
  for (auto& slot : session.aux) {
    closeInBackground(std::exchange(slot.pc, nullptr));
    closeInBackground(std::exchange(slot.negotiating, nullptr));
    slot.pendingCandidates.clear();
  }
  closeUp(session);
}

}  // namespace corvia::agent
