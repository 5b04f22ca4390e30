// The proxy under a hostile browser: what reaches the upstream as identity, the memory a peer
// can make a session hold, uploads the upstream never reads, and the threads a session costs.
#include <gtest/gtest.h>

#include <future>

#include "agent/http_proxy.hpp"
#include "tests/unit/process_watch.hpp"
#include "tests/unit/session_fakes.hpp"
#include "tests/unit/test_http_server.hpp"

namespace corvia::agent {
namespace {

using namespace std::chrono_literals;
using fixtures::eventually;
using fixtures::FakeChannel;
using fixtures::SeenRequest;
using fixtures::TestServer;

// The budget is 2,097,152 bytes. 34 payloads of 60000 bytes (2,040,000) still fit under it and a
// 35th (2,100,000) does not, so the tests below cross it with few frames.
constexpr std::size_t kLimit = 2 * 1024 * 1024;

// The fixed part has 24 characters and the number adds 12 hex digits, so 36 characters and the
// terminator fill the 37 bytes. For example, 10 gives an id ending in 00000000000a. Different
// numbers give different ids, which the floods below rely on.
std::string idNumber(std::size_t n) {
  char text[37];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012zx", n);
  return text;
}

// A binary message starts with the id in the form idBytes gives it, and the payload follows
// directly. The whole message is therefore a little longer than the payload size passed in.
std::string frame(const std::string& id, std::size_t payload) {
  const auto bytes = idBytes(id);
  return std::string(bytes.begin(), bytes.end()) + std::string(payload, 'b');
}

// Runs in the test server for each request. For /slow it promises 1,000,000 bytes, sends a single
// one and then waits for the client to hang up, so the request keeps running until the proxy drops
// it. The empty return value goes with a response already written by hand.
std::string reply(const SeenRequest& seen, int fd) {
  if (seen.target == "/slow") {
    fixtures::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nw");
    fixtures::waitForHangUp(fd);
    return {};
  }
  return fixtures::reply(200, "ok");
}

// The statuses of the replies a channel got, by request id.
std::map<std::string, long> statuses(const FakeChannel& channel) {
  // Binary messages are skipped and each text message has to be valid JSON. A second start for the
  // same id would overwrite the first, so the map's size counts requests and not messages.
  std::map<std::string, long> found;
  for (const auto& sent : channel.sent()) {
    if (sent.binary) continue;
    const JSON message = *parseJSON(sent.data);
    if (message["type"] == "http_stream_start") found[message["requestId"]] = message["status"];
  }
  return found;
}

// The fixture joins a real upstream server, a proxy with the small budget and a fake control
// channel. Tests that need other timings or another upstream assign a new proxy_, and TearDown
// then works on that one.
class ProxyLimits : public ::testing::Test {
 protected:
  void TearDown() override {
    // Cancelling has to come before the wait: a /slow request ends only when its connection is
    // dropped, so the task count would otherwise not reach zero.
    proxy_->CancelAll();
    EXPECT_TRUE(eventually([&] { return proxy_->tasksRunning() == 0; }));
  }
  void text(const JSON& message) { proxy_->HandleText(control_, dumpJSON(message)); }
  // Sends only the head, so the request stays open until end() is called with the same id. The
  // default extra is a JSON null and is skipped; an object is merged over the message and could
  // replace its keys.
  void head(const std::string& id, const std::string& url, JSON headers = JSON::object(), JSON extra = {}) {
    JSON message{{"type", "http_request_stream_start"}, {"requestId", id}, {"method", "POST"}, {"url", url},
                 {"headers", std::move(headers)}};
    if (extra.is_object()) message.update(extra);
    text(message);
  }
  void end(const std::string& id) { text(JSON{{"type", "http_request_stream_end"}, {"requestId", id}}); }

  // The server is declared first because the proxy's initialiser asks it for its URL. Members are
  // destroyed in reverse order, so it also outlives the proxy_ member.
  TestServer server_{reply};
  std::shared_ptr<HttpProxy> proxy_ = HttpProxy::create(server_.url("/"), "pc-UNIT01", {}, kLimit);
  std::shared_ptr<FakeChannel> control_ = std::make_shared<FakeChannel>("corvos");
};

TEST(ProxyIdentityHeaders, NoBrowserHeaderPassesForTheAgentsOwn) {
  // Servers that read "_" as "-" (CGI, WSGI) or ignore letter case would take each of these for
  // the agent's header; "Connection" would make the upstream drop the agent's own.
  const HeaderList forged = {{"X_WebRTC_Auth", "mallory"},  {"x-webrtc-AUTH", "mallory"},
                             {"X-WEBRTC_AUTH", "mallory"},  {"x_webrtc_name", "Mallory"},
                             {"X-WebRTC-Name", "Mallory"},  {"X_WEBRTC_CONNTYPE", "local"},
                             {"x-webrtc-conntype", "local"}, {"Connection", "X-WebRTC-Auth, X-WebRTC-Name"},
                             {"connection", "close"},        {"Keep-Alive", "timeout=5"},
                             {"Upgrade", "websocket"},       {"TE", "trailers"},
                             {"Proxy-Connection", "close"},  {"HOST", "evil"},
                             {"X-Kept", "yes"}};
  for (const bool piped : {false, true}) {
    // The identity has an empty name, and the expected list has no name header at all. A forged
    // name that slipped through would therefore show up as an extra entry. Headers that are kept
    // come first, the agent's own after them.
    const auto up = upstreamHeaders(forged, piped, Identity{.email = "ann@example.com", .name = "", .connType = "p2p"});
    EXPECT_EQ(up, (HeaderList{{"X-Kept", "yes"}, {"X-Webrtc-Auth", "ann@example.com"}, {"X-Webrtc-Conntype", "p2p"}}))
        << "piped " << piped;
  }
}

TEST_F(ProxyLimits, WhatAPeerMakesTheSessionHoldStaysInItsBudgetAndIsSweptAway) {
  struct Attack {
    std::string name;
    std::function<void(std::size_t)> step;  // one step of the attack, numbered
  };
  // The steps reach proxy_ through the fixture at the time they run, so they act on the new proxy
  // that the loop below creates for each attack. Every step uses a new id, so nothing is ever
  // completed: a fragment, for instance, is the first of 500 and the other 499 never follow.
  const std::vector<Attack> attacks = {
      {"buffered uploads that never end",
       [&](std::size_t n) {
         head(idNumber(n), "/echo");
         proxy_->HandleBinary(frame(idNumber(n), 60000));
       }},
      {"frames for ids without a head", [&](std::size_t n) { proxy_->HandleBinary(frame(idNumber(n), 60000)); }},
      {"ends for ids without a head", [&](std::size_t n) { end(std::string(56, 'e') + std::to_string(n)); }},
      {"fragments one short",
       [&](std::size_t n) {
         text(JSON{{"type", "chunk"}, {"msg_id", idNumber(n)}, {"index", 0}, {"total", 500},
                   {"data", std::string(60000, 'f')}});
       }},
      {"heads whose end never comes",
       [&](std::size_t n) { head(idNumber(n), "/echo", JSON{{"X-Padding", std::string(4000, 'p')}}); }},
  };
  for (const auto& attack : attacks) {
    // A new proxy starts each attack with an empty budget, so what one attack leaves behind cannot
    // hide or cause the result of the next.
    proxy_ = HttpProxy::create(server_.url("/"), "pc-UNIT01", {}, kLimit);
    for (std::size_t n = 0; n < 4000; ++n) attack.step(n);
    EXPECT_LE(proxy_->memoryHeld(), kLimit) << attack.name;
    // The ids of the 4000 ends add up to only 238,890 bytes, well below the 1,048,576 required
    // here. That attack can pass only if an entry is charged for more than its text, at about 262
    // bytes or more each.
    EXPECT_GT(proxy_->memoryHeld(), kLimit / 2) << attack.name;  // the attack did fill it
    proxy_->CancelAll();
    EXPECT_EQ(proxy_->memoryHeld(), 0u) << attack.name;
  }
}

TEST_F(ProxyLimits, TheStaleSweepReturnsEveryByte) {
  // With a stale age of zero everything held is old enough for the first sweep, so the test needs
  // no sleep.
  proxy_ = HttpProxy::create(server_.url("/"), "pc-UNIT01", ProxyTimings{.staleAge = 0ms}, kLimit);
  // One item of each kind is left behind: an open request with part of its body, a frame and an
  // end without a head, and a message with one of two fragments. The check before the sweep makes
  // sure that something was held at all.
  head(idNumber(1), "/echo");
  proxy_->HandleBinary(frame(idNumber(1), 1000));
  proxy_->HandleBinary(frame(idNumber(2), 1000));
  end(idNumber(3));
  text(JSON{{"type", "chunk"}, {"msg_id", "m"}, {"index", 0}, {"total", 2}, {"data", "half"}});
  ASSERT_GT(proxy_->memoryHeld(), 0u);
  proxy_->sweep();
  EXPECT_EQ(proxy_->memoryHeld(), 0u);
}

TEST_F(ProxyLimits, ARequestOverTheBudgetEndsWithAnErrorAndItsLaterFramesAreDropped) {
  const std::string id = idNumber(7);
  head(id, "/echo");
  // The loop sends 35 frames, for 0 to 2,040,000 bytes already sent, which makes 2,100,000 bytes
  // of payload. The budget is passed by the payload alone, whatever else is charged.
  for (std::size_t sent = 0; sent <= kLimit; sent += 60000) proxy_->HandleBinary(frame(id, 60000));
  // The error arrives although the browser has not sent its end yet, and the body collected so far
  // is released with it.
  EXPECT_EQ(statuses(*control_), (std::map<std::string, long>{{id, 503}}));
  EXPECT_EQ(proxy_->memoryHeld(), 0u);
  // A frame or an end for an id without a head is normally held for a while. Those of a request
  // that was already refused must not be, or the browser could fill the budget again with the rest
  // of its upload.
  proxy_->HandleBinary(frame(id, 60000));
  end(id);
  EXPECT_EQ(proxy_->memoryHeld(), 0u);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ProxyLimits, StripeOffersGoWithTheirRequests) {
  for (std::size_t n = 0; n < 20; ++n) {
    head(idNumber(n), "/small", JSON::object(), JSON{{"dl_stripe", JSON{{"v", 1}, {"channels", 4}}}});
    end(idNumber(n));
  }
  // The status is sent when a response starts, so twenty statuses do not yet mean that the work is
  // over. Memory is compared only after the tasks have ended too.
  ASSERT_TRUE(eventually([&] { return statuses(*control_).size() == 20 && proxy_->tasksRunning() == 0; }));
  EXPECT_EQ(proxy_->memoryHeld(), 0u);
}

// Each of the three places where a peer chooses a key is tried one character past the limit: the
// end, the fragment and the head. Such messages are dropped without a reply, and nothing is
// stored.
TEST_F(ProxyLimits, OverlongIdsAreNoKeys) {
  end(std::string(kMaxKeyLength + 1, 'x'));
  text(JSON{{"type", "chunk"}, {"msg_id", std::string(kMaxKeyLength + 1, 'm')}, {"index", 0}, {"total", 2},
            {"data", "d"}});
  head(std::string(kMaxKeyLength + 1, 'h'), "/echo");
  EXPECT_EQ(proxy_->memoryHeld(), 0u);
  EXPECT_TRUE(control_->sent().empty());
}

TEST_F(ProxyLimits, ExecutionsOfOneSessionAreCapped) {
  constexpr std::size_t kTried = 40;
  for (std::size_t n = 0; n < kTried; ++n) {
    head(idNumber(n), "/slow");
    end(idNumber(n));
  }
  // Each request gets a status either way: 200 if it was started, 503 if it was refused. The
  // started ones stay active because /slow never completes its body, so the counts below hold
  // still.
  ASSERT_TRUE(eventually([&] { return statuses(*control_).size() == kTried; }));
  const auto seen = statuses(*control_);
  const auto refused = std::ranges::count_if(seen, [](const auto& entry) { return entry.second == 503; });
  // Every request is either running or refused; with 32 running, for example, 40 - 32 = 8 must
  // have been refused. The next check asks for at least those 8, so at most 32 may run at once.
  EXPECT_EQ(refused, static_cast<long>(kTried) - proxy_->ActiveRequestCount());
  EXPECT_GE(refused, 8);
}

TEST_F(ProxyLimits, AnUploadTheUpstreamNeverReadsEndsWithoutHoldingUpTheChannel) {
  // A listener that never accepts: the connection completes in the kernel and nothing reads.
  const UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The port stays zero, so the kernel picks a free one at bind. getsockname then writes it back
  // into the same structure, from where the proxy's URL takes it.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  proxy_ = HttpProxy::create("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)), "pc-UNIT01");
  const std::string id = idNumber(9);
  head(id, "/upload", JSON{{"X-Stream-Upload", "true"}});
  // Far more than the pipe and the sockets between hold; every call returns at once.
  auto sending = std::async(std::launch::async, [&] {
    for (int i = 0; i < 2000; ++i) proxy_->HandleBinary(frame(id, 61440));
  });
  const bool returned = eventually([&] { return sending.wait_for(0s) == std::future_status::ready; });
  // A future from std::async waits for its task when it is destroyed, so leaving the test through
  // the assertion with a blocked sender would hang.
  if (!returned) proxy_->CancelAll();  // ends the upload, so that the sender gets free
  ASSERT_TRUE(returned);
  ASSERT_TRUE(eventually([&] { return statuses(*control_).contains(id); }));
  EXPECT_EQ(statuses(*control_)[id], 503);
  EXPECT_TRUE(eventually([&] { return proxy_->ActiveRequestCount() == 0 && proxy_->memoryHeld() == 0; }));
}

TEST_F(ProxyLimits, AFloodOfSwitchRequestsHoldsOneWaiter) {
  // The long wait keeps the one waiting call from timing out before the test opens the channel.
  proxy_ = HttpProxy::create(server_.url("/"), "pc-UNIT01", ProxyTimings{.upgradeWait = 120s});
  auto upgrade = std::make_shared<FakeChannel>("corvos_up");
  upgrade->state = rtc::ReadyState::Connecting;
  proxy_->RegisterUpgradeDC(upgrade);
  std::vector<std::future<void>> calls;
  for (int i = 0; i < 8; ++i) calls.push_back(std::async(std::launch::async, [&] { proxy_->ActivateUpgradeWhenIdle(); }));
  // Polling with a zero timeout leaves the futures valid, so get() can still be called on each of
  // them later.
  const auto finished = [&] {
    return std::ranges::count_if(calls, [](auto& call) { return call.wait_for(0s) == std::future_status::ready; });
  };
  // One call waits for the channel to open; the others return while it waits.
  ASSERT_TRUE(eventually([&] { return finished() == 7; }));
  upgrade->state = rtc::ReadyState::Open;
  for (auto& call : calls) call.get();
  // The control channel is what is passed in, yet the upgrade channel comes back, which shows that
  // the waiting call did make the switch once the state was open.
  EXPECT_EQ(proxy_->getDataDC(control_), upgrade);
}

TEST(ProxyThreads, ASessionsProxyStartsNoThreadOfItsOwn) {
  std::vector<std::shared_ptr<HttpProxy>> proxies;
  // This proxy is created before the count so that the thread shared by all proxies is part of the
  // baseline. The vector keeps every proxy alive, so a thread owned by one of them would still be
  // there at the comparison.
  proxies.push_back(HttpProxy::create("http://127.0.0.1:1", "pc-UNIT01"));  // the shared sweeper starts
  const std::size_t before = fixtures::threadBaseline();
  for (int i = 0; i < 50; ++i) proxies.push_back(HttpProxy::create("http://127.0.0.1:1", "pc-UNIT01"));
  EXPECT_EQ(fixtures::threadCount(), before);
}

}  // namespace
}  // namespace corvia::agent
