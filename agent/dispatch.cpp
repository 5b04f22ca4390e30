// Message types to handlers, payload decoding, tasks and guarded tasks.
#include "agent/dispatch.hpp"

#include <exception>
#include <functional>

#include "agent/task_runner.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace corvia::agent {
namespace {

// A task on the background runner. When it refuses, the request is lost, not the process.
bool startTask(std::string_view tag, std::function<void()> work) {
  if (backgroundTasks().post(std::move(work))) return true;
  agentLog(tag, "cannot start a task: too much work waiting");
  return false;
}

// A guarded task: an unexpected fault ends only that task, with one line.
bool startGuardedTask(std::string tag, std::string handler, std::function<void()> work) {
  // The tag is copied into the task, not moved, because startTask still reads the original through
  // a string_view when it logs a refusal.
  return startTask(tag, [tag, handler = std::move(handler), work = std::move(work)] {
    try {
      work();
    } catch (const std::exception& error) {
      agentLog(tag, "PANIC in " + handler + " recovered: " + error.what());
    } catch (...) {
      // Catches what does not derive from std::exception, so that no fault of the work leaves the
      // task.
      agentLog(tag, "PANIC in " + handler + " recovered: unknown fault");
    }
  });
}

bool isOneOf(std::string_view type, std::initializer_list<std::string_view> types) {
  for (const auto candidate : types) {
    if (type == candidate) return true;
  }
  return false;
}

void logNoSlot(std::string_view type, std::string_view reqId) {
  agentLog("Signal", std::string(type) + " reqID " + goQuote(reqId) + " has no ::d{N} suffix \u2014 ignored");
}

}  // namespace

std::optional<int> auxIndexFromReqID(std::string_view reqId) {
  for (int slot = 0; slot < 3; ++slot) {
    // The number in the suffix is the slot plus 2: "x::d3" fails against "::d2" at slot 0 and
    // matches at slot 1. "x::d5" and an empty id match nothing.
    if (reqId.ends_with("::d" + std::to_string(slot + 2))) return slot;
  }
  return std::nullopt;
}

void Dispatcher::handleMessage(const SignalMessage& message) {
  const std::string& type = message.Type;
  agentLog("Signal", "Received type=" + goQuote(type));
  if (isOneOf(type, {"offer", "webrtc_offer"})) return dispatchOffer(message);
  if (isOneOf(type, {"candidate", "webrtc_candidate"})) return dispatchCandidate(message, "");
  if (isOneOf(type, {"webrtc_offer2", "webrtc_offer3", "webrtc_offer4"})) return dispatchAuxOffer(message);
  if (isOneOf(type, {"webrtc_candidate2", "webrtc_candidate3", "webrtc_candidate4"})) {
    return dispatchCandidate(message, "aux");
  }
  if (type == "webrtc_offer_up") return dispatchUpOffer(message);
  if (type == "webrtc_candidate_up") return dispatchCandidate(message, "up");
  if (type == "update_available") return dispatchUpdate(message);
  if (type == "share_download_request") return dispatchShare(message);
  if (type == "acl_changed") {
    // The list is decoded before the task starts, so the task owns its copy and needs nothing from
    // the message. The handlers are held by reference here and in the other tasks, so they must
    // outlive any task still waiting.
    startGuardedTask("ACL", "handleAclChanged", [&handlers = handlers_, revoked = decodeRevoked(message.Payload)] {
      handlers.handleAclChanged(revoked);
    });
    return;
  }
  agentLog("Signal", "Unhandled message type: " + goQuote(type));
}

void Dispatcher::dispatchOffer(const SignalMessage& message) {
  const auto offer = decodeOffer(message.Payload);
  if (!offer) return agentLog("Signal", "Bad offer payload: " + offer.error().message);
  // The envelope's id wins and the payload's is only the fallback. The auxiliary and upload offers
  // follow the same rule; candidates have no such fallback.
  const std::string reqId = message.ReqID.empty() ? offer->ReqID : message.ReqID;
  agentLog("Signal", "Offer from name=" + goQuote(offer->sender.name) + " email=" + goQuote(offer->sender.email) +
                         " (req_id=" + goQuote(reqId) + ")");
  // The display name falls back to the email and then to "unknown", so HandleOffer never gets an
  // empty name.
  std::string name = offer->sender.name;
  if (name.empty()) name = offer->sender.email;
  if (name.empty()) name = "unknown";
  const std::string email = senderIdentity(offer->sender);
  // The answer mirrors the spelling of the offer: "offer" gets "answer", "webrtc_offer" gets
  // "webrtc_answer".
  const std::string answerType = message.Type == "offer" ? "answer" : "webrtc_answer";
  // HandleOffer returns at once and negotiates on a task of its own.
  handlers_.HandleOffer(offer->SDP, reqId, answerType, email, name);
}

void Dispatcher::dispatchAuxOffer(const SignalMessage& message) {
  const auto offer = decodeOffer(message.Payload);
  if (!offer) return agentLog("Signal", "Bad " + message.Type + " payload: " + offer.error().message);
  const std::string reqId = message.ReqID.empty() ? offer->ReqID : message.ReqID;
  // The slot comes from the id alone, not from the message type: a webrtc_offer2 whose id ends in
  // "::d4" goes to slot 2.
  const auto slot = auxIndexFromReqID(reqId);
  if (!slot) return logNoSlot(message.Type, reqId);
  // The task copies all it uses, since message is only borrowed and the task may run after this
  // call has returned.
  startTask("Signal", [&handlers = handlers_, slot = *slot, sdp = offer->SDP, reqId, email = offer->sender.email,
                       sender = senderIdentity(offer->sender)] {
    handlers.HandleOfferAux(slot, sdp, reqId, email, sender);
  });
}

void Dispatcher::dispatchUpOffer(const SignalMessage& message) {
  const auto offer = decodeOffer(message.Payload);
  if (!offer) return agentLog("Signal", "Bad " + message.Type + " payload: " + offer.error().message);
  const std::string reqId = message.ReqID.empty() ? offer->ReqID : message.ReqID;
  startTask("Signal", [&handlers = handlers_, sdp = offer->SDP, reqId, email = offer->sender.email,
                       sender = senderIdentity(offer->sender)] {
    handlers.HandleOfferUp(sdp, reqId, email, sender);
  });
}

void Dispatcher::dispatchCandidate(const SignalMessage& message, std::string_view kind) {
  const auto candidate = decodeCandidate(message.Payload);
  if (!candidate) {
    const std::string what = kind.empty() ? "candidate" : message.Type;
    return agentLog("Signal", "Bad " + what + " payload: " + candidate.error().message);
  }
  // In WebRTC an empty candidate string marks the end of the candidates, so there is nothing to
  // add and nothing to log.
  if (candidate->Candidate.empty()) return;
  // Candidates are handed over on this task rather than posted, so they keep their order and
  // cannot overtake the registration of a primary offer that came before them.
  if (kind.empty()) return handlers_.AddCandidate(message.ReqID, *candidate);
  if (kind == "up") return handlers_.AddCandidateUp(message.ReqID, *candidate);
  const auto slot = auxIndexFromReqID(message.ReqID);
  if (!slot) return logNoSlot(message.Type, message.ReqID);
  handlers_.AddCandidateAux(*slot, message.ReqID, *candidate);
}

void Dispatcher::dispatchUpdate(const SignalMessage& message) {
  const auto update = decodeUpdate(message.Payload);
  if (!update) return agentLog("Signal", "Bad update_available payload: " + update.error().message);
  // exchange tests and claims the flag in one step. It is claimed here, not in the task, so a
  // second message is refused even while the first update is still waiting to run.
  if (updating_->exchange(true)) {
    return agentLog("Update", "An update is already running; update_available for " + goQuote(update->Version) +
                                  " refused");
  }
  // The task shares ownership of the flag, so clearing it at the end does not depend on the
  // dispatcher still being there.
  const bool started = startGuardedTask("Update", "handleUpdate", [&handlers = handlers_, update = *update,
                                                                     updating = updating_] {
    // The destructor clears the flag on a normal return and also when handleUpdate throws, before
    // the guard logs the fault.
    struct Done {
      std::atomic<bool>& flag;
      ~Done() { flag = false; }
    } done{*updating};
    handlers.handleUpdate(update);
  });
  // A refused task never builds Done, so the claim is undone here; otherwise every later update
  // would be refused as already running.
  if (!started) *updating_ = false;
}

void Dispatcher::dispatchShare(const SignalMessage& message) {
  const auto share = decodeShareDownload(message.Payload);
  if (!share) return agentLog("Signal", "Bad share_download_request payload: " + share.error().message);
  // Both fields are checked before a task is spent on the request; one empty field is enough to
  // drop it.
  if (share->Token.empty() || share->RequestID.empty()) {
    return agentLog("Signal", "share_download_request missing token or request_id");
  }
  (void)startGuardedTask("Share", "handleShareDownload",
                   [&handlers = handlers_, share = *share] { handlers.handleShareDownload(share); });
}

}  // namespace corvia::agent
