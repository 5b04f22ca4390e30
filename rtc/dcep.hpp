// The Data Channel Establishment Protocol (RFC 8832) and the payload protocol identifiers of
// WebRTC data channels (RFC 8831 §8): pure encoding and decoding.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/error.hpp"

namespace corvia::rtc::dcep {

// PPIDs (RFC 8831 §8). The partial ones are deprecated; a whole message is taken in their place.
inline constexpr std::uint32_t kPpidControl = 50;
inline constexpr std::uint32_t kPpidString = 51;
inline constexpr std::uint32_t kPpidBinaryPartial = 52;
inline constexpr std::uint32_t kPpidBinary = 53;
inline constexpr std::uint32_t kPpidStringPartial = 54;
inline constexpr std::uint32_t kPpidStringEmpty = 56;
inline constexpr std::uint32_t kPpidBinaryEmpty = 57;

// How a user message travels: SCTP cannot carry an empty message, so an empty one is a single
// zero byte under its own PPID (RFC 8831 §6.6).
struct Payload {
  std::uint32_t ppid = kPpidString;
  bool emptyMarker = false;  // send one zero byte instead of the (empty) message
};
[[nodiscard]] Payload payloadFor(bool binary, std::size_t size);

// What a received PPID means for the user message it carries; nullopt for control and unknown.
struct Received {
  bool binary = false;
  bool empty = false;  // the payload is a placeholder byte, the message is empty
};
[[nodiscard]] std::optional<Received> classify(std::uint32_t ppid);

// Channel types of DATA_CHANNEL_OPEN (RFC 8832 §5.1); the high bit means unordered.
enum class Reliability : std::uint8_t { Reliable = 0x00, Retransmits = 0x01, Lifetime = 0x02 };

struct Open {
  Reliability reliability = Reliability::Reliable;
  bool unordered = false;
  std::uint16_t priority = 256;            // "normal" (RFC 8831 §6.4)
  std::uint32_t reliabilityParameter = 0;  // retransmissions or milliseconds
  std::string label;
  std::string protocol;
};
struct Ack {};
using Control = std::variant<Open, Ack>;

[[nodiscard]] std::vector<std::uint8_t> encode(const Open& open);
[[nodiscard]] std::vector<std::uint8_t> encodeAck();
// Never reads past `message`; a short or inconsistent message is an error.
[[nodiscard]] Result<Control> decode(std::span<const std::uint8_t> message);

}  // namespace corvia::rtc::dcep
