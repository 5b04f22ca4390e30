// ICE servers from the TURN credential ladder, the interface and address filters, and the
// settings of each kind of peer connection.
#include "agent/ice_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "rtc/ice_text.hpp"
#include "tests/unit/scoped_env.hpp"
#include "tests/unit/temp_dir.hpp"

namespace corvia::agent {
namespace {

using namespace std::chrono_literals;
using fixtures::ScopedEnv;
using fixtures::TempDir;
using testing::HasSubstr;
using testing::Not;

// Runs the ICE setup on fixed inputs and compares whole results. The credentials come from a
// LadderStore, a TURNCredStore whose clock stands at this instant, or from the TURN secret in the
// Config; buildICEServers turns them into server entries, which describe flattens to text and
// expectedServers predicts. The host settings are read from the environment under ScopedEnv. The
// two filters are first tried alone, then again through the rtc::Configuration that
// peerConfiguration returns, so a change to a filter shows up in both places.
const SystemTime kNow{1'700'000'000s};
const ICEHosts kHosts{.stunHosts = {"stun1.test", "stun2.test"}, .turnHost = "turn.test"};
constexpr const char* kTURNSecret = "coturn-shared-secret";

// The list is positional and must follow the order in which Config declares its fields. Just the
// TURN secret varies between callers; an empty one means no credentials can be made locally.
Config configWithSecret(std::string turnSecret) {
  return {"http://127.0.0.1:1", "pc-0A1B2C3D4E5F", "device-secret-value", "http://127.0.0.1:8777",
          std::move(turnSecret)};
}

// One line per server entry: its URLs, then who it authenticates as.
std::vector<std::string> describe(const std::vector<rtc::IceServer>& servers) {
  std::vector<std::string> lines;
  for (const auto& server : servers) {
    std::string line;
    // Each URL is followed by a space, so an entry reads "turn:turn.test:3478?transport=udp user=u
    // pass=p", and one without credentials ends in "user= pass=".
    for (const auto& url : server.urls) line += url + " ";
    lines.push_back(line + "user=" + server.username + " pass=" + server.credential);
  }
  return lines;
}

// Without a user there is one entry holding three STUN URLs, the last of them on the TURN host.
// With a user, three more entries follow, one per TURN URL, all with the same credentials, which
// makes four in this order.
std::vector<std::string> expectedServers(const std::optional<TURNUser>& user) {
  std::vector<std::string> lines = {"stun:stun1.test:19302 stun:stun2.test:19302 stun:turn.test:3478 user= pass="};
  if (!user) return lines;
  const std::string auth = "user=" + user->username + " pass=" + user->credential;
  for (const char* url : {"turn:turn.test:3478?transport=udp", "turn:turn.test:3478?transport=tcp",
                          "turns:turn.test:5349?transport=tcp"}) {
    lines.push_back(std::string(url) + " " + auth);
  }
  return lines;
}

// A TURN store over its own credential directory, optionally holding a service-issued user.
class LadderStore {
 public:
  explicit LadderStore(const std::optional<TURNUser>& issued) {
    if (!issued) return;
    // The expiry lies one hour ahead of the clock given to store_, so the user is still valid when
    // the ladder is climbed.
    const TURNCreds creds{issued->username, issued->credential, kNow + 1h};
    EXPECT_TRUE(makeDirs(dir_ / "creds", 0700));
    EXPECT_TRUE(writeFile(dir_ / "creds" / "turn.json", encodeTURNCreds(creds), 0600));
    // Loading may write to stderr, so the output is caught and dropped. GoogleTest allows one
    // stderr capture at a time, hence this one ends here and a test must build its LadderStore
    // before it starts its own.
    testing::internal::CaptureStderr();
    store_.loadTURNCredsCache();
    testing::internal::GetCapturedStderr();
  }
  const TURNCredStore& store() const { return store_; }

 private:
  // Must stay declared before store_, whose initializer uses it: members are built in declaration
  // order.
  TempDir dir_;
  TURNCredStore store_{CredentialDir(dir_ / "creds"), [] { return kNow; }};
};

TEST(BuildICEServers, FollowsEachOutcomeOfTheCredentialLadder) {
  const TURNUser issued{"1700003600:svc-user", "svc-pass"};
  // The username and password depend on the secret, the device id, the lifetime and the time. The
  // row that expects this value therefore passes only if buildICEServers uses six hours and the
  // store's clock, not the real time.
  const TURNUser local = generateTURNCredentials(kTURNSecret, configWithSecret("").DeviceID, 6h, kNow);
  struct Case {
    const char* what;
    std::optional<TURNUser> serviceUser;
    std::string turnSecret;
    std::optional<TURNUser> expected;
  };
  // The rows cover the four combinations of a service user and a TURN secret, present or absent.
  // The service user wins whenever there is one.
  const std::vector<Case> cases = {
      {"no credentials: STUN only", std::nullopt, "", std::nullopt},
      {"locally made from the TURN secret", std::nullopt, kTURNSecret, local},
      {"the service's, preferred to a local one", issued, kTURNSecret, issued},
      {"the service's without a secret", issued, "", issued},
  };
  for (const auto& c : cases) {
    const LadderStore ladder(c.serviceUser);
    testing::internal::CaptureStderr();
    const auto servers = buildICEServers(configWithSecret(c.turnSecret), ladder.store(), kHosts);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(describe(servers), expectedServers(c.expected)) << c.what;
    if (c.expected) {
      // The log names the user for support, while the next check makes sure that the password does
      // not appear in it.
      EXPECT_THAT(log, HasSubstr("[TURN] credentials ready (user=" + c.expected->username + ")\n")) << c.what;
      EXPECT_THAT(log, Not(HasSubstr(c.expected->credential))) << c.what;
    } else {
      EXPECT_EQ(log, "") << c.what;
    }
  }
}

TEST(BuildICEServers, EveryURLIsOneOurStackReads) {
  const LadderStore ladder(std::nullopt);
  testing::internal::CaptureStderr();
  const auto servers = buildICEServers(configWithSecret(kTURNSecret), ladder.store(), kHosts);
  testing::internal::GetCapturedStderr();
  using Kind = rtc::IceServerKind;
  // The URLs of all entries in order, flattened: three from the STUN entry, then one from each of
  // the three TURN entries. Scheme and transport together pick the kind, so "turn:" with
  // transport=tcp is TurnTcp and "turns:" is TurnTls.
  const std::vector<rtc::IceServerUrl> expected = {
      {Kind::Stun, "stun1.test", 19302},   {Kind::Stun, "stun2.test", 19302}, {Kind::Stun, "turn.test", 3478},
      {Kind::TurnUdp, "turn.test", 3478}, {Kind::TurnTcp, "turn.test", 3478}, {Kind::TurnTls, "turn.test", 5349},
  };
  std::vector<rtc::IceServerUrl> parsed;
  for (const auto& server : servers) {
    for (const auto& url : server.urls) {
      auto read = rtc::parseIceServerUrl(url);
      // Has to be an ASSERT, because the parsed value is read on the next line.
      ASSERT_TRUE(read) << url << ": " << read.error().message;
      parsed.push_back(*read);
    }
  }
  EXPECT_EQ(parsed, expected);
}

TEST(ICEHosts, EnvironmentOverridesTheBuildSettings) {
  // Both variables are unset just while the defaults are read; the ScopedEnv objects end with the
  // lambda, before the cases set their own values.
  const ICEHosts defaults = [] {
    const ScopedEnv stun("CORVOS_STUN_HOSTS", std::nullopt);
    const ScopedEnv turn("CORVOS_TURN_HOST", std::nullopt);
    return iceHostsFromEnvironment();
  }();
  ASSERT_FALSE(defaults.stunHosts[0].empty());
  ASSERT_FALSE(defaults.stunHosts[1].empty());
  ASSERT_FALSE(defaults.turnHost.empty());
  struct Case {
    std::optional<std::string> stunEnv;
    std::optional<std::string> turnEnv;
    std::array<std::string, 2> stunHosts;
    std::string turnHost;
  };
  const std::vector<Case> cases = {
      {"a.test,b.test", "t.test", {"a.test", "b.test"}, "t.test"},
      {" a.test , b.test , c.test ", " 127.0.0.1 ", {"a.test", "b.test"}, "127.0.0.1"},
      {"127.0.0.1", std::nullopt, {"127.0.0.1", "127.0.0.1"}, defaults.turnHost},
      {" , ,", "  ", defaults.stunHosts, defaults.turnHost},
      {"", "", defaults.stunHosts, defaults.turnHost},
  };
  for (const auto& c : cases) {
    const ScopedEnv stun("CORVOS_STUN_HOSTS", c.stunEnv);
    const ScopedEnv turn("CORVOS_TURN_HOST", c.turnEnv);
    const ICEHosts hosts = iceHostsFromEnvironment();
    EXPECT_EQ(hosts.stunHosts, c.stunHosts) << c.stunEnv.value_or("(unset)");
    EXPECT_EQ(hosts.turnHost, c.turnHost) << c.turnEnv.value_or("(unset)");
  }
}

TEST(PC2InterfaceFilter, KeepsVirtualInterfacesOut) {
  // The match is on the start of the name and respects case: "veth12" is refused, but "xveth0" and
  // "Docker0" pass. "br-" needs its hyphen, which is why "bridge0" passes as well.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"docker0", false}, {"br-1a2b", false}, {"veth12", false}, {"virbr0", false}, {"vmnet8", false},
      {"en0", true},      {"eth0", true},     {"Docker0", true}, {"wlan0", true},   {"bridge0", true},
      {"ct0", true},      {"xveth0", true},
  };
  for (const auto& [name, allowed] : cases) EXPECT_EQ(pc2InterfaceFilter(name), allowed) << name;
}

TEST(PC2IPFilter, AcceptsIPv4AndGlobalIPv6Only) {
  // Private IPv4 addresses pass, also in the mapped form ::ffff:10.0.0.1. The IPv6 rows probe the
  // edges of the ranges: febf:ffff::1 still belongs to the link-local block fe80::/10 and is
  // refused, while fec0::1 is just past it and passes. fc00::1 and fd00::1 are both in the
  // unique-local block fc00::/7.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"192.168.1.10", true},  {"10.0.0.1", true},  {"203.0.113.9", true}, {"::ffff:10.0.0.1", true},
      {"2001:db8::1", true},   {"2a00:1450::1", true}, {"fec0::1", true},  {"fe80::1", false},
      {"febf:ffff::1", false}, {"fd00::1", false},  {"fc00::1", false},    {"::1", false},
      {"::", false},           {"ff02::1", false},  {"not-an-ip", false},  {"", false},
      {"fe80::1%eth0", false},
  };
  for (const auto& [ip, allowed] : cases) EXPECT_EQ(pc2IPFilterText(ip), allowed) << ip;
}

TEST(PC2IPFilter, TakesOnlyFourOrSixteenBytes) {
  const std::vector<std::uint8_t> v4 = {172, 17, 0, 1};
  const std::vector<std::uint8_t> linkLocal = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const std::vector<std::uint8_t> global = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_TRUE(pc2IPFilter(v4));
  EXPECT_FALSE(pc2IPFilter(linkLocal));
  EXPECT_TRUE(pc2IPFilter(global));
  // The lengths next to 4 and 16, and an empty address, are refused whatever the bytes hold.
  for (const std::size_t size : {0, 3, 5, 15, 17}) {
    EXPECT_FALSE(pc2IPFilter(std::vector<std::uint8_t>(size, 1))) << size;
  }
}

TEST(PeerConfiguration, FollowsTheSettingsOfEachKind) {
  struct Case {
    PeerKind kind;
    std::chrono::milliseconds relayWait;
    std::size_t sctpBuffer;
    std::size_t serverEntries;  // with TURN credentials available
  };
  // The Upgrade row expects a single entry although a TURN secret is set: that kind gets the STUN
  // entry without the TURN ones.
  const std::vector<Case> cases = {
      {PeerKind::Primary, 8s, 16 * 1024 * 1024, 4},
      {PeerKind::Auxiliary, 4s, 8 * 1024 * 1024, 4},
      {PeerKind::Upgrade, 4s, 16 * 1024 * 1024, 1},
  };
  // Holds no service user, so the TURN entries counted below come from the secret in the Config.
  const LadderStore ladder(std::nullopt);
  for (const auto& c : cases) {
    const auto kind = static_cast<int>(c.kind);
    testing::internal::CaptureStderr();
    const rtc::Configuration configuration =
        peerConfiguration(c.kind, configWithSecret(kTURNSecret), ladder.store(), kHosts);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(configuration.relayAcceptanceWait, c.relayWait) << kind;
    EXPECT_EQ(configuration.sctpReceiveBuffer, c.sctpBuffer) << kind;
    // Stops the test when the count is wrong, since the first entry is indexed next.
    ASSERT_EQ(configuration.iceServers.size(), c.serverEntries) << kind;
    EXPECT_EQ(describe({configuration.iceServers[0]}), expectedServers(std::nullopt)) << kind;
    EXPECT_EQ(configuration.iceCandidatePoolSize, 15) << kind;
    EXPECT_TRUE(configuration.sctpZeroChecksum) << kind;
    EXPECT_FALSE(configuration.relayOnly) << kind;
    EXPECT_FALSE(configuration.allowedAddresses) << kind;
    // Both filters are called below, so an unset one has to stop the test here.
    ASSERT_TRUE(configuration.interfaceFilter && configuration.ipFilter) << kind;
    EXPECT_FALSE(configuration.interfaceFilter("veth0")) << kind;
    EXPECT_TRUE(configuration.interfaceFilter("eth0")) << kind;
    EXPECT_FALSE(configuration.ipFilter("fd00::1")) << kind;
    EXPECT_TRUE(configuration.ipFilter("10.231.0.1")) << kind;
  }
}

}  // namespace
}  // namespace corvia::agent
