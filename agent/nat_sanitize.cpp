// The dual-WAN candidate rewrite of answers and the relay/p2p classification of a nominated pair.
#include "agent/nat_sanitize.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <map>
#include <vector>

#include "common/log.hpp"
#include "common/text.hpp"
#include "rtc/peer_connection.hpp"

namespace corvia::agent {
namespace {

// RFC 8839 section 5.1: foundation, component, transport, priority, connection address, port,
// "typ", type, then optional fields.
constexpr std::size_t kCandidateMinFields = 8;
// Counted from zero, with "a=candidate:" and the foundation together as field 0.
constexpr std::size_t kAddressField = 4;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Runs of blanks count as one separator. The views point into `line`, so its text must outlive the
// result.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> found;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && isBlank(line[at])) ++at;
    const std::size_t start = at;
    while (at < line.size() && !isBlank(line[at])) ++at;
    // Trailing blanks end the scan with nothing collected; this test keeps an empty field out.
    if (at > start) found.push_back(line.substr(start, at - start));
  }
  return found;
}

bool isIPv4Text(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise, hence the copy. The
  // in6_addr has room for either family.
  const std::string ip(text);
  in6_addr v6{};
  if (::inet_pton(AF_INET, ip.c_str(), &v6) == 1) return true;
  return ::inet_pton(AF_INET6, ip.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6);
}

// Lower-cased and trimmed, so " ON " also switches the rewrite off.
std::string bypassMode() {
  const char* value = std::getenv("CORVOS_V4_SRFLX");
  return value != nullptr ? toLowerUnicode(trimSpace(value)) : std::string();
}

// The most frequent address; std::map iterates in byte order, so a tie goes to the smallest.
std::string mostFrequent(const std::map<std::string, int>& counts) {
  // `counts` must not be empty, or the return would dereference the end iterator. The caller makes
  // sure of at least two entries.
  auto best = counts.begin();
  for (auto it = counts.begin(); it != counts.end(); ++it) {
    // The strict comparison lets an earlier entry keep its place on a tie.
    if (it->second > best->second) best = it;
  }
  return best->first;
}

std::string typeOrUnknown(const std::string& type) { return type.empty() ? "unknown" : type; }

}  // namespace

std::optional<std::string> srflxV4Addr(std::string_view line) {
  if (!line.starts_with("a=candidate:") || line.find(" typ srflx") == std::string_view::npos) return std::nullopt;
  const auto parts = fields(line);
  // The field count is checked before the index is used, so a truncated candidate line is passed
  // over, not read out of range.
  if (parts.size() < kCandidateMinFields || !isIPv4Text(parts[kAddressField])) return std::nullopt;
  return std::string(parts[kAddressField]);
}

// Works in two passes, since the address to keep is known only after all are counted. Candidates
// with addresses A, A and B give counts of 2 and 1: A is kept and the one line with B is dropped.
std::string sanitizeSDPCandidates(std::string_view sdp) {
  const std::string mode = bypassMode();
  if (mode == "on") return std::string(sdp);
  // A carriage return stays at the end of its line and comes back out with it; isBlank treats it
  // as a separator, so it never sticks to a field.
  const std::vector<std::string> lines = split(sdp, '\n');
  std::map<std::string, int> counts;
  for (const auto& line : lines) {
    if (auto address = srflxV4Addr(line)) ++counts[*address];
  }
  // Counts distinct texts, so several candidates with one address do not trigger the rewrite.
  if (counts.size() < 2) return std::string(sdp);

  const std::string kept = mostFrequent(counts);
  std::string result;
  int suppressed = 0;
  bool first = true;
  for (const auto& line : lines) {
    // Lines that are no IPv4 server-reflexive candidate give no address and are kept, which leaves
    // host, relay and IPv6 candidates in place.
    if (auto address = srflxV4Addr(line); address && *address != kept) {
      ++suppressed;
      continue;
    }
    // The newline goes before each kept line but the first, so dropping a line leaves no blank
    // line behind.
    if (!first) result += '\n';
    result += line;
    first = false;
  }
  std::vector<std::string> addresses;
  for (const auto& [address, count] : counts) addresses.push_back(address);
  agentLog("NAT", "dual-WAN detected (v4 srflx IPs=" + goList(addresses) + ") \u2014 mode=" + mode + " kept WAN " +
                      kept + ", suppressed " + std::to_string(suppressed) +
                      " srflx (fix #91v2; CORVOS_V4_SRFLX=on to bypass)");
  return result;
}

ConnectionType classifyConnection(const rtc::SelectedPair& pair) {
  const auto either = [&](std::string_view type) { return pair.local.type == type || pair.remote.type == type; };
  // Tested first because one relayed end is enough: a pair of relay and srflx is a relay
  // connection, not a STUN one.
  if (either("relay")) return {"RELAY (TURN)", "relay"};
  if (either("srflx") || either("prflx")) return {"P2P (STUN NAT)", "p2p"};
  return {"DIRECT P2P", "p2p"};
}

// An unknown pair gives the same result as a direct one, so only the log tells the two apart.
std::string logICEConnectionType(const std::optional<rtc::SelectedPair>& pair) {
  if (!pair) {
    agentLog("WebRTC", "\u2605 Connection type: unknown (no nominated pair in stats)");
    return "p2p";
  }
  const ConnectionType type = classifyConnection(*pair);
  agentLog("WebRTC", "\u2605 " + std::string(type.label) + " | local=" + typeOrUnknown(pair->local.type) +
                         "(" + pair->local.address + ") remote=" + typeOrUnknown(pair->remote.type) + "(" +
                         pair->remote.address + ")");
  return std::string(type.result);
}

std::string logICEConnectionType(const rtc::PeerConnection& pc) { return logICEConnectionType(pc.selectedPair()); }

}  // namespace corvia::agent
