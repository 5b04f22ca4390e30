// LAN address filtering, the heartbeat body and call, and the heartbeat task's stop.
#include <gtest/gtest.h>

#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "agent/heartbeat.hpp"
#include "common/json.hpp"
#include "tests/unit/fake_service.hpp"

namespace corvia::agent {
namespace {

using Strings = std::vector<std::string>;
using fixtures::FakeService;
using fixtures::reply;

// Checks which addresses getLanIPs turns into LAN URLs, how the heartbeat body is written, what
// sendHeartbeat posts and logs, and that heartbeatLoop stops promptly. The address tests pass
// made-up interfaces, built here as up and not loopback unless a case needs otherwise, so the
// results do not depend on the machine. The sending tests use a FakeService that records each
// post, and capture stderr to read the log.
NetInterface upNic(std::string name, Strings addresses) {
  return {std::move(name), false, true, {}, std::move(addresses)};
}

TEST(GetLanIPs, KeepsOnlyUpRealInterfacesIPv4LanAddresses) {
  const NetInterface down = {"eth1", false, false, {}, {"192.168.1.30/24"}};
  const NetInterface loopback = {"lo", true, true, {}, {"127.0.0.1/8", "10.9.9.9/8"}};
  struct Case {
    std::string what;
    std::vector<NetInterface> interfaces;
    Strings urls;
  };
  const std::vector<Case> cases = {
      {"IPv4 kept, link-local IPv6 dropped", {upNic("en0", {"192.168.1.20/24", "fe80::1/64"})},
       {"http://192.168.1.20:5000"}},
      {"container range 172.16/12 dropped at both ends, neighbours kept",
       {upNic("eth0", {"172.20.0.5/16", "172.16.0.1/12", "172.31.255.254/12", "172.15.0.1/16", "172.32.0.1/16"})},
       {"http://172.15.0.1:5000", "http://172.32.0.1:5000"}},
      {"host-only 192.168.56/24 dropped, 192.168.57 kept", {upNic("eth0", {"192.168.56.1/24", "192.168.57.1/24"})},
       {"http://192.168.57.1:5000"}},
      {"down interface dropped", {down}, {}},
      {"loopback interface dropped whatever its addresses", {loopback}, {}},
      {"loopback address on a real interface dropped", {upNic("eth0", {"127.0.0.2/8", "10.0.0.7/8"})},
       {"http://10.0.0.7:5000"}},
      {"IPv4-mapped IPv6 counts as IPv4", {upNic("eth0", {"::ffff:10.0.0.5/128", "::ffff:127.0.0.1/128"})},
       {"http://10.0.0.5:5000"}},
      {"bare address kept, other address kinds skipped", {upNic("eth0", {"10.1.2.3", "not-an-ip", "2001:db8::1/64"})},
       {"http://10.1.2.3:5000"}},
      {"system order and duplicates kept",
       {upNic("wlan0", {"10.0.0.2/24"}), upNic("eth0", {"10.0.0.1/24", "10.0.0.1/24"})},
       {"http://10.0.0.2:5000", "http://10.0.0.1:5000", "http://10.0.0.1:5000"}},
      {"virbr is not excluded by name", {upNic("virbr0", {"10.122.0.1/24"})}, {"http://10.122.0.1:5000"}},
      {"no interfaces", {}, {}},
  };
  for (const auto& [what, interfaces, urls] : cases) EXPECT_EQ(getLanIPs(interfaces), urls) << what;
}

TEST(GetLanIPs, ExcludesVirtualNamesInAnyLetterCase) {
  // Names match in any letter case, and "my-Wsl-link" shows that "wsl" also counts in the middle
  // of a name.
  const Strings virtualNames = {"vboxnet0",  "VirtualBox Host-Only", "vmnet8",      "VMware Network Adapter",
                                "veth12ab",  "docker0",              "br-0a1b2c3d", "vEthernet (Default Switch)",
                                "VETHERNET", "WSL",                  "wsl0",        "my-Wsl-link"};
  for (const auto& name : virtualNames) {
    // This address is kept under a real name, so an empty result can only come from the name.
    EXPECT_EQ(getLanIPs({upNic(name, {"10.0.0.1/24"})}), Strings{}) << name;
  }
}

TEST(HeartbeatBody, WritesKeysInOrderAndNullForNoAddresses) {
  const Config cfg{"http://127.0.0.1:1", "rpi-B827EB01020A", "s3cret", "http://127.0.0.1:5000", ""};
  // Compared as text and not as parsed JSON, because key order matters here and an empty list must
  // be written as null, not [].
  EXPECT_EQ(dumpJSON(heartbeatBody(cfg, {})),
            R"({"device_id":"rpi-B827EB01020A","device_secret":"s3cret","lan_ips":null})");
  EXPECT_EQ(dumpJSON(heartbeatBody(cfg, {"http://10.0.0.1:5000", "http://10.0.0.2:5000"})),
            R"({"device_id":"rpi-B827EB01020A","device_secret":"s3cret",)"
            R"("lan_ips":["http://10.0.0.1:5000","http://10.0.0.2:5000"]})");
}

// The secret is a distinctive word, so searching the log for it cannot match anything else by
// chance.
const Config kConfig{"http://127.0.0.1:1", "rpi-0242AC110002", "topsecretvalue", "http://127.0.0.1:5000", "turnkey"};

TEST(SendHeartbeat, PostsTheBodyAndLogsStatusWithoutTheSecret) {
  FakeService service(reply(204, "ignored"));
  // Capturing has to start before the send and end before the log is read; the same pair of calls
  // frames the tests below.
  testing::internal::CaptureStderr();
  sendHeartbeat(kConfig, service.post());
  const std::string log = testing::internal::GetCapturedStderr();

  const auto calls = service.calls();
  // Must stop the test on failure, as calls[0] would otherwise read past the end of an empty list.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/api/device/sync");
  const auto body = parseJSON(calls[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["device_id"], "rpi-0242AC110002");
  EXPECT_EQ((*body)["device_secret"], "topsecretvalue");
  // Without arguments this reads the machine's real interfaces. A machine without a usable address
  // is covered too: the body must then hold null.
  const Strings lanIPs = getLanIPs();
  EXPECT_EQ((*body)["lan_ips"], lanIPs.empty() ? JSON(nullptr) : JSON(lanIPs));
  EXPECT_NE(log.find("[Heartbeat] Status: 204  LAN IPs: ["), std::string::npos) << log;
  EXPECT_EQ(log.find("topsecretvalue"), std::string::npos) << log;
}

TEST(SendHeartbeat, LogsATransportFailure) {
  FakeService service(fail(R"(Post "http://127.0.0.1:1/api/device/sync": connection refused)"));
  testing::internal::CaptureStderr();
  sendHeartbeat(kConfig, service.post());
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(R"([Heartbeat] Error: Post "http://127.0.0.1:1/api/device/sync": connection refused)"),
            std::string::npos)
      << log;
  // A request that got no response has no status, so only the error line may appear.
  EXPECT_EQ(log.find("Status:"), std::string::npos) << log;
}

TEST(HeartbeatLoop, SendsAtOnceAndEndsWhenStopped) {
  FakeService service(reply(200, ""));
  testing::internal::CaptureStderr();
  {
    std::jthread task([&](std::stop_token stop) { heartbeatLoop(stop, kConfig, service.post()); });
    // Leaving the block before the first post could stop the loop before it has sent anything.
    // Waiting here makes the stop arrive after that post.
    EXPECT_TRUE(service.waitForCalls(1));
  }  // the jthread requests a stop and joins: the 30 s wait must end now
  testing::internal::GetCapturedStderr();
  // Being stopped must not trigger a further heartbeat.
  EXPECT_EQ(service.calls().size(), 1u);
}

}  // namespace
}  // namespace corvia::agent
