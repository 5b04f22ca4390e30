// What the agent's sessions use of a peer connection, so that their rules can be tested with a
// fake; `RtcPeer` (rtc_peer.hpp) is the real one over our WebRTC stack.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "rtc/data_channel.hpp"
#include "rtc/ice_transport.hpp"
#include "rtc/peer_connection.hpp"

namespace corvia::agent {

using PeerState = rtc::PeerConnectionState;

// RTCIceCandidateInit as the signalling delivers it.
struct CandidateInit {
  std::string candidate;
  std::string sdpMid;
  std::uint16_t sdpMLineIndex = 0;
};

// Events of one peer connection, each on the connection's own event task.
struct PeerEvents {
  std::function<void(PeerState)> onConnectionState;
  std::function<void(rtc::IceState)> onIceState;
  std::function<void(const std::string& candidate)> onLocalCandidate;  // "candidate:…"
  std::function<void()> onGatheringComplete;
  std::function<void(std::shared_ptr<rtc::DataChannel>)> onDataChannel;
};

class Peer {
 public:
  virtual ~Peer() = default;
  virtual Status setRemoteDescription(std::string_view type, std::string_view sdp) = 0;
  virtual Result<std::string> createAnswer() = 0;
  virtual Status setLocalDescription(std::string_view type, std::string_view sdp) = 0;
  [[nodiscard]] virtual std::string localDescription() const = 0;
  virtual Status addIceCandidate(const CandidateInit& candidate) = 0;
  virtual bool waitForGatheringComplete(std::chrono::milliseconds limit) = 0;
  [[nodiscard]] virtual PeerState connectionState() const = 0;
  [[nodiscard]] virtual std::optional<rtc::SelectedPair> selectedPair() const = 0;
  virtual void close() = 0;
};

// Makes a peer connection with `configuration`; its events go to `events`.
using PeerFactory =
    std::function<Result<std::shared_ptr<Peer>>(const rtc::Configuration& configuration, PeerEvents events)>;

}  // namespace corvia::agent
