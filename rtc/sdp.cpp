// Session descriptions for one bundled data-channel section (RFC 8841, RFC 8839, RFC 8842): a
// line reader that collects what the stack needs and refuses what it cannot use, and a writer.
#include "rtc/sdp.hpp"

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvia::rtc {
namespace {

// Real offers are a few kilobytes; anything far past that is not one.
constexpr std::size_t maxDescriptionBytes = 256 * 1024;
constexpr std::size_t maxDescriptionLines = 2000;
constexpr std::string_view candidatePrefix = "candidate:";

// The value is a view into the caller's text, as are the views in the structs below. Nothing is
// copied until the read functions fill a SessionDescription, so the text must stay alive and
// unchanged for the whole parse.
struct Line {
  char type;
  std::string_view value;
};

// What ICE and DTLS take from either level; a section's own values win over the session's.
struct TransportAttributes {
  // An optional keeps an absent attribute apart from an empty one: "a=ice-ufrag:" in a section
  // counts as present, so it hides the session's value and is then refused as bad.
  std::optional<std::string_view> iceUfrag;
  std::optional<std::string_view> icePwd;
  std::optional<std::string_view> setup;
  std::vector<std::string_view> fingerprints;
  std::vector<std::string_view> candidates;  // values after "a=candidate:"
  bool iceLite = false;
  bool endOfCandidates = false;
};

struct MediaSection {
  std::size_t index = 0;
  // readSections lets no section through with fewer than four fields, so the functions below index
  // 0 to 3 unchecked.
  std::vector<std::string_view> fields;  // of the m= line: media, port, proto, formats…
  TransportAttributes transport;
  std::optional<std::string_view> mid;
  std::optional<std::string_view> sctpPort;
  std::optional<std::string_view> maxMessageSize;
  std::vector<std::string_view> sctpmaps;
  bool bundleOnly = false;
};

struct Sections {
  TransportAttributes session;
  std::vector<MediaSection> media;
};

// Takes the CR of a CRLF ending along with trailing blanks, so both line endings give the same
// text.
std::string_view trimRight(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// Splits on runs of spaces, so no field is ever empty: "application  9 " gives "application" and
// "9". Tabs do not separate.
std::vector<std::string_view> fieldsOf(std::string_view text) {
  std::vector<std::string_view> fields;
  while (!text.empty()) {
    const std::size_t start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    const std::size_t end = text.find(' ');
    fields.push_back(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end);
  }
  return fields;
}

bool hasControlCharacter(std::string_view text) {
  for (const char c : text) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass for control
    // characters without the cast.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t') || byte == 0x7f) return true;
  }
  return false;
}

// "x=value" lines, CRLF or LF, blank lines skipped; the first must be v=0 (RFC 8866 5).
Result<std::vector<Line>> readLines(std::string_view sdp) {
  if (sdp.size() > maxDescriptionBytes) return fail("description too large");
  if (sdp.find('\0') != std::string_view::npos) return fail("NUL in description");
  std::vector<Line> lines;
  // The number counts blank lines too, both for the limit and in error messages, so it matches
  // what an editor shows for the text.
  for (std::size_t number = 1; !sdp.empty(); ++number) {
    if (number > maxDescriptionLines) return fail("too many lines");
    const std::size_t end = sdp.find('\n');
    const std::string_view text = trimRight(sdp.substr(0, end));
    // Must come before the blank-line check below: continuing without having consumed the line
    // would read the same one again.
    sdp.remove_prefix(end == std::string_view::npos ? sdp.size() : end + 1);
    if (text.empty()) continue;
    const auto lineError = [number](std::string_view what) {
      return fail(std::string(what) + " in line " + std::to_string(number));
    };
    if (text.size() < 2 || text[1] != '=' || text[0] < 'a' || text[0] > 'z') return lineError("malformed line");
    // Trailing CRs are already trimmed, so a CR found here stands inside the line.
    if (hasControlCharacter(text)) return lineError("control character");
    lines.push_back({text[0], text.substr(2)});
  }
  if (lines.empty() || lines.front().type != 'v' || lines.front().value != "0") return fail("no v=0 line");
  return lines;
}

// Attributes both levels may carry; true when `name` was one of them.
bool readTransportAttribute(std::string_view name, std::string_view value, TransportAttributes& into) {
  if (name == "ice-ufrag") {
    // Within one level a repeated single-valued attribute overwrites the earlier one, while
    // fingerprints and candidates accumulate.
    into.iceUfrag = value;
  } else if (name == "ice-pwd") {
    into.icePwd = value;
  } else if (name == "setup") {
    into.setup = value;
  } else if (name == "fingerprint") {
    into.fingerprints.push_back(value);
  } else if (name == "candidate") {
    into.candidates.push_back(value);
  } else if (name == "ice-lite") {
    into.iceLite = true;
  } else if (name == "end-of-candidates") {
    into.endOfCandidates = true;
  } else {
    return false;
  }
  return true;
}

void readMediaAttribute(std::string_view name, std::string_view value, MediaSection& into) {
  // The shared attributes are tried first, and only names they don't claim reach the chain below.
  // Unknown names are ignored, so extensions in an offer do no harm.
  if (readTransportAttribute(name, value, into.transport)) return;
  if (name == "mid") {
    into.mid = value;
  } else if (name == "sctp-port") {
    into.sctpPort = value;
  } else if (name == "max-message-size") {
    into.maxMessageSize = value;
  } else if (name == "sctpmap") {
    into.sctpmaps.push_back(value);
  } else if (name == "bundle-only") {
    into.bundleOnly = true;
  }
}

// Position decides the level: attributes before the first m= line belong to the session, later
// ones to the most recent m= line. Line types other than m and a are skipped.
Result<Sections> readSections(const std::vector<Line>& lines) {
  Sections sections;
  for (const Line& line : lines) {
    if (line.type == 'm') {
      MediaSection& section = sections.media.emplace_back();
      // Counts every m= line, audio and video included, because readMid may use this position as
      // the section's mid.
      section.index = sections.media.size() - 1;
      section.fields = fieldsOf(line.value);
      if (section.fields.size() < 4) return fail("malformed m= line");
      continue;
    }
    if (line.type != 'a') continue;
    // Only the first colon splits, so values may hold more of them, as fingerprints do. A flag
    // such as "ice-lite" has no colon: find gives npos, the name is then the whole value and the
    // attribute's value is empty.
    const std::size_t colon = line.value.find(':');
    const std::string_view name = line.value.substr(0, colon);
    const std::string_view value = colon == std::string_view::npos ? std::string_view() : line.value.substr(colon + 1);
    if (sections.media.empty()) {
      readTransportAttribute(name, value, sections.session);
    } else {
      readMediaAttribute(name, value, sections.media.back());
    }
  }
  return sections;
}

// The current form "UDP/DTLS/SCTP webrtc-datachannel" (RFC 8841), or the form browsers used
// before it: "DTLS/SCTP <port>" with "a=sctpmap:<port> webrtc-datachannel <streams>".
bool isCurrentDataSection(const MediaSection& section) {
  const auto& fields = section.fields;
  return (fields[2] == "UDP/DTLS/SCTP" || fields[2] == "TCP/DTLS/SCTP") && fields[3] == "webrtc-datachannel";
}

// Here the fourth field is the SCTP port, and it must match the first field of an sctpmap:
// "m=application 9 DTLS/SCTP 5000" pairs with "a=sctpmap:5000 webrtc-datachannel 1024".
bool isLegacyDataSection(const MediaSection& section) {
  if (section.fields[2] != "DTLS/SCTP") return false;
  for (const std::string_view sctpmap : section.sctpmaps) {
    const auto fields = fieldsOf(sctpmap);
    if (fields.size() >= 2 && fields[0] == section.fields[3] && fields[1] == "webrtc-datachannel") return true;
  }
  return false;
}

// Port 0 marks a rejected section unless it is bundled (RFC 8843 7.3.3).
const MediaSection* findDataSection(const Sections& sections) {
  // The first usable section wins. The pointer returned leads into `sections`, which must outlive
  // its use.
  for (const MediaSection& section : sections.media) {
    if (section.fields[0] != "application") continue;
    if (section.fields[1] == "0" && !section.bundleOnly) continue;
    if (isCurrentDataSection(section) || isLegacyDataSection(section)) return &section;
  }
  return nullptr;
}

// Fallback goes attribute by attribute, so a section with its own ufrag may still take the
// session's fingerprints. Fingerprints are replaced as a whole list, never mixed across levels,
// and candidates stay the section's own.
TransportAttributes merged(const TransportAttributes& session, const TransportAttributes& media) {
  TransportAttributes result = media;
  if (!result.iceUfrag) result.iceUfrag = session.iceUfrag;
  if (!result.icePwd) result.icePwd = session.icePwd;
  if (!result.setup) result.setup = session.setup;
  if (result.fingerprints.empty()) result.fingerprints = session.fingerprints;
  result.iceLite = result.iceLite || session.iceLite;
  return result;
}

// Succeeds only when the whole text is one number in range. For a 16-bit port, "5000" parses,
// "5000x" leaves a rest, "70000" overflows, and "", "+5" and " 5" don't start with a digit; all
// but the first give nullopt.
template <class Number>
std::optional<Number> parseNumber(std::string_view text) {
  Number number{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

// ice-char = ALPHA / DIGIT / "+" / "/"; ufrag 4 to 256 of them, pwd 22 to 256 (RFC 8839 5.4).
bool isIceCredential(std::string_view text, std::size_t minimumSize) {
  if (text.size() < minimumSize || text.size() > 256) return false;
  for (const char c : text) {
    const bool alphanumeric = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alphanumeric && c != '+' && c != '/') return false;
  }
  return true;
}

// Expects attributes already merged from both levels. This is where the views become owned
// strings.
Status readIce(const TransportAttributes& transport, SessionDescription& into) {
  if (!transport.iceUfrag) return fail("no ice-ufrag");
  if (!isIceCredential(*transport.iceUfrag, 4)) return fail("bad ice-ufrag");
  if (!transport.icePwd) return fail("no ice-pwd");
  if (!isIceCredential(*transport.icePwd, 22)) return fail("bad ice-pwd");
  into.iceUfrag = *transport.iceUfrag;
  into.icePwd = *transport.icePwd;
  into.iceLite = transport.iceLite;
  into.endOfCandidates = transport.endOfCandidates;
  for (const std::string_view candidate : transport.candidates) {
    if (candidate.empty()) return fail("empty candidate");
    // The attribute's name was split off at the colon, so it is put back: the value "1 1 udp …" is
    // stored as "candidate:1 1 udp …", the same form candidateValue returns. The rest of the
    // candidate is not examined here.
    into.candidates.push_back(std::string(candidatePrefix).append(candidate));
  }
  return {};
}

// Every fingerprint must be well formed; sha-256 is the one browsers give and check first.
Result<Fingerprint> preferredFingerprint(const std::vector<std::string_view>& texts) {
  if (texts.empty()) return fail("no fingerprint");
  std::optional<Fingerprint> chosen;
  for (const std::string_view text : texts) {
    auto fingerprint = Fingerprint::parse(text);
    if (!fingerprint) return std::unexpected(fingerprint.error());
    // The first fingerprint is kept until a sha-256 one appears, and the first sha-256 then stays.
    // Given sha-1, sha-256, sha-512, the second is chosen, yet a malformed third would still fail
    // the description.
    if (!chosen || (fingerprint->algorithm == "sha-256" && chosen->algorithm != "sha-256")) {
      chosen = std::move(*fingerprint);
    }
  }
  return *chosen;
}

// Absent, an offer's role is actpass (RFC 8842 5.2) and an answer's active (RFC 4145 4);
// an answer must choose a role.
Result<DtlsSetup> dtlsSetup(std::optional<std::string_view> setup, std::string_view type) {
  const bool offer = type == "offer";
  if (!setup) return offer ? DtlsSetup::ActPass : DtlsSetup::Active;
  if (*setup == "active") return DtlsSetup::Active;
  if (*setup == "passive") return DtlsSetup::Passive;
  // An answer with actpass falls through to the error, as does any unknown value.
  if (*setup == "actpass" && offer) return DtlsSetup::ActPass;
  return fail("bad setup");
}

Status readDtls(const TransportAttributes& transport, std::string_view type, SessionDescription& into) {
  auto fingerprint = preferredFingerprint(transport.fingerprints);
  if (!fingerprint) return std::unexpected(fingerprint.error());
  auto setup = dtlsSetup(transport.setup, type);
  if (!setup) return std::unexpected(setup.error());
  into.fingerprint = std::move(*fingerprint);
  into.setup = *setup;
  return {};
}

// a=mid must be echoed in the answer; when absent the section's index stands in for it.
Status readMid(const MediaSection& section, SessionDescription& into) {
  if (!section.mid) {
    into.mid = std::to_string(section.index);
    return {};
  }
  // The mid is written back in the space-separated a=group:BUNDLE line, where one containing a
  // blank would read as two.
  if (section.mid->empty() || section.mid->size() > 256 || section.mid->find_first_of(" \t") != std::string_view::npos) {
    return fail("bad mid");
  }
  into.mid = *section.mid;
  return {};
}

Status readSctp(const MediaSection& section, SessionDescription& into) {
  // The legacy form always has a port, since it stands in the m= line; the current form may omit
  // a=sctp-port, and the description then keeps its default of 5000.
  const std::optional<std::string_view> port = isCurrentDataSection(section) ? section.sctpPort : section.fields[3];
  if (port) {
    const auto number = parseNumber<std::uint16_t>(*port);
    if (!number || *number == 0) return fail("bad sctp-port");
    into.sctpPort = *number;
  }
  if (section.maxMessageSize) {
    // Zero is accepted here, unlike for the port, because it means no limit. An absent attribute
    // leaves the default of 65536.
    const auto size = parseNumber<std::size_t>(*section.maxMessageSize);
    if (!size) return fail("bad max-message-size");
    into.maxMessageSize = *size;
  }
  return {};
}

}  // namespace

// The stages run from text to lines, to sections, to the one data section, to checked values.
// `type` matters beyond being stored: it decides which DTLS roles are allowed.
Result<SessionDescription> parseSessionDescription(std::string_view sdp, std::string_view type) {
  if (type != "offer" && type != "answer") return fail("bad description type");
  auto lines = readLines(sdp);
  if (!lines) return std::unexpected(lines.error());
  auto sections = readSections(*lines);
  if (!sections) return std::unexpected(sections.error());
  const MediaSection* section = findDataSection(*sections);
  if (section == nullptr) return fail("no data-channel section");

  SessionDescription description;
  description.type = type;
  const TransportAttributes transport = merged(sections->session, section->transport);
  // All four steps run, in the order written, before the loop looks at any result. The first error
  // in that order is reported, and the partly filled description is dropped.
  for (const Status& step : {readIce(transport, description), readDtls(transport, type, description),
                             readMid(*section, description), readSctp(*section, description)}) {
    if (!step) return std::unexpected(step.error());
  }
  return description;
}

// The order of lines matters: what comes before the m= line applies to the session, what follows
// to the data section. The current form is written even if the peer's offer used the legacy one.
std::string writeSessionDescription(const SessionDescription& description, std::uint64_t sessionId) {
  std::string sdp;
  const auto line = [&sdp](std::string_view text, std::string_view value = {}) {
    sdp.append(text).append(value).append("\r\n");
  };
  const auto setupName = [](DtlsSetup setup) -> std::string_view {
    switch (setup) {
      case DtlsSetup::Active: return "active";
      case DtlsSetup::Passive: return "passive";
      // Leaves the switch for the return below, so every path of the lambda yields a name.
      case DtlsSetup::ActPass: break;
    }
    return "actpass";
  };
  line("v=0");
  line("o=- ", std::to_string(sessionId) + " 2 IN IP4 127.0.0.1");
  line("s=-");
  line("t=0 0");
  // Must name the same mid as the a=mid line below, or the section would not belong to the bundle.
  line("a=group:BUNDLE ", description.mid);
  if (description.iceLite) line("a=ice-lite");
  // Port 9 is a placeholder, as the real addresses come from the candidates. Port 0 would mark the
  // section as rejected.
  line("m=application 9 UDP/DTLS/SCTP webrtc-datachannel");
  line("c=IN IP4 0.0.0.0");
  line("a=ice-ufrag:", description.iceUfrag);
  line("a=ice-pwd:", description.icePwd);
  line("a=ice-options:trickle");
  line("a=fingerprint:", description.fingerprint.text());
  line("a=setup:", setupName(description.setup));
  line("a=mid:", description.mid);
  line("a=sctp-port:", std::to_string(description.sctpPort));
  line("a=max-message-size:", std::to_string(description.maxMessageSize));
  // The stored values already begin with "candidate:", so only "a=" is added.
  for (const std::string& candidate : description.candidates) line("a=", candidate);
  if (description.endOfCandidates) line("a=end-of-candidates");
  return sdp;
}

// Trims the line ending, then drops an optional "a=": "a=candidate:1 1 udp …" with CRLF becomes
// "candidate:1 1 udp …". A bare "candidate:" is refused, and so is a line break inside the text,
// which would otherwise start a new line once written into a description.
Result<std::string> candidateValue(std::string_view line) {
  line = trimRight(line);
  if (line.starts_with("a=")) line.remove_prefix(2);
  if (!line.starts_with(candidatePrefix) || line.size() == candidatePrefix.size() || hasControlCharacter(line)) {
    return fail("bad candidate");
  }
  return std::string(line);
}

}  // namespace corvia::rtc
