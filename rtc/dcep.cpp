/*
 * Translates between channel control messages and their bytes, and between user messages and
 * PPIDs. Decoding looks at the first byte to pick the message type, then checks lengths before it
 * reads fields, and reports malformed input as an error Result. Encoding writes the same layout in
 * the same order: a fixed header of 12 bytes in big-endian, then label and protocol back to back.
 * Nothing is kept between calls.
 */
#include "rtc/dcep.hpp"

namespace corvia::rtc::dcep {
namespace {

constexpr std::uint8_t kMessageAck = 0x02;
constexpr std::uint8_t kMessageOpen = 0x03;
constexpr std::uint8_t kUnorderedBit = 0x80;
constexpr std::size_t kOpenHeaderSize = 12;  // RFC 8832 §5.1

void putU16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

void putU32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  putU16(out, static_cast<std::uint16_t>(value >> 16));
  putU16(out, static_cast<std::uint16_t>(value));
}

// Does no bounds check: the caller must know that at + 1 lies inside the span, as decodeOpen does
// once the header size is checked.
std::uint16_t getU16(std::span<const std::uint8_t> in, std::size_t at) {
  return static_cast<std::uint16_t>(in[at] << 8 | in[at + 1]);
}

std::uint32_t getU32(std::span<const std::uint8_t> in, std::size_t at) {
  // Widened to 32 bits before the shift, so a high half of 0x8000 or more does not run into the
  // sign bit of an int.
  return std::uint32_t{getU16(in, at)} << 16 | getU16(in, at + 2);
}

std::string text(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

Result<Control> decodeOpen(std::span<const std::uint8_t> message) {
  if (message.size() < kOpenHeaderSize) return fail("dcep: short DATA_CHANNEL_OPEN");
  Open open;
  const std::uint8_t channelType = message[1];
  // Splits the type byte: 0x81 gives Retransmits here and unordered below.
  const auto reliability = static_cast<std::uint8_t>(channelType & ~kUnorderedBit);
  // Checked before the cast, so open.reliability only holds a named value; 0x03 is rejected.
  if (reliability > static_cast<std::uint8_t>(Reliability::Lifetime)) return fail("dcep: unknown channel type");
  open.reliability = static_cast<Reliability>(reliability);
  open.unordered = (channelType & kUnorderedBit) != 0;
  open.priority = getU16(message, 2);
  open.reliabilityParameter = getU32(message, 4);
  // Kept as size_t so that the sum of both lengths does not wrap at 16 bits: two of 65535 make
  // 131070.
  const std::size_t labelLength = getU16(message, 8);
  const std::size_t protocolLength = getU16(message, 10);
  // Trailing bytes are tolerated; missing ones are not.
  if (message.size() - kOpenHeaderSize < labelLength + protocolLength) {
    return fail("dcep: label or protocol past the end of DATA_CHANNEL_OPEN");
  }
  // With lengths 5 and 3, the label takes bytes 12 to 16 and the protocol bytes 17 to 19.
  open.label = text(message.subspan(kOpenHeaderSize, labelLength));
  open.protocol = text(message.subspan(kOpenHeaderSize + labelLength, protocolLength));
  return open;
}

}  // namespace

Payload payloadFor(bool binary, std::size_t size) {
  if (size == 0) return {binary ? kPpidBinaryEmpty : kPpidStringEmpty, true};
  return {binary ? kPpidBinary : kPpidString, false};
}

// Emptiness comes from the PPID alone, so the caller must drop the placeholder byte itself.
std::optional<Received> classify(std::uint32_t ppid) {
  switch (ppid) {
    case kPpidString:
    case kPpidStringPartial:
      return Received{false, false};
    case kPpidBinary:
    case kPpidBinaryPartial:
      return Received{true, false};
    case kPpidStringEmpty:
      return Received{false, true};
    case kPpidBinaryEmpty:
      return Received{true, true};
    default:
      return std::nullopt;
  }
}

std::vector<std::uint8_t> encode(const Open& open) {
  std::vector<std::uint8_t> out;
  out.reserve(kOpenHeaderSize + open.label.size() + open.protocol.size());
  out.push_back(kMessageOpen);
  out.push_back(static_cast<std::uint8_t>(static_cast<std::uint8_t>(open.reliability) |
                                          (open.unordered ? kUnorderedBit : 0)));
  putU16(out, open.priority);
  putU32(out, open.reliabilityParameter);
  // Both lengths precede both strings, since the decoder needs them to find where the label ends.
  putU16(out, static_cast<std::uint16_t>(open.label.size()));
  putU16(out, static_cast<std::uint16_t>(open.protocol.size()));
  out.insert(out.end(), open.label.begin(), open.label.end());
  out.insert(out.end(), open.protocol.begin(), open.protocol.end());
  return out;
}

std::vector<std::uint8_t> encodeAck() { return {kMessageAck}; }

Result<Control> decode(std::span<const std::uint8_t> message) {
  // Must come first, as the switch reads message[0].
  if (message.empty()) return fail("dcep: empty control message");
  switch (message[0]) {
    case kMessageOpen:
      return decodeOpen(message);
    case kMessageAck:
      // Only the type byte counts; anything after it is ignored.
      return Ack{};
    default:
      return fail("dcep: unknown control message type");
  }
}

}  // namespace corvia::rtc::dcep
