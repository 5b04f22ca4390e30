/*
 * Turns the text forms of ICE into checked values: server URLs into kind, host and port, and
 * remote candidate lines into fields. A URL is cut into scheme, query and host part; the first two
 * choose the kind, which sets the default port before the host part may override it. A candidate
 * line is split at spaces, validated by position, then rid of a related address libnice would
 * refuse; sdpLine joins the fields again. No names are resolved here.
 */
#include "rtc/ice_text.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>

#include "common/text.hpp"

namespace corvia::rtc {
namespace {

constexpr std::uint16_t kDefaultPort = 3478;     // RFC 7064 section 3.1, RFC 7065 section 3.1
constexpr std::uint16_t kDefaultTlsPort = 5349;
// Browsers write lines of about 150 bytes; a longer one only costs memory while it waits.
constexpr std::size_t kMaxCandidateLine = 1024;
constexpr std::size_t kMaxHostName = 253;  // RFC 1035 section 2.3.4

// Succeeds only when the whole text is a number that fits the type: for a 16-bit value "70000"
// overflows and "80x" leaves a character unread, so both fail. With the unsigned types used here a
// sign fails as well.
template <class Number>
bool parseDecimal(std::string_view text, Number& value) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

bool endsWithLocal(std::string_view host) {
  constexpr std::string_view suffix = ".local";
  // Strictly longer than the suffix, so a bare ".local" with no name before it does not count.
  return host.size() > suffix.size() && toLowerASCII(host.substr(host.size() - suffix.size())) == suffix;
}

// Expects a lowercase scheme, as parseIceServerUrl passes it. An empty query means no parameter
// was given: "turn" then falls back to UDP, while "turns" is TLS with or without transport=tcp.
Result<IceServerKind> kindOf(std::string_view scheme, std::string_view query) {
  std::string transport;
  if (!query.empty()) {
    constexpr std::string_view key = "transport=";
    if (!query.starts_with(key)) return fail("unknown parameter " + std::string(query));
    transport = toLowerASCII(query.substr(key.size()));
    if (transport != "udp" && transport != "tcp") return fail("unknown transport " + transport);
  }
  if (scheme == "stun") {
    if (!query.empty()) return fail("a stun URL takes no parameters");
    return IceServerKind::Stun;
  }
  if (scheme == "turn") return transport == "tcp" ? IceServerKind::TurnTcp : IceServerKind::TurnUdp;
  if (scheme == "turns") {
    if (transport == "udp") return fail("TURN over DTLS is not supported");
    return IceServerKind::TurnTls;
  }
  return fail("unknown scheme " + std::string(scheme));
}

// "host", "host:port", "[v6]" or "[v6]:port".
Status parseHostPort(std::string_view text, IceServerUrl& url) {
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return fail("unclosed IPv6 bracket");
    // For "[::1]:3479" close is 4, so the host is "::1", the rest ":3479" and the port "3479".
    url.host = text.substr(1, close - 1);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return fail("junk after the IPv6 address");
    if (!rest.empty()) port = rest.substr(1);
    if (!rest.empty() && port.empty()) return fail("empty port");
  } else {
    // The first colon ends the host, so an IPv6 address needs brackets: a bare "::1" fails with no
    // host, and "2001:db8::1" with the bad port "db8::1".
    const auto colon = text.find(':');
    url.host = text.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = text.substr(colon + 1);
      if (port.empty()) return fail("empty port");
    }
  }
  if (url.host.empty()) return fail("no host");
  if (url.host.find_first_of("/@ ") != std::string::npos) return fail("bad host " + url.host);
  // Without a port in the text, url.port keeps the default the caller put there.
  if (!port.empty() && (!parseDecimal(port, url.port) || url.port == 0)) return fail("bad port " + std::string(port));
  return {};
}

// Runs of spaces yield no empty fields, so the positions checked later hold however the line is
// spaced.
std::vector<std::string> splitFields(std::string_view text) {
  std::vector<std::string> fields;
  for (const std::string& field : split(text, ' ')) {
    if (!field.empty()) fields.push_back(field);
  }
  return fields;
}

// Checks the fixed fields "foundation component transport priority address port typ type".
Status checkFixedFields(const std::vector<std::string>& fields) {
  if (fields.size() < 8 || fields[6] != "typ") return fail("malformed candidate");
  const std::string transport = toLowerASCII(fields[2]);
  if (transport == "tcp") return fail("TCP candidates are not used");
  if (transport != "udp") return fail("unknown transport " + fields[2]);
  if (fields[1] != "1") return fail("component " + fields[1] + " is not used");
  std::uint32_t priority = 0;
  std::uint16_t port = 0;
  if (!parseDecimal(fields[3], priority)) return fail("bad priority " + fields[3]);
  if (!parseDecimal(fields[5], port) || port == 0) return fail("bad port " + fields[5]);
  const std::string& type = fields[7];
  if (type != "host" && type != "srflx" && type != "prflx" && type != "relay") return fail("unknown type " + type);
  // From index 6 on, fields come in name and value pairs, "typ" and its type being the first. 8 or
  // 10 fields leave 2 or 4 and pass; 9 leave 3 and fail. dropNonIpRelatedAddress steps by two on
  // the strength of this.
  if ((fields.size() - 6) % 2 != 0) return fail("malformed candidate extension");
  return {};
}

// libnice refuses the whole line when the related address is not an IP; it only informs.
void dropNonIpRelatedAddress(std::vector<std::string>& fields) {
  bool drop = false;
  for (std::size_t i = 8; i + 1 < fields.size(); i += 2) {
    if (fields[i] == "raddr" && !isIpAddress(fields[i + 1])) drop = true;
  }
  if (!drop) return;
  std::vector<std::string> kept(fields.begin(), fields.begin() + 8);
  for (std::size_t i = 8; i + 1 < fields.size(); i += 2) {
    // The port means nothing without its address, so both pairs go: "raddr x.local rport 0
    // generation 0" keeps only "generation 0".
    if (fields[i] == "raddr" || fields[i] == "rport") continue;
    kept.push_back(fields[i]);
    kept.push_back(fields[i + 1]);
  }
  fields = std::move(kept);
}

}  // namespace

// Scheme and transport are read without regard to case. "turn:host?transport=tcp" splits into
// scheme "turn", query "transport=tcp" and rest "host", giving TurnTcp on port 3478.
Result<IceServerUrl> parseIceServerUrl(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return fail("bad ICE server URL " + std::string(url) + ": no scheme");
  const std::string scheme = toLowerASCII(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  std::string_view query;
  // The query is cut off before the host part is parsed, or it would end up in the host or port.
  if (const auto mark = rest.find('?'); mark != std::string_view::npos) {
    query = rest.substr(mark + 1);
    rest = rest.substr(0, mark);
  }
  auto kind = kindOf(scheme, query);
  if (!kind) return std::unexpected(kind.error().wrap("bad ICE server URL " + std::string(url)));
  IceServerUrl parsed{.kind = *kind, .host = {}, .port = *kind == IceServerKind::TurnTls ? kDefaultTlsPort : kDefaultPort};
  if (auto hostPort = parseHostPort(rest, parsed); !hostPort) {
    return std::unexpected(hostPort.error().wrap("bad ICE server URL " + std::string(url)));
  }
  return parsed;
}

// Accepts bare IPv4 or IPv6 text, without brackets or port. The buffer is sized for the larger
// IPv6 form and its bytes are discarded.
bool isIpAddress(const std::string& text) {
  unsigned char buffer[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, text.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

// Takes the line with or without "a=" and with trailing line ends or spaces. The address must be
// an IP or a .local name; other host names are refused.
Result<RemoteCandidate> RemoteCandidate::parse(std::string_view line) {
  if (line.size() > kMaxCandidateLine) return fail("candidate line of " + std::to_string(line.size()) + " bytes");
  std::string_view text = line;
  if (text.starts_with("a=")) text.remove_prefix(2);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  constexpr std::string_view prefix = "candidate:";
  if (!text.starts_with(prefix)) return fail("not a candidate line");
  RemoteCandidate candidate;
  candidate.fields_ = splitFields(text.substr(prefix.size()));
  // Must come before the fields are indexed: it guarantees at least 8 of them and an even tail,
  // which the steps below rely on.
  if (auto checked = checkFixedFields(candidate.fields_); !checked) return std::unexpected(checked.error());
  const std::string& address = candidate.fields_[4];
  if (!isIpAddress(address)) {
    if (!endsWithLocal(address) || address.size() > kMaxHostName) {
      return fail("address " + address + " is not an IP address");
    }
    // The name passes unresolved and also stays in field 4, where sdpLine can put an address in
    // its place.
    candidate.mdnsName_ = address;
  }
  dropNonIpRelatedAddress(candidate.fields_);
  return candidate;
}

// An empty address leaves field 4 as it was parsed. The foundation follows "candidate:" directly,
// so no space goes before the first field.
std::string RemoteCandidate::sdpLine(const std::string& address) const {
  std::string line = "a=candidate:";
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (i != 0) line += ' ';
    line += i == 4 && !address.empty() ? address : fields_[i];
  }
  return line;
}

}  // namespace corvia::rtc
