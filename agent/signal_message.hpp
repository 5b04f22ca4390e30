// The signalling envelope and its wire forms towards the service.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/config.hpp"
#include "common/error.hpp"
#include "common/json.hpp"

namespace corvia::agent {

// {"type", "payload", "req_id"}; the payload stays undecoded until dispatch. A missing payload
// is a discarded value, which no payload record decodes from (an explicit null does).
struct SignalMessage {
  std::string Type;
  JSON Payload = JSON(JSON::value_t::discarded);
  std::string ReqID;
};

// One WebSocket text frame: keys in byte order, "req_id" only when non-empty.
std::string wsFrame(std::string_view type, std::string_view reqId, const JSON& payload);
// The body of "/api/signal/send": the frame's keys and the device's credentials.
std::string httpSendBody(const Config& config, std::string_view type, std::string_view reqId, const JSON& payload);
// The body of "/api/signal/poll".
std::string pollBody(const Config& config);

Result<SignalMessage> decodeSignalMessage(std::string_view text);
// The "messages" of a poll reply in delivery order; none when the key is missing.
Result<std::vector<SignalMessage>> decodePollResponse(std::string_view text);

// Go's url.QueryEscape: unreserved bytes kept, a blank as "+", every other byte as %XX.
std::string queryEscape(std::string_view text);
// The service URL with its scheme turned into ws(s) and the signalling path with the device's
// credentials in the query.
std::string wsURL(const Config& config);

}  // namespace corvia::agent
