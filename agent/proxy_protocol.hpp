// The data-channel HTTP protocol between the remote browser and the agent's proxy: request ids
// in text and frame form, the messages the agent sends, and the rules for what crosses from the
// browser to the local web application and back.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/http_client.hpp"
#include "common/json.hpp"

namespace corvia::agent {

inline constexpr std::size_t kIdBytes = 16;
using RequestIdBytes = std::array<std::uint8_t, kIdBytes>;
// Request ids and message ids are keys of the proxy's tables: a UUID's 36 characters, with room.
inline constexpr std::size_t kMaxKeyLength = 64;
inline constexpr std::int64_t kMaxFragments = 500;

// The canonical lower-case text of a frame's 16 id bytes.
std::string idText(const std::uint8_t* bytes);
// The 16 bytes of a UUID text; 16 zero bytes when it does not parse.
RequestIdBytes idBytes(std::string_view text);
// The first 8 characters, as log lines show an id.
std::string shortId(std::string_view id);

// "/<device>" alone becomes "/", "/<device>/rest" becomes "/rest"; other URLs stay.
std::string stripDevicePrefix(const std::string& url, const std::string& deviceID);

// The browser's messages, as far as the proxy reads them. Members missing or of the wrong type
// read as empty or 0; messages that cannot name what they are about read as nothing.
struct RequestHead {
  std::string id;
  std::string method;
  std::string url;
  HeaderList headers;  // the members with text values
  std::int64_t stripeChannels = 0;
  // Roughly what holding it costs.
  [[nodiscard]] std::size_t bytes() const;
  // "X-Stream-Upload" written exactly so, with the value exactly "true".
  [[nodiscard]] bool piped() const;
};
struct RequestEnd {
  std::string id;
};
struct RequestCancel {
  std::string id;
};
struct Fragment {
  std::string msgId;
  std::int64_t index = 0;
  std::int64_t total = 0;
  std::string data;
};
using ProxyMessage = std::variant<std::monostate, RequestHead, RequestEnd, RequestCancel, Fragment>;
ProxyMessage parseProxyMessage(std::string_view text);

// A body frame: the id's text and the bytes after it; nothing for a message under 16 bytes.
struct BodyFrame {
  std::string id;
  std::string_view payload;
};
std::optional<BodyFrame> parseBodyFrame(std::string_view bytes);

// Who the remote user is, as the upstream is told.
struct Identity {
  std::string email;
  std::string name;
  std::string connType;
};

// The browser's headers as the upstream gets them: names in canonical form; "Host", the
// hop-by-hop headers and every name the upstream could read as one of the identity headers
// (any letter case, "_" for "-") left out, and "X-Stream-Upload" for piped requests; then the
// identity.
HeaderList upstreamHeaders(const HeaderList& browserHeaders, bool piped, const Identity& identity);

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
