/*
 * Translates between the messages on the data channel and the proxy's own records, and between
 * browser and upstream headers. Inbound text becomes a request head, an end, a cancel or a
 * fragment, and anything malformed or unknown becomes an empty message; inbound binary frames are
 * split into a request id and body bytes. On the way upstream the browser's headers are filtered
 * before the proxy adds the identity, and on the way back they are filtered again and redirects
 * are rewritten. The functions keep no state between calls, apart from a constant table of status
 * texts.
 */
#include "agent/proxy_protocol.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "common/text.hpp"

namespace corvia::agent {
namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";

// Returns -1 for anything but a hex digit, which idBytes checks before it combines two of them.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A header name as servers that map "_" to "-" (CGI, WSGI) and ignore letter case read it.
std::string headerKey(std::string_view name) {
  // "X_Webrtc_Auth" becomes "x-webrtc-auth" and is thus withheld like the usual spelling;
  // comparing the raw name would let it through beside the proxy's own header.
  std::string key = toLowerASCII(name);
  std::ranges::replace(key, '_', '-');
  return key;
}

// Browser headers that never reach the upstream: the ones the proxy sets itself, and the
// hop-by-hop ones (RFC 9110 §7.6.1), whose "Connection" could otherwise name the identity
// headers for removal.
bool isWithheldRequestHeader(const std::string& key, bool piped) {
  // Entries must be in lower case with hyphens, the form headerKey gives, or they would never
  // match.
  static constexpr std::array<std::string_view, 11> kWithheld = {
      "host",       "x-webrtc-auth", "x-webrtc-name", "x-webrtc-conntype", "connection", "keep-alive",
      "proxy-connection", "te",     "trailer",        "transfer-encoding", "upgrade"};
  return std::ranges::find(kWithheld, key) != kWithheld.end() || (piped && key == "x-stream-upload");
}

// A missing member and one of another type both read as empty text; for ids usableKey then refuses
// the message.
std::string stringMember(const JSON& message, const char* name) {
  const auto found = message.find(name);
  return found != message.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::int64_t integerMember(const JSON& message, const char* name) {
  const auto found = message.find(name);
  if (found == message.end() || !found->is_number()) return 0;
  if (found->is_number_unsigned()) {
    // Values above the int64 maximum are held at it, since a plain cast would make them negative.
    return static_cast<std::int64_t>(std::min<std::uint64_t>(found->get<std::uint64_t>(), std::numeric_limits<std::int64_t>::max()));
  }
  if (found->is_number_integer()) return found->get<std::int64_t>();
  const double value = found->get<double>();
  // Outside the range the conversion would be undefined; no count is that large.
  return value > -9.2e18 && value < 9.2e18 ? static_cast<std::int64_t>(value) : 0;
}

bool usableKey(const std::string& key) { return !key.empty() && key.size() <= kMaxKeyLength; }

ProxyMessage parseHead(const JSON& message) {
  RequestHead head{.id = stringMember(message, "requestId"),
                   .method = stringMember(message, "method"),
                   .url = stringMember(message, "url"),
                   .headers = {},
                   .stripeChannels = 0};
  // Without a usable id no answer could be matched to the request, so the whole head is dropped.
  if (!usableKey(head.id)) return {};
  if (const auto headers = message.find("headers"); headers != message.end() && headers->is_object()) {
    for (const auto& [name, value] : headers->items()) {
      // A header whose value is not text is left out; the rest of the head still counts.
      if (value.is_string()) head.headers.emplace_back(name, value.get<std::string>());
    }
  }
  if (const auto stripe = message.find("dl_stripe"); stripe != message.end() && stripe->is_object()) {
    // Taken as sent, so the count may be negative or very large; it stays 0 when the head has no
    // "dl_stripe" object.
    head.stripeChannels = integerMember(*stripe, "channels");
  }
  return head;
}

// Headers that would let the local application confine, pin or reinterpret the framed page,
// or that describe a framing the data channel does not use.
bool isWithheldResponseHeader(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kWithheld = {
      "x-frame-options",        "content-security-policy", "strict-transport-security",
      "transfer-encoding",      "x-content-type-options",  "referrer-policy"};
  return std::ranges::find(kWithheld, toLowerASCII(name)) != kWithheld.end();
}

void eraseAll(std::string& text, std::string_view part) {
  // The search goes on at the place of the cut, so occurrences side by side are all removed.
  // `part` must not be empty, as it would be found again at the same place without end.
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at)) text.erase(at, part.size());
}

}  // namespace

// Reads kIdBytes bytes from the pointer and writes lower-case hex with hyphens after bytes 4, 6, 8
// and 10: 32 digits and 4 hyphens make the 36 characters reserved.
std::string idText(const std::uint8_t* bytes) {
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < kIdBytes; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHexDigits[bytes[i] >> 4]);
    text.push_back(kHexDigits[bytes[i] & 0x0F]);
  }
  return text;
}

// Any malformed text gives all zero bytes, never a partly filled id. Upper-case digits are
// accepted, so idText may return a different spelling than the one that came in.
RequestIdBytes idBytes(std::string_view text) {
  RequestIdBytes bytes{};
  // The canonical form, or 32 bare digits as UUID parsers also accept.
  std::string digits;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const bool hyphenPlace = i == 8 || i == 13 || i == 18 || i == 23;
      // Refuses both a missing hyphen at one of the four places and a hyphen anywhere else, which
      // leaves exactly 32 characters in `digits`.
      if (hyphenPlace != (text[i] == '-')) return {};
      if (!hyphenPlace) digits.push_back(text[i]);
    }
  } else if (text.size() == 32) {
    digits = text;
  } else {
    return {};
  }
  for (std::size_t i = 0; i < kIdBytes; ++i) {
    const int high = hexValue(digits[2 * i]);
    const int low = hexValue(digits[2 * i + 1]);
    if (high < 0 || low < 0) return {};
    // "7f" gives 7 << 4 | 15 = 127.
    bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return bytes;
}

// The first group of a canonical id, as used in log lines; a shorter id is returned whole.
std::string shortId(std::string_view id) { return std::string(id.substr(0, 8)); }

std::size_t RequestHead::bytes() const {
  // A table entry with its strings and one allocation per header.
  constexpr std::size_t kEntry = 512;
  constexpr std::size_t kPerHeader = 96;
  std::size_t total = kEntry + id.size() + method.size() + url.size();
  for (const auto& [name, value] : headers) total += kPerHeader + name.size() + value.size();
  return total;
}

// Both name and value are compared exactly, so "x-stream-upload" or "True" does not make the
// request piped.
bool RequestHead::piped() const {
  return std::ranges::any_of(headers, [](const auto& header) {
    return header.first == "X-Stream-Upload" && header.second == "true";
  });
}

ProxyMessage parseProxyMessage(std::string_view text) {
  auto parsed = parseJSON(text);
  if (!parsed || !parsed->is_object()) return {};
  const JSON& message = *parsed;
  const std::string type = stringMember(message, "type");
  if (type == "http_request_stream_start") return parseHead(message);
  if (type == "http_request_stream_end" || type == "http_cancel_request") {
    std::string id = stringMember(message, "requestId");
    if (!usableKey(id)) return {};
    if (type == "http_cancel_request") return RequestCancel{std::move(id)};
    return RequestEnd{std::move(id)};
  }
  if (type == "chunk") {
    Fragment fragment{.msgId = stringMember(message, "msg_id"),
                      .index = integerMember(message, "index"),
                      .total = integerMember(message, "total"),
                      .data = stringMember(message, "data")};
    // The total decides how many slots FragmentAssembler allocates, so it is bounded here; the
    // index is checked there, against the slots.
    if (!usableKey(fragment.msgId) || fragment.total < 1 || fragment.total > kMaxFragments) return {};
    return fragment;
  }
  return {};
}

std::optional<BodyFrame> parseBodyFrame(std::string_view bytes) {
  if (bytes.size() < kIdBytes) return std::nullopt;
  // The body is a view into `bytes` and lasts only as long as that buffer. A frame of just the id
  // has an empty body.
  return BodyFrame{idText(reinterpret_cast<const std::uint8_t*>(bytes.data())), bytes.substr(kIdBytes)};
}

// For the device "dev1", "/dev1/api" becomes "/api" and "/dev1" becomes "/". "/dev10/api" stays as
// it is because the prefix must be followed by a slash, and so does "/dev1?x=1".
std::string stripDevicePrefix(const std::string& url, const std::string& deviceID) {
  const std::string prefix = "/" + deviceID;
  if (url == prefix) return "/";
  if (url.starts_with(prefix + "/")) return url.substr(prefix.size());
  return url;
}

std::string canonicalHeaderName(std::string_view name) {
  std::string canonical(name);
  bool upper = true;
  for (char& c : canonical) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Only a hyphen starts a new word: "x-WEBRTC-auth" becomes "X-Webrtc-Auth", while a letter
    // after "_" is put in lower case.
    upper = c == '-';
  }
  return canonical;
}

HeaderList upstreamHeaders(const HeaderList& browserHeaders, bool piped, const Identity& identity) {
  HeaderList headers;
  for (const auto& [name, value] : browserHeaders) {
    // The filter looks at the normalised key, but the header goes on under its canonical name,
    // with any underscores kept. Repeated headers are all passed on.
    if (isWithheldRequestHeader(headerKey(name), piped)) continue;
    headers.emplace_back(canonicalHeaderName(name), value);
  }
  // Added after the filter, so these values come from the proxy and not from the browser. The
  // first is present on every request, with "local" for a sender without an e-mail; the other two
  // are left out when empty.
  headers.emplace_back("X-Webrtc-Auth", identity.email.empty() ? "local" : identity.email);
  if (!identity.name.empty()) headers.emplace_back("X-Webrtc-Name", identity.name);
  if (!identity.connType.empty()) headers.emplace_back("X-Webrtc-Conntype", identity.connType);
  return headers;
}

JSON browserHeaders(const HeaderList& upstream, const std::string& deviceID) {
  JSON headers = JSON::object();
  for (const auto& [name, value] : upstream) {
    // Empty values are skipped before the check for repeats, so an empty header does not keep a
    // later one with a value from being used.
    if (value.empty() || isWithheldResponseHeader(name)) continue;
    // Needed for the check below and for finding "Location" whatever case the upstream used.
    const std::string canonical = canonicalHeaderName(name);
    if (headers.contains(canonical)) continue;  // first value only
    headers[canonical] = value;
  }
  if (auto location = headers.find("Location"); location != headers.end()) {
    std::string value = location->get<std::string>();
    eraseAll(value, "http://127.0.0.1:5000");
    eraseAll(value, "http://localhost:5000");
    // A redirect to "/login" on the local origin becomes "/remote/dev1/login" for the device
    // "dev1", which keeps the browser under the device's path. Other absolute targets and relative
    // ones such as "login" do not start with a slash and stay as they are.
    if (!value.empty() && value.front() == '/') value = "/remote/" + deviceID + value;
    *location = value;
  }
  return headers;
}

std::string reasonPhrase(long status) {
  // Never destroyed: a request's task may still ask while the process exits.
  static const auto& kPhrases = *new std::unordered_map<long, std::string>{
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
      {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
      {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
      {406, "Not Acceptable"}, {407, "Proxy Authentication Required"}, {408, "Request Timeout"},
      {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Request Entity Too Large"}, {414, "Request URI Too Long"}, {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
      {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"},
      {425, "Too Early"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
      {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"}};
  const auto found = kPhrases.find(status);
  // An unlisted status has an empty text.
  return found == kPhrases.end() ? std::string() : found->second;
}

std::optional<std::string> disconnectTarget(const std::string& url) {
  const auto query = url.find('?');
  if (query == std::string::npos) return std::nullopt;
  std::optional<std::string> target;
  for (const auto& piece : split(std::string_view(url).substr(query + 1), '&')) {
    // The last "id=" wins: "?id=a&id=b" gives "b". "?id=" gives an empty text rather than nullopt,
    // so callers have to check for both. The value is not percent-decoded.
    if (piece.size() >= 3 && piece.starts_with("id=")) target = piece.substr(3);
  }
  return target;
}

std::string streamStartMessage(const std::string& id, long status, const std::string& statusText,
                               const JSON& headers, std::optional<int> stripeChannels) {
  JSON message{{"type", "http_stream_start"},
               {"requestId", id},
               {"status", status},
               {"statusText", statusText},
               {"headers", headers}};
  // Present only when the response is striped, so its absence tells the receiver to expect none.
  if (stripeChannels) message["dl_stripe"] = JSON{{"v", 1}, {"channels", *stripeChannels}};
  return dumpJSON(message);
}

std::string streamEndMessage(const std::string& id, std::optional<Shortfall> shortfall) {
  JSON message{{"type", "http_stream_end"}, {"requestId", id}};
  // The three extra members appear together or not at all; a complete response ends with just the
  // type and the id.
  if (shortfall) {
    message["incomplete"] = true;
    message["expected"] = shortfall->expected;
    message["sent"] = shortfall->sent;
  }
  return dumpJSON(message);
}

// Marks the end of one numbered channel for the request, apart from the "http_stream_end" that
// closes the response.
std::string channelEndMessage(const std::string& id, int channelNumber) {
  return dumpJSON(JSON{{"type", "dl_chan_end"}, {"requestId", id}, {"ch", channelNumber}});
}

}  // namespace corvia::agent
