// Signalling envelope: encoding for both transports, decoding of inbound frames and polls.
#include "agent/signal_message.hpp"

namespace corvia::agent {
namespace {

// Builds the part that wsFrame and httpSendBody share, so a message has the same keys on either
// transport.
JSON envelope(std::string_view type, std::string_view reqId, const JSON& payload) {
  // A map-built object: its keys come out in byte order, as the wire forms want.
  JSON message{{"payload", payload}, {"type", type}};
  if (!reqId.empty()) message["req_id"] = reqId;
  return message;
}

// Unknown keys are skipped, and a null or missing "type" or "req_id" gives an empty string. A
// wrong type fails the whole message: a "type" of 5 yields "json: cannot unmarshal number into
// field type of type string".
Result<SignalMessage> fromJSON(const JSON& value) {
  if (!value.is_object()) return fail("json: cannot unmarshal " + std::string(value.type_name()) + " into SignalMessage");
  SignalMessage message;
  for (const auto& [key, field] : value.items()) {
    if (key == "type" || key == "req_id") {
      if (!field.is_string() && !field.is_null()) {
        return fail("json: cannot unmarshal " + std::string(field.type_name()) + " into field " + key + " of type string");
      }
      (key == "type" ? message.Type : message.ReqID) = field.is_string() ? field.get<std::string>() : std::string();
    } else if (key == "payload") {
      message.Payload = field;
    }
  }
  return message;
}

}  // namespace

std::string wsFrame(std::string_view type, std::string_view reqId, const JSON& payload) {
  return dumpJSON(envelope(type, reqId, payload));
}

std::string httpSendBody(const Config& config, std::string_view type, std::string_view reqId, const JSON& payload) {
  JSON body = envelope(type, reqId, payload);
  // The credentials sit beside the envelope's keys, not inside the payload. As the object is
  // sorted, the body reads device_id, device_secret, payload, req_id, type, whatever the order of
  // assignment.
  body["device_id"] = config.DeviceID;
  body["device_secret"] = config.DeviceSecret;
  return dumpJSON(body);
}

std::string pollBody(const Config& config) {
  return dumpJSON(JSON{{"device_id", config.DeviceID}, {"device_secret", config.DeviceSecret}});
}

Result<SignalMessage> decodeSignalMessage(std::string_view text) {
  const auto parsed = parseJSON(text);
  if (!parsed) return std::unexpected(parsed.error());
  return fromJSON(*parsed);
}

Result<std::vector<SignalMessage>> decodePollResponse(std::string_view text) {
  const auto parsed = parseJSON(text);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return fail("json: cannot unmarshal " + std::string(parsed->type_name()) + " into PollResponse");
  std::vector<SignalMessage> messages;
  const auto found = parsed->find("messages");
  // A null "messages" counts as an empty poll too, so the caller gets an empty vector and not an
  // error.
  if (found == parsed->end() || found->is_null()) return messages;
  if (!found->is_array()) return fail("json: cannot unmarshal " + std::string(found->type_name()) + " into messages");
  for (const auto& item : *found) {
    auto message = fromJSON(item);
    // One bad entry fails the whole reply; the messages decoded before it are dropped with it.
    if (!message) return std::unexpected(message.error());
    messages.push_back(std::move(*message));
  }
  return messages;
}

std::string queryEscape(std::string_view text) {
  static constexpr std::string_view kDigits = "0123456789ABCDEF";
  std::string escaped;
  for (const char c : text) {
    // char may be signed: a byte such as 0xC3 would then be negative and index outside kDigits. As
    // unsigned it splits into 12 and 3 and gives "%C3". A full example: "a b/c" becomes "a+b%2Fc".
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      escaped += c;
    } else if (c == ' ') {
      escaped += '+';
    } else {
      escaped += '%';
      escaped += kDigits[byte >> 4];
      escaped += kDigits[byte & 0x0F];
    }
  }
  return escaped;
}

std::string wsURL(const Config& config) {
  std::string url = config.VPSURL;
  if (const auto at = url.find("https://"); at != std::string::npos) url.replace(at, 8, "wss://");
  if (const auto at = url.find("http://"); at != std::string::npos) url.replace(at, 7, "ws://");
  return url + "/ws/signal/device?device_id=" + queryEscape(config.DeviceID) +
         "&device_secret=" + queryEscape(config.DeviceSecret);
}

}  // namespace corvia::agent
