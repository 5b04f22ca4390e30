// What an auxiliary connection and the upgrade connection of a session have in common: a slot
// with a negotiation generation and the candidates that arrive while it negotiates, an answer
// under the kind's own message type, and a request id that names the session with a suffix.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/webrtc.hpp"

namespace corvia::agent {

struct ExtraKind {
  std::string tag;         // "WebRTC2".."WebRTC4" or "WebRTCup"
  std::string answerType;  // "webrtc_answer2".."webrtc_answer4" or "webrtc_answer_up"
  std::function<ExtraConn&(Session&)> slotOf;
  std::function<rtc::Configuration()> configuration;
  std::function<void(const std::shared_ptr<rtc::DataChannel>&, const std::shared_ptr<Session>&)> wire;
  // Runs under the registry lock whenever the slot lets go of its connection; may be empty.
  std::function<void(Session&)> released;
  // The auxiliary slot whose channel and connection type the proxy records; none for the
  // upgrade connection.
  std::optional<int> auxSlot;
};

// `reqID` without a trailing `suffix`.
std::string withoutSuffix(const std::string& reqID, std::string_view suffix);
// An offer's session id: the parent id, else the sender, else "default".
std::string offerParent(std::string parent, const std::string& senderEmail);

}  // namespace corvia::agent
