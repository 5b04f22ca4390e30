// The agent's peer connections on our WebRTC stack.
#pragma once

#include "agent/peer.hpp"

namespace corvia::agent {

Result<std::shared_ptr<Peer>> makeRtcPeer(const rtc::Configuration& configuration, PeerEvents events);

}  // namespace corvia::agent
