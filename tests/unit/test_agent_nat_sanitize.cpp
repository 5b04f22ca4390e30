// Server-reflexive IPv4 candidates of a dual-WAN host reduced to one address, and the
// classification of the nominated pair as relayed or peer-to-peer.
#include "agent/nat_sanitize.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "rtc/peer_connection.hpp"
#include "tests/unit/scoped_env.hpp"

namespace corvia::agent {
namespace {

using fixtures::ScopedEnv;
using testing::EndsWith;

// Feeds SDP answers through sanitizeSDPCandidates and selected pairs through the connection
// classifier. Candidate lines from srflx, host and relay are wrapped by answer into a complete
// SDP, and expectSanitized compares the text and the log line that come back with a shared table
// of cases. That table is run once per mode of CORVOS_V4_SRFLX, which ScopedEnv sets for the
// length of a scope. The classifier tests use pairs built by pair and, at the end, a real
// connection that has none.
std::string srflx(const std::string& ip, int port = 50000) {
  return "a=candidate:2 1 udp 1686052607 " + ip + " " + std::to_string(port) +
         " typ srflx raddr 10.0.0.2 rport 50000 generation 0\r";
}
std::string host(const std::string& ip) { return "a=candidate:1 1 udp 2122260223 " + ip + " 50000 typ host\r"; }
// The raddr field holds another IPv4 address, so code that took just any address from the line
// would wrongly count this one.
std::string relay(const std::string& ip) {
  return "a=candidate:3 1 udp 41885439 " + ip + " 3478 typ relay raddr 203.0.113.9 rport 50000\r";
}

// An answer with `candidates` in its media section, CRLF line ends throughout.
std::string answer(const std::vector<std::string>& candidates) {
  std::string sdp =
      "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n";
  // The helper lines already end in a carriage return, so a line feed alone completes the CRLF.
  for (const auto& line : candidates) sdp += line + "\n";
  return sdp + "a=end-of-candidates\r\n";
}

TEST(SrflxV4Addr, FindsTheIPv4AddressOfServerReflexiveLines) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {srflx("203.0.113.9"), "203.0.113.9"},
      {"a=candidate:2 1 udp 1686052607 198.51.100.7 50000 typ srflx", "198.51.100.7"},
      {"a=candidate:2\t1 udp  1686052607 198.51.100.7 50000 typ srflx\r", "198.51.100.7"},
      {srflx("::ffff:203.0.113.9"), "::ffff:203.0.113.9"},
      {srflx("2001:db8::7"), std::nullopt},
      {srflx("wan.example"), std::nullopt},
      {srflx("203.0.113.256"), std::nullopt},
      {host("203.0.113.9"), std::nullopt},
      {relay("203.0.113.9"), std::nullopt},
      {"candidate:2 1 udp 1686052607 203.0.113.9 50000 typ srflx", std::nullopt},
      {"a=candidate:2 1 udp 203.0.113.9 50000 typ srflx", std::nullopt},
      {"a=candidate:2 1 udp 1686052607 203.0.113.9 50000 typ\tsrflx", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [line, address] : cases) EXPECT_EQ(srflxV4Addr(line), address) << line;
}

// Both lists hold lines as the helpers make them, so the input and the expected output go through
// the same answer function and differ in nothing but the dropped candidates.
struct SanitizeCase {
  const char* what;
  std::vector<std::string> candidates;
  std::vector<std::string> kept;  // empty: the SDP comes back unchanged, without a log line
  std::string addresses;          // as logged
  std::string keptAddress;
};

class SanitizeSDP : public testing::Test {
 protected:
  static void expectSanitized(const SanitizeCase& c, const std::string& mode) {
    const std::string sdp = answer(c.candidates);
    testing::internal::CaptureStderr();
    const std::string result = sanitizeSDPCandidates(sdp);
    const std::string log = testing::internal::GetCapturedStderr();
    // An empty list stands for "left alone": the result must equal the input byte for byte and
    // nothing may be logged.
    if (c.kept.empty()) {
      EXPECT_EQ(result, sdp) << c.what;
      EXPECT_EQ(log, "") << c.what;
      return;
    }
    EXPECT_EQ(result, answer(c.kept)) << c.what;
    // Dropped lines are counted, not addresses: in "three addresses" four lines shrink to two, so
    // the log says 2.
    const auto suppressed = std::to_string(c.candidates.size() - c.kept.size());
    // Matches the end of the output, so text in front of the tag does not matter. An unset mode
    // leaves nothing between "mode=" and the blank that follows.
    EXPECT_THAT(log, EndsWith("[NAT] dual-WAN detected (v4 srflx IPs=" + c.addresses + ") \u2014 mode=" + mode +
                              " kept WAN " + c.keptAddress + ", suppressed " + suppressed +
                              " srflx (fix #91v2; CORVOS_V4_SRFLX=on to bypass)\n"))
        << c.what;
  }
};

const std::vector<SanitizeCase> kCases = {
    {"two lines beat one",
     {host("10.0.0.2"), srflx("203.0.113.9"), srflx("198.51.100.7"), srflx("203.0.113.9", 50001)},
     {host("10.0.0.2"), srflx("203.0.113.9"), srflx("203.0.113.9", 50001)},
     "[198.51.100.7 203.0.113.9]",
     "203.0.113.9"},
    {"a tie goes to the smaller text",
     {srflx("203.0.113.9"), srflx("198.51.100.7"), relay("192.0.2.1")},
     {srflx("198.51.100.7"), relay("192.0.2.1")},
     "[198.51.100.7 203.0.113.9]",
     "198.51.100.7"},
    {"text order, not numeric order",
     {srflx("203.0.113.9"), srflx("203.0.113.10")},
     {srflx("203.0.113.10")},
     "[203.0.113.10 203.0.113.9]",
     "203.0.113.10"},
    {"three addresses",
     {srflx("192.0.2.1"), srflx("198.51.100.7"), srflx("203.0.113.9"), srflx("198.51.100.7", 50001)},
     {srflx("198.51.100.7"), srflx("198.51.100.7", 50001)},
     "[192.0.2.1 198.51.100.7 203.0.113.9]",
     "198.51.100.7"},
    {"IPv6 srflx lines stay",
     {srflx("2001:db8::7"), srflx("203.0.113.9"), srflx("198.51.100.7")},
     {srflx("2001:db8::7"), srflx("198.51.100.7")},
     "[198.51.100.7 203.0.113.9]",
     "198.51.100.7"},
    {"one address", {host("10.0.0.2"), srflx("203.0.113.9"), srflx("203.0.113.9", 50001)}, {}, "", ""},
    {"IPv6 only", {srflx("2001:db8::7"), srflx("2001:db8::8")}, {}, "", ""},
    {"host and relay addresses do not count",
     {host("10.0.0.2"), host("192.168.1.4"), relay("198.51.100.7"), srflx("203.0.113.9")},
     {},
     "",
     ""},
    {"malformed lines do not count",
     {srflx("203.0.113.9"), "a=candidate:2 1 udp 198.51.100.7 50000 typ srflx\r", srflx("bad.example")},
     {},
     "",
     ""},
    {"no candidates", {}, {}, "", ""},
};

TEST_F(SanitizeSDP, KeepsOneWANAddressWhenUnset) {
  const ScopedEnv mode("CORVOS_V4_SRFLX", std::nullopt);
  for (const auto& c : kCases) expectSanitized(c, "");
}

TEST_F(SanitizeSDP, AnyModeButOnStillSuppressesAndIsLogged) {
  // The value is trimmed and put in lower case before it is compared and logged, hence "off"
  // below. Despite its wording it does not turn the reduction off; the bypass needs "on".
  const ScopedEnv mode("CORVOS_V4_SRFLX", " Off ");
  for (const auto& c : kCases) expectSanitized(c, "off");
}

TEST_F(SanitizeSDP, OnBypassesWhateverItsCaseAndBlanks) {
  for (const char* value : {"on", " ON ", "\tOn\n"}) {
    const ScopedEnv mode("CORVOS_V4_SRFLX", value);
    // The same inputs with an empty kept list, so each SDP must now come back unchanged and
    // without a log line.
    for (const auto& c : kCases) expectSanitized({c.what, c.candidates, {}, "", ""}, "");
  }
}

TEST_F(SanitizeSDP, KeepsLineEndsByteForByte) {
  const ScopedEnv mode("CORVOS_V4_SRFLX", std::nullopt);
  // Mixes bare line feeds, CRLF, an empty line and a last line without an end. The dropped
  // candidate takes its own line end with it, and the other bytes stay as they are.
  const std::string sdp = "v=0\n" + srflx("203.0.113.9") + "\n" + srflx("198.51.100.7") + "\nA\r\n\nB";
  testing::internal::CaptureStderr();
  EXPECT_EQ(sanitizeSDPCandidates(sdp), "v=0\n" + srflx("198.51.100.7") + "\nA\r\n\nB");
  testing::internal::GetCapturedStderr();
}

// Varies just the two candidate types; the addresses are fixed, as the log test spells them out.
rtc::SelectedPair pair(const std::string& localType, const std::string& remoteType) {
  return {.local = {.type = localType, .address = "10.0.0.2", .port = 50000, .protocol = "udp"},
          .remote = {.type = remoteType, .address = "203.0.113.9", .port = 60000, .protocol = "udp"}};
}

TEST(ConnectionType, RelayWinsThenReflexiveThenDirect) {
  struct Case {
    std::string local, remote, label, result;
  };
  // A relay on either side decides first, then srflx or prflx on either side; what is left,
  // including an empty type, is direct. Only a relay changes the result from "p2p", while the
  // label tells the other two apart.
  const std::vector<Case> cases = {
      {"host", "host", "DIRECT P2P", "p2p"},        {"host", "relay", "RELAY (TURN)", "relay"},
      {"relay", "host", "RELAY (TURN)", "relay"},   {"relay", "srflx", "RELAY (TURN)", "relay"},
      {"prflx", "relay", "RELAY (TURN)", "relay"},  {"prflx", "host", "P2P (STUN NAT)", "p2p"},
      {"host", "srflx", "P2P (STUN NAT)", "p2p"},   {"srflx", "prflx", "P2P (STUN NAT)", "p2p"},
      {"", "host", "DIRECT P2P", "p2p"},
  };
  for (const auto& c : cases) {
    const ConnectionType type = classifyConnection(pair(c.local, c.remote));
    EXPECT_EQ(type.label, c.label) << c.local << "/" << c.remote;
    EXPECT_EQ(type.result, c.result) << c.local << "/" << c.remote;
  }
}

TEST(ConnectionType, LogsThePairAndReturnsTheResult) {
  struct Case {
    std::optional<rtc::SelectedPair> pair;
    std::string logged, result;
  };
  // An empty remote type is printed as "unknown" with nothing between the brackets. With no pair
  // at all the label is dropped for a message of its own, yet the result is still "p2p".
  const std::vector<Case> cases = {
      {pair("host", "relay"), "[WebRTC] \u2605 RELAY (TURN) | local=host(10.0.0.2) remote=relay(203.0.113.9)\n",
       "relay"},
      {pair("srflx", "host"), "[WebRTC] \u2605 P2P (STUN NAT) | local=srflx(10.0.0.2) remote=host(203.0.113.9)\n",
       "p2p"},
      {rtc::SelectedPair{.local = {.type = "host", .address = "10.0.0.2", .port = 1, .protocol = "udp"}, .remote = {}},
       "[WebRTC] \u2605 DIRECT P2P | local=host(10.0.0.2) remote=unknown()\n", "p2p"},
      {std::nullopt, "[WebRTC] \u2605 Connection type: unknown (no nominated pair in stats)\n", "p2p"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(logICEConnectionType(c.pair), c.result) << c.logged;
    EXPECT_THAT(testing::internal::GetCapturedStderr(), EndsWith(c.logged));
  }
}

TEST(ConnectionType, AConnectionWithoutAPairCountsAsP2P) {
  // Nothing has been negotiated on this connection, so it has no nominated pair and takes the same
  // path as the nullopt case above.
  auto pc = rtc::PeerConnection::create({});
  ASSERT_TRUE(pc) << pc.error().message;
  testing::internal::CaptureStderr();
  EXPECT_EQ(logICEConnectionType(**pc), "p2p");
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              EndsWith("Connection type: unknown (no nominated pair in stats)\n"));
  (*pc)->close();
}

}  // namespace
}  // namespace corvia::agent
