// The one entry point for inbound signalling messages: logs, decodes the payload and hands the
// request to the part of the agent that serves it, on the right task.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agent/payloads.hpp"
#include "agent/signal_message.hpp"

namespace corvia::agent {

// What dispatch calls. Offers and guarded work run on tasks of their own; candidates on the
// dispatching task.
class SignalHandlers {
 public:
  virtual ~SignalHandlers() = default;
  // Called on the dispatch task: returns at once, after registering what a following candidate
  // needs, and negotiates on a task of its own.
  virtual void HandleOffer(const std::string& sdp, const std::string& reqId, const std::string& answerType,
                           const std::string& email, const std::string& name) = 0;
  // `email` as the payload has it; `sender` with the fallbacks of a primary offer's sender.
  virtual void HandleOfferAux(int slot, const std::string& sdp, const std::string& reqId, const std::string& email,
                              const std::string& sender) = 0;
  virtual void HandleOfferUp(const std::string& sdp, const std::string& reqId, const std::string& email,
                             const std::string& sender) = 0;
  virtual void AddCandidate(const std::string& reqId, const CandidatePayload& candidate) = 0;
  virtual void AddCandidateAux(int slot, const std::string& reqId, const CandidatePayload& candidate) = 0;
  virtual void AddCandidateUp(const std::string& reqId, const CandidatePayload& candidate) = 0;
  virtual void handleUpdate(const UpdatePayload& update) = 0;
  virtual void handleShareDownload(const ShareDownloadPayload& share) = 0;
  // `revoked`: the addresses that lost access, whose sessions end.
  virtual void handleAclChanged(const std::vector<std::string>& revoked) = 0;
};

// 0, 1 or 2 for a request id ending in "::d2", "::d3" or "::d4"; none otherwise.
std::optional<int> auxIndexFromReqID(std::string_view reqId);

class Dispatcher {
 public:
  explicit Dispatcher(SignalHandlers& handlers) : handlers_(handlers) {}
  // handleMessage: on the transport's task, one message at a time.
  void handleMessage(const SignalMessage& message);

 private:
  void dispatchOffer(const SignalMessage& message);
  void dispatchAuxOffer(const SignalMessage& message);
  void dispatchUpOffer(const SignalMessage& message);
  void dispatchCandidate(const SignalMessage& message, std::string_view kind);
  void dispatchUpdate(const SignalMessage& message);
  void dispatchShare(const SignalMessage& message);

  SignalHandlers& handlers_;
  // Two updates at once would back up, replace and roll back the same folders.
  std::shared_ptr<std::atomic<bool>> updating_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace corvia::agent
