// The data-channel HTTP protocol between the remote browser and the agent's proxy: request ids
// in text and frame form, the messages the agent sends, and the rules for what crosses from the
// browser to the local web application and back.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/http_client.hpp"
#include "common/json.hpp"

namespace corvia::agent {

inline constexpr std::size_t kIdBytes = 16;
using RequestIdBytes = std::array<std::uint8_t, kIdBytes>;

// The canonical lower-case text of a frame's 16 id bytes.
std::string idText(const std::uint8_t* bytes);
// The 16 bytes of a UUID text; 16 zero bytes when it does not parse.
RequestIdBytes idBytes(std::string_view text);
// The first 8 characters, as log lines show an id.
std::string shortId(std::string_view id);

// "/<device>" alone becomes "/", "/<device>/rest" becomes "/rest"; other URLs stay.
std::string stripDevicePrefix(const std::string& url, const std::string& deviceID);

// Who the remote user is, as the upstream is told.
struct Identity {
  std::string email;
  std::string name;
  std::string connType;
};

// The browser's headers as the upstream gets them: names in canonical form, "Host" and the
// identity headers left out (and "X-Stream-Upload" for piped requests), then the identity.
HeaderList upstreamHeaders(const JSON& browserHeaders, bool piped, const Identity& identity);

// "content-type" → "Content-Type".
std::string canonicalHeaderName(std::string_view name);

// The upstream's headers as the browser gets them: first values only, without the headers that
// would confine or reinterpret the framed page, and with a local "Location" moved under
// "/remote/<device>".
JSON browserHeaders(const HeaderList& upstream, const std::string& deviceID);

// The standard reason phrase; empty for a status without one.
std::string reasonPhrase(long status);

// The session id of a ".../disconnect?id=..." URL; the last "id=" piece wins.
std::optional<std::string> disconnectTarget(const std::string& url);

// Agent-to-browser text messages.
std::string streamStartMessage(const std::string& id, long status, const std::string& statusText,
                               const JSON& headers, std::optional<int> stripeChannels = std::nullopt);
struct Shortfall {
  std::int64_t expected;
  std::int64_t sent;
};
std::string streamEndMessage(const std::string& id, std::optional<Shortfall> shortfall = std::nullopt);
std::string channelEndMessage(const std::string& id, int channelNumber);

}  // namespace corvia::agent
