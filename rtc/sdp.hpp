// Session descriptions with one bundled data-channel section ("m=application … UDP/DTLS/SCTP
// webrtc-datachannel"): the peer's offer or answer read, ours written, and the conversion of
// candidate lines. A hand-written reader: malformed text gives an error, never a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "rtc/certificate.hpp"

namespace corvia::rtc {

enum class DtlsSetup { ActPass, Active, Passive };

struct SessionDescription {
  std::string type;  // "offer" or "answer"
  std::string mid = "0";
  std::string iceUfrag;
  std::string icePwd;
  bool iceLite = false;
  Fingerprint fingerprint;  // sha-256 preferred when several are given
  DtlsSetup setup = DtlsSetup::ActPass;
  std::uint16_t sctpPort = 5000;
  std::size_t maxMessageSize = 65536;  // absent: 64 KiB, as RFC 8841 says; 0 means no limit
  std::vector<std::string> candidates;  // "candidate:…" values, without "a="
  bool endOfCandidates = false;
};

// Reads the peer's description. Errors name what is missing or malformed ("no data-channel
// section", "no ice-ufrag", …). Audio/video sections are skipped.
Result<SessionDescription> parseSessionDescription(std::string_view sdp, std::string_view type);

// Writes our description: session lines, one m=application section with the given values,
// each candidate as "a=candidate:…" and "a=end-of-candidates" when set. Lines end in CRLF.
std::string writeSessionDescription(const SessionDescription& description, std::uint64_t sessionId);

// "a=candidate:…" or "candidate:…" → "candidate:…"; an error when it is neither.
Result<std::string> candidateValue(std::string_view line);

}  // namespace corvia::rtc
