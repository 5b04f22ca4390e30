// The data-channel HTTP proxy against a local upstream, with channels that record what the
// browser would receive: request assembly in any order, execution rules, streaming with flow
// control, striping and the data plane.
#include "agent/http_proxy.hpp"

#include <gtest/gtest.h>

#include <map>

#include "agent/webrtc.hpp"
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

// Drives HttpProxy as a browser would, with a head message, binary body frames and an end message,
// against a local TestServer. Replies land in FakeChannel objects, and received, hasEnd and bodyOf
// turn what a channel recorded back into messages and bodies. Forwarded requests run on other
// threads, so the tests wait with eventually, mostly for the end message, before they look at the
// channel or at the requests the server saw. The fixture cancels and waits for whatever still runs
// after each test.
constexpr std::string_view kId = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
constexpr std::string_view kDevice = "pc-UNIT01";

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  // The i / 251 term keeps the pattern from repeating every 256 bytes. Without it, two frames
  // 32768 bytes apart would look alike; with it, byte 0 is 0 and byte 32768 is 130, so swapped or
  // misplaced pieces show.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return bytes;
}

std::string frame(std::string_view id, std::string_view payload) {
  // The text id becomes its raw bytes, and the payload follows directly with no separator or
  // length.
  const auto bytes = idBytes(id);
  return std::string(bytes.begin(), bytes.end()) + std::string(payload);
}

// Returns the reply for the server to send, or writes to the socket itself and returns an empty
// string when the reply has to break off or hang.
std::string upstreamReply(const SeenRequest& seen, int fd) {
  const std::string& target = seen.target;
  if (target.starts_with("/bytes/")) return fixtures::reply(200, pattern(std::stoul(target.substr(7))));
  // Announces 1000 bytes, sends 600 and closes the sending side, so the proxy sees a body that
  // ends too early.
  if (target == "/short") {
    fixtures::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(600, 's'));
    ::shutdown(fd, SHUT_WR);
    return {};
  }
  if (target == "/slow" || target == "/events") {
    const std::string type = target == "/events" ? "Content-Type: text/event-stream\r\n" : "";
    // Sends 40000 of the announced bytes and then waits until the proxy hangs up, so such a
    // request lasts until it is cancelled. The two targets differ only in the content type.
    fixtures::sendAll(fd, "HTTP/1.1 200 OK\r\n" + type + "Content-Length: 100000000\r\n\r\n" + std::string(40000, 'w'));
    fixtures::waitForHangUp(fd);
    return {};
  }
  if (target == "/moved") return fixtures::reply(302, "", "Location: /final\r\n");
  if (target == "/final") return fixtures::reply(200, "landed");
  if (target == "/headers") {
    return fixtures::reply(200, "h",
                           "content-security-policy: sandbox\r\nX-Frame-Options: DENY\r\nSet-Cookie: a=1\r\n"
                           "Set-Cookie: b=2\r\nLocation: http://localhost:5000/x?y=1\r\nX-Kept: yes\r\n");
  }
  // Echoes the method and the body, which lets a test read from the answer how its request was put
  // together.
  return fixtures::reply(200, seen.method + " " + seen.body);
}

struct Message {
  JSON json;          // a text message
  std::string bytes;  // a frame's payload after its header
  bool binary = false;
};

// What one channel received, as messages.
std::vector<Message> received(const FakeChannel& channel) {
  std::vector<Message> messages;
  for (const auto& sent : channel.sent()) {
    if (sent.binary) {
      messages.push_back({JSON(), sent.data.substr(kIdBytes), true});
    } else {
      messages.push_back({*parseJSON(sent.data), {}, false});
    }
  }
  return messages;
}

bool hasEnd(const FakeChannel& channel, std::string_view type = "http_stream_end") {
  const auto messages = received(channel);
  return std::ranges::any_of(messages, [&](const Message& m) { return !m.binary && m.json["type"] == type; });
}

// A session registry with one session, "s1", that notes each call. Ids are recorded before the
// answer is known, so a failed close shows up in the list too.
class Directory final : public SessionDirectory {
 public:
  std::vector<SessionInfo> ListSessions(const std::string& viewer) override {
    viewers.push_back(viewer);
    return {SessionInfo{.ID = "s1", .Email = "a@x", .Name = "A", .ConnType = "p2p", .CreatedAt = "2026-01-01T00:00:00Z",
                        .Uptime = 5, .State = "connected"}};
  }
  bool CloseSession(const std::string& id, const std::string& viewer) override {
    closed.push_back(id);
    viewers.push_back(viewer);
    return id == "s1";
  }
  std::vector<std::string> closed;
  std::vector<std::string> viewers;  // who asked, call by call
};

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The surplus slashes must be trimmed from the base address: the tests expect the server to
    // see "/echo". The short limits let the stall and upgrade tests finish in fractions of a
    // second.
    proxy_ = HttpProxy::create(server_.url("/") + "///", std::string(kDevice),
                               ProxyTimings{.stallLimit = 300ms, .drainPoll = 20ms, .upgradeWait = 300ms});
  }
  // Executions finish on their own threads after a cancel; none may outlive the test.
  void TearDown() override {
    proxy_->CancelAll();
    EXPECT_TRUE(eventually([&] { return proxy_->tasksRunning() == 0; }));
  }

  void text(const std::shared_ptr<FakeChannel>& channel, const JSON& message) {
    proxy_->HandleText(channel, dumpJSON(message));
  }
  // Builds the message without sending it, so that a test can add fields or choose the channel and
  // the order. A forwarded request starts once its end message has arrived too, even when it has
  // no body; a piped upload starts with the head.
  JSON head(std::string_view url, JSON headers = JSON::object(), std::string_view method = "GET",
            std::string_view id = kId) {
    return JSON{{"type", "http_request_stream_start"}, {"requestId", id}, {"method", method}, {"url", url},
                {"headers", std::move(headers)}};
  }
  static JSON end(std::string_view id = kId) { return JSON{{"type", "http_request_stream_end"}, {"requestId", id}}; }

  // The body the browser got in ordinary frames, once the end message is there.
  static std::string bodyOf(const FakeChannel& channel) {
    std::string body;
    for (const auto& message : received(channel)) body += message.bytes;
    return body;
  }

  // Declared before proxy_, so the proxy is destroyed first and its upstream is still there at
  // that moment.
  TestServer server_{upstreamReply};
  std::shared_ptr<HttpProxy> proxy_;
  std::shared_ptr<FakeChannel> control_ = std::make_shared<FakeChannel>("corvos");
  // Not the data plane by itself; a test that wants that calls SetDataDC.
  std::shared_ptr<FakeChannel> data_ = std::make_shared<FakeChannel>("corvos_data");
};

TEST(ProxyProtocol, DevicePrefixAndIds) {
  // The prefix has to be a whole path segment: "/pc-UNIT01" alone becomes "/", while
  // "/pc-UNIT01x/api" is left as it is.
  const std::vector<std::pair<std::string, std::string>> urls = {
      {"/pc-UNIT01", "/"}, {"/pc-UNIT01/api/list?path=a", "/api/list?path=a"},
      {"/pc-UNIT01x/api", "/pc-UNIT01x/api"}, {"/api/list", "/api/list"}, {"@evil.example/x", "@evil.example/x"}};
  for (const auto& [url, stripped] : urls) EXPECT_EQ(stripDevicePrefix(url, std::string(kDevice)), stripped) << url;
  EXPECT_EQ(idText(idBytes(kId).data()), kId);
  // The same id without dashes and in upper case gives the same bytes, and the text form comes
  // back with dashes and in lower case.
  EXPECT_EQ(idText(idBytes("0F1E2D3C4B5A69788796A5B4C3D2E1F0").data()), kId);
  EXPECT_EQ(idBytes("not-a-uuid"), RequestIdBytes{});
}

TEST(ProxyProtocol, HeadersBothWays) {
  // Host and the upload marker are dropped, names are put in canonical case, and the browser's own
  // X-Webrtc-Auth gives way to the proxy's. The identity headers come after the rest, and the
  // empty email produces none.
  const auto up = upstreamHeaders({{"host", "evil"}, {"x-webrtc-auth", "forged"}, {"content-type", "a/b"},
                                   {"X-Stream-Upload", "true"}},
                                  true, Identity{.email = "", .name = "Ann", .connType = "p2p"});
  EXPECT_EQ(up, (HeaderList{{"Content-Type", "a/b"}, {"X-Webrtc-Auth", "local"}, {"X-Webrtc-Name", "Ann"},
                            {"X-Webrtc-Conntype", "p2p"}}));
  const auto down = browserHeaders({{"content-security-policy", "sandbox"}, {"TRANSFER-ENCODING", "chunked"},
                                    {"set-cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"X-Empty", ""},
                                    {"location", "http://127.0.0.1:5000/x?y"}},
                                   "dev");
  // Of the repeated cookies the first is kept, and the empty header disappears. The Location that
  // names the upstream becomes a path below /remote/dev, so the browser can follow it through the
  // proxy.
  EXPECT_EQ(down, (JSON{{"Set-Cookie", "a=1"}, {"Location", "/remote/dev/x?y"}}));
  // Loopback locations on port 5000 are rewritten; the one on port 8080, the relative path and the
  // foreign host pass unchanged.
  const std::vector<std::pair<std::string, std::string>> locations = {
      {"http://localhost:5000/p?q", "/remote/dev/p?q"}, {"relative/p", "relative/p"},
      {"http://127.0.0.1:8080/p", "http://127.0.0.1:8080/p"}, {"https://example.org/", "https://example.org/"}};
  for (const auto& [given, expected] : locations) {
    EXPECT_EQ(browserHeaders({{"Location", given}}, "dev")["Location"], expected) << given;
  }
}

TEST(ProxyProtocol, DisconnectTargets) {
  // Of several ids the last one counts. An id that is present but empty differs from no id at all:
  // the first gives an empty string, the second no value.
  EXPECT_EQ(disconnectTarget("/api/system/sessions/disconnect?id=a&id=b"), "b");
  EXPECT_EQ(disconnectTarget("/api/system/sessions/disconnect?x=1&id="), "");  // no id: answered 404
  EXPECT_EQ(disconnectTarget("/api/system/sessions/disconnect"), std::nullopt);
}

// Frames and the end are kept under their request id until the head arrives, here last and on
// another channel.
TEST_F(ProxyTest, FramesAndEndBeforeTheHeadMakeOneBufferedRequest) {
  proxy_->HandleBinary(frame(kId, "early "));
  proxy_->HandleBinary(frame(kId, ""));  // a bare header appends nothing
  proxy_->HandleBinary(std::string(15, 'x'));  // too short to name a request
  text(data_, end());
  text(control_, head("/pc-UNIT01/echo", JSON{{"Host", "evil"}, {"X-WebRTC-Auth", "forged"}}, "POST"));
  ASSERT_TRUE(eventually([&] { return hasEnd(*data_); }));
  EXPECT_EQ(bodyOf(*data_), "POST early ");  // answered on the channel of the end
  const auto seen = server_.requests().at(0);
  EXPECT_EQ(seen.target, "/echo");
  // Six bytes for "early ": the bare frame and the one that was too short added nothing.
  EXPECT_EQ(seen.header("Content-Length"), "6");
  EXPECT_EQ(seen.header("X-Webrtc-Auth"), "local");
  EXPECT_NE(seen.header("Host"), "evil");
}

TEST_F(ProxyTest, FragmentsInAnyOrderMakeOneMessage) {
  const std::string whole = dumpJSON(head("/echo"));
  const auto fragment = [&](int index) {
    // Rounding up makes three pieces cover the text: 100 characters are cut into 34, 34 and 32.
    const std::size_t third = whole.size() / 3 + 1;
    return JSON{{"type", "chunk"}, {"msg_id", "m1"}, {"index", index}, {"total", 3},
                {"data", whole.substr(static_cast<std::size_t>(index) * third, third)}};
  };
  // The last piece comes first and piece 0 comes twice; the message must still be put together
  // once, which the single upstream request confirms.
  for (int index : {2, 0, 0, 1}) text(control_, fragment(index));
  text(control_, JSON{{"type", "chunk"}, {"msg_id", "m2"}, {"index", 0}, {"total", 501}, {"data", "x"}});
  text(control_, end());
  ASSERT_TRUE(eventually([&] { return hasEnd(*control_); }));
  EXPECT_EQ(bodyOf(*control_), "GET ");
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(ProxyTest, ResponsesGoOutInFullFramesOnTheDataPlane) {
  proxy_->SetDataDC(data_);
  text(control_, head("/bytes/100000"));
  text(control_, end());
  ASSERT_TRUE(eventually([&] { return hasEnd(*data_); }));
  const auto messages = received(*data_);
  // One start message, four frames and one end message. The frames hold 32768 bytes except the
  // last: 3 * 32768 = 98304, which leaves 1696 of the 100000.
  ASSERT_EQ(messages.size(), 6u);
  EXPECT_EQ(messages[0].json["status"], 200);
  EXPECT_EQ(messages[0].json["statusText"], "OK");
  std::vector<std::size_t> sizes;
  for (std::size_t i = 1; i < 5; ++i) sizes.push_back(messages[i].bytes.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{32768, 32768, 32768, 1696}));
  EXPECT_FALSE(messages[5].json.contains("incomplete"));
  EXPECT_EQ(bodyOf(*data_), pattern(100000));
  // With a data plane set, no part of the answer goes out on the channel that carried the request.
  EXPECT_TRUE(control_->sent().empty());
}

TEST_F(ProxyTest, UpstreamOutcomes) {
  struct Case {
    std::string url;
    long status;
    std::string body;
    JSON endExtra;
  };
  // A body cut short still ends with an end message, which then tells how much was expected and
  // sent. The redirect is followed by the proxy, so the browser sees 200 and the final body, and
  // the url without a leading slash is answered 400.
  const std::vector<Case> cases = {
      {"/short", 200, std::string(600, 's'), JSON{{"incomplete", true}, {"expected", 1000}, {"sent", 600}}},
      {"/moved", 200, "landed", JSON::object()},
      {"@evil.example/x", 400, "", JSON::object()},
  };
  for (const auto& c : cases) {
    // The row's index replaces the last digit of the id. This works for up to ten rows and only
    // because c refers into the vector.
    const std::string id = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f" + std::to_string(&c - cases.data());
    auto channel = std::make_shared<FakeChannel>("corvos");
    text(channel, head(c.url, JSON::object(), "GET", id));
    text(channel, end(id));
    ASSERT_TRUE(eventually([&] { return hasEnd(*channel); })) << c.url;
    const auto messages = received(*channel);
    EXPECT_EQ(messages.front().json["status"], c.status) << c.url;
    EXPECT_EQ(bodyOf(*channel), c.body) << c.url;
    JSON expectedEnd{{"type", "http_stream_end"}, {"requestId", id}};
    expectedEnd.update(c.endExtra);
    EXPECT_EQ(messages.back().json, expectedEnd) << c.url;
  }
  for (const auto& seen : server_.requests()) EXPECT_NE(seen.target.find("evil"), 0u);
}

TEST_F(ProxyTest, AnEventStreamsEventsGoOutAsTheyArrive) {
  text(control_, head("/events"));  // 40000 bytes, then silence
  text(control_, end());
  // One full frame takes 32768 of the 40000 bytes. The other 7232 must go out without waiting for
  // the frame to fill, as no more data comes.
  ASSERT_TRUE(eventually([&] { return bodyOf(*control_).size() == 40000; }));
  text(control_, JSON{{"type", "http_cancel_request"}, {"requestId", kId}});
}

TEST_F(ProxyTest, HostileMessagesAreRefusedWithoutReachingTheUpstream) {
  const std::vector<std::string> junk = {"{", "[]", "\"text\"", std::string(200, '[') + std::string(200, ']')};
  // The loop variable hides the fixture's text function, so the proxy is called directly; the raw
  // strings must not be encoded as JSON anyway.
  for (const auto& text : junk) {
    proxy_->HandleText(control_, text);
  }
  struct Case {
    std::string id;
    std::string url;
    std::size_t bodyBytes;
    long status;
  };
  // The first url contains a line break and is answered 500. The second body is one byte over 32
  // MiB and is answered 413.
  const std::vector<Case> cases = {
      {"00000000-0000-0000-0000-0000000000a1", "/echo\r\nX-Injected: 1", 0, 500},
      {"00000000-0000-0000-0000-0000000000a2", "/echo", 32 * 1024 * 1024 + 1, 413},
  };
  for (const auto& c : cases) {
    auto channel = std::make_shared<FakeChannel>("corvos");
    text(channel, head(c.url, JSON::object(), "POST", c.id));
    // Sends the body in frames of 1 MiB. The last row needs 33 of them, and the final frame holds
    // the single byte that crosses the limit.
    for (std::size_t sent = 0; sent < c.bodyBytes; sent += 1024 * 1024) {
      proxy_->HandleBinary(frame(c.id, std::string(std::min<std::size_t>(1024 * 1024, c.bodyBytes - sent), 'b')));
    }
    text(channel, end(c.id));
    ASSERT_TRUE(eventually([&] { return hasEnd(*channel); })) << c.url;
    EXPECT_EQ(received(*channel).front().json["status"], c.status) << c.url;
  }
  // None of the junk messages got a reply, and no request from this test was passed on.
  EXPECT_TRUE(control_->sent().empty());
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ProxyTest, ResponseHeadersAreFiltered) {
  text(control_, head("/headers"));
  text(control_, end());
  ASSERT_TRUE(eventually([&] { return hasEnd(*control_); }));
  const JSON headers = received(*control_).front().json["headers"];
  EXPECT_FALSE(headers.contains("Content-Security-Policy"));
  EXPECT_FALSE(headers.contains("X-Frame-Options"));
  // The first of the two cookies, as in the header test above.
  EXPECT_EQ(headers["Set-Cookie"], "a=1");
  EXPECT_EQ(headers["Location"], "/remote/pc-UNIT01/x?y=1");
  EXPECT_EQ(headers["X-Kept"], "yes");
}

TEST_F(ProxyTest, APipedUploadStreamsEarlyBytesThenFramesInOrder) {
  proxy_->HandleBinary(frame(kId, "early-"));
  // The marker header makes the body a pipe instead of a buffer, so the request starts before its
  // end is known. Bytes that came before the head must enter the pipe first.
  text(control_, head("/echo", JSON{{"X-Stream-Upload", "true"}}, "PUT"));
  for (int i = 0; i < 3; ++i) proxy_->HandleBinary(frame(kId, "piece" + std::to_string(i) + "-"));
  text(data_, end());
  // A piped upload answers on the channel of its head, unlike a buffered request, which answers on
  // the channel of its end.
  ASSERT_TRUE(eventually([&] { return hasEnd(*control_); }));
  EXPECT_EQ(bodyOf(*control_), "PUT early-piece0-piece1-piece2-");
  const auto seen = server_.requests().at(0);
  // The length is unknown when the request starts, so the body goes upstream in chunks.
  EXPECT_EQ(seen.header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(seen.header("X-Stream-Upload"), "");
}

TEST_F(ProxyTest, DuplicateOrAbandonedUploadsLeaveNothingRunning) {
  // With a stale age of zero the sweep treats the upload as abandoned at once, without a wait.
  proxy_ = HttpProxy::create(server_.url("/"), std::string(kDevice), ProxyTimings{.staleAge = 0ms});
  const JSON upload = head("/echo", JSON{{"X-Stream-Upload", "true"}}, "PUT");
  text(control_, upload);
  text(control_, upload);  // would orphan the first upload's pipe
  proxy_->HandleBinary(frame(kId, "half"));
  // Still one active request after two identical heads: the repeated one is ignored and the first
  // keeps its pipe.
  ASSERT_TRUE(eventually([&] { return proxy_->ActiveRequestCount() == 1; }));
  proxy_->sweep();  // the browser went silent: the body ends where it stopped
  ASSERT_TRUE(eventually([&] { return hasEnd(*control_); }));
  EXPECT_EQ(bodyOf(*control_), "PUT half");
  EXPECT_TRUE(eventually([&] { return proxy_->ActiveRequestCount() == 0; }));
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(ProxyTest, ACancelledDownloadEndsUpstreamWithoutAnEndMessage) {
  text(control_, head("/slow"));
  text(control_, end());
  // Two messages mean the start and at least one frame, so the cancel hits a download that is
  // under way.
  ASSERT_TRUE(eventually([&] { return received(*control_).size() >= 2; }));
  EXPECT_EQ(proxy_->ActiveRequestCount(), 1);
  text(control_, JSON{{"type", "http_cancel_request"}, {"requestId", kId}});
  ASSERT_TRUE(eventually([&] { return proxy_->ActiveRequestCount() == 0; }));
  EXPECT_FALSE(hasEnd(*control_));
}

TEST_F(ProxyTest, CancelAllStopsEveryRequest) {
  for (int i = 0; i < 3; ++i) {
    const std::string id = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f" + std::to_string(i);
    // Written by hand without method and headers, so the request also has to run on their
    // defaults.
    text(control_, JSON{{"type", "http_request_stream_start"}, {"requestId", id}, {"url", "/slow"}});
    text(control_, JSON{{"type", "http_request_stream_end"}, {"requestId", id}});
  }
  ASSERT_TRUE(eventually([&] { return proxy_->ActiveRequestCount() == 3; }));
  proxy_->CancelAll();
  // Checked without waiting: the requests leave the count within CancelAll itself, while their
  // threads may take longer, which the fixture waits for at the end.
  EXPECT_EQ(proxy_->ActiveRequestCount(), 0);
  EXPECT_FALSE(hasEnd(*control_));
}

TEST_F(ProxyTest, AReaderThatStopsDrainingEndsTheStream) {
  control_->buffered = 3 * 1024 * 1024;  // never falls: the browser stopped reading
  text(control_, head("/bytes/100000"));
  text(control_, end());
  // A stalled stream still gets its end message, unlike a cancelled one. The wait is set by the
  // stall limit of 300 ms.
  ASSERT_TRUE(eventually([&] { return hasEnd(*control_); }));
  EXPECT_EQ(bodyOf(*control_).size(), 32768u);  // one frame, then the stall
}

TEST_F(ProxyTest, TheSessionsEndpointAnswersFromTheRegistry) {
  Directory directory;
  proxy_->SetHandler(&directory);
  proxy_->SetSenderEmail("ann@example.com");
  struct Case {
    std::string url;
    long status;
    JSON body;
  };
  // Building the first row calls the registry with an empty viewer, and that call is recorded, so
  // the list is cleared before the requests run.
  const std::vector<Case> cases = {
      {"/pc-UNIT01/api/system/sessions", 200,
       JSON{{"sessions", JSON::array({toJSON(directory.ListSessions("")[0])})}, {"max_sessions", 5}}},
      {"/api/system/sessions/disconnect?id=zz&id=s1", 200, JSON{{"ok", true}}},
      {"/api/system/sessions/disconnect?id=nobody", 404, JSON{{"ok", false}, {"error", "session not found"}}},
      {"/api/system/sessions/disconnect", 404, JSON{{"ok", false}, {"error", "session not found"}}},
  };
  directory.viewers.clear();
  for (const auto& c : cases) {
    auto channel = std::make_shared<FakeChannel>("corvos");
    text(channel, head(c.url));
    // The head alone gets the answer, and it is there when the call returns. These paths are
    // served by the proxy itself, so no end message and no waiting are needed.
    const auto messages = received(*channel);
    ASSERT_EQ(messages.size(), 3u) << c.url;
    EXPECT_EQ(messages[0].json["status"], c.status) << c.url;
    EXPECT_EQ(*parseJSON(messages[1].bytes), c.body) << c.url;
  }
  // The last of two ids was used, and the request without an id was answered 404 without asking
  // the registry. One listing and two closes make the three viewers checked below.
  EXPECT_EQ(directory.closed, (std::vector<std::string>{"s1", "nobody"}));
  // The registry is asked on behalf of the session's own sender, never device-wide.
  EXPECT_EQ(directory.viewers, std::vector<std::string>(3, "ann@example.com"));
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ProxyTest, ALargeDownloadIsStripedOverTheOpenChannels) {
  auto aux = std::make_shared<FakeChannel>("corvos_aux");
  proxy_->SetDataDC(data_);
  // Auxiliary slot 1 appears as channel number 3 and the data channel as number 1, as the final
  // check expects. Slot 0 stays empty, so the numbers of open channels need not be consecutive.
  proxy_->SetDataDCAux(1, aux);
  proxy_->SetDataDCAux(3, std::make_shared<FakeChannel>("ignored"));
  // The five extra bytes make the size uneven, so the last piece is shorter than a full one.
  constexpr std::size_t kSize = 20 * 1024 * 1024 + 5;
  JSON start = head("/bytes/" + std::to_string(kSize));
  // Four channels are offered, but two are used, and the start message must announce that lower
  // number.
  start["dl_stripe"] = JSON{{"v", 1}, {"channels", 4}};
  text(control_, start);
  text(control_, end());
  ASSERT_TRUE(eventually([&] { return hasEnd(*data_, "dl_chan_end") && hasEnd(*aux, "dl_chan_end"); }, 20s));
  std::string body(kSize, '\0');
  // Marks the bytes already received, so a piece sent twice fails even if its content is right. A
  // gap would leave zeros in the body and show in the final comparison.
  std::vector<bool> covered(kSize, false);
  std::map<int, int> ends;
  for (const auto& [channel, number] : {std::pair{data_, 1}, std::pair{aux, 3}}) {
    for (const auto& sent : channel->sent()) {
      if (!sent.binary) {
        const JSON message = *parseJSON(sent.data);
        if (message["type"] == "http_stream_start") {
          EXPECT_EQ(message["dl_stripe"]["channels"], 2);
        }
        if (message["type"] == "dl_chan_end") ends[message["ch"].get<int>()] = number;
        continue;
      }
      std::uint64_t offset = 0;
      // The eight bytes after the id are the offset, lowest byte first, so the loop runs from the
      // highest down: 00 80 followed by six zero bytes is 0x8000, or 32768.
      for (int i = 7; i >= 0; --i) offset = offset << 8 | static_cast<std::uint8_t>(sent.data[kIdBytes + i]);
      const std::string_view piece = std::string_view(sent.data).substr(kIdBytes + 8);
      // Guards the indexing below against a piece that would reach past the body.
      ASSERT_LE(offset + piece.size(), kSize);
      for (std::size_t i = 0; i < piece.size(); ++i) {
        ASSERT_FALSE(covered[offset + i]);
        covered[offset + i] = true;
      }
      std::copy(piece.begin(), piece.end(), body.begin() + static_cast<std::ptrdiff_t>(offset));
    }
  }
  EXPECT_EQ(body, pattern(kSize));
  EXPECT_EQ(ends, (std::map<int, int>{{1, 1}, {3, 3}}));
}

TEST_F(ProxyTest, StripingIsSkippedUnlessEveryConditionHolds) {
  auto aux = std::make_shared<FakeChannel>("corvos_aux");
  proxy_->SetDataDC(data_);
  proxy_->SetDataDCAux(0, aux);
  struct Case {
    std::string name;
    std::size_t size;
    int offered;
    std::string connType;
    std::string auxType;
  };
  // Each row breaks one condition and meets the others: the offer, the size (10 MiB is too small,
  // 17 MiB would do), a direct main connection and a direct auxiliary one.
  const std::vector<Case> cases = {{"no offer", 17 << 20, 0, "p2p", ""},
                                   {"small body", 10 << 20, 2, "p2p", ""},
                                   {"relayed session", 17 << 20, 2, "relay", ""},
                                   {"relayed auxiliary", 17 << 20, 2, "p2p", "relay"}};
  for (const auto& c : cases) {
    // Both types are set before the row's head goes out, and they stay in force until the next row
    // replaces them.
    proxy_->SetConnType(c.connType);
    proxy_->SetAuxConnType(0, c.auxType);
    JSON start = head("/bytes/" + std::to_string(c.size));
    start["requestId"] = "00000000-0000-0000-0000-00000000000" + std::to_string(&c - cases.data());
    if (c.offered > 0) start["dl_stripe"] = JSON{{"v", 1}, {"channels", c.offered}};
    text(control_, start);
    text(control_, JSON{{"type", "http_request_stream_end"}, {"requestId", start["requestId"]}});
  }
  // Ordinary end messages are counted on the data channel, one per row; striped parts would end
  // with "dl_chan_end" instead.
  ASSERT_TRUE(eventually([&] {
    return std::ranges::count_if(received(*data_), [](const Message& m) {
             return !m.binary && m.json["type"] == "http_stream_end";
           }) == static_cast<long>(cases.size());
  }, 20s));
  EXPECT_TRUE(aux->sent().empty());
}

TEST_F(ProxyTest, TheDataPlaneFollowsTheUpgradeAndFallsBack) {
  auto upgrade = std::make_shared<FakeChannel>("corvos_up");
  EXPECT_EQ(proxy_->getDataDC(control_), control_);
  proxy_->SetDataDC(data_);
  EXPECT_EQ(proxy_->getDataDC(control_), data_);
  upgrade->state = rtc::ReadyState::Connecting;
  proxy_->RegisterUpgradeDC(upgrade);
  // Waits for the channel to open, gives up after the fixture's 300 ms and leaves the old data
  // channel in use.
  proxy_->ActivateUpgradeWhenIdle();  // never opens: times out
  EXPECT_EQ(proxy_->getDataDC(control_), data_);
  upgrade->state = rtc::ReadyState::Open;
  // The channel is not registered again, so the registration has to survive the failed attempt.
  proxy_->ActivateUpgradeWhenIdle();
  EXPECT_EQ(proxy_->getDataDC(control_), upgrade);
  upgrade->state = rtc::ReadyState::Closed;
  // A closed upgrade channel is passed over at once, without a call to ClearUpgrade.
  EXPECT_EQ(proxy_->getDataDC(control_), data_);
  proxy_->ClearUpgrade();
  // Open again, so it is the clearing and not the state that keeps the channel from being chosen.
  upgrade->state = rtc::ReadyState::Open;
  EXPECT_EQ(proxy_->getDataDC(control_), data_);
  data_->state = rtc::ReadyState::Closed;
  // With the data channel closed as well, the channel passed in is the last resort.
  EXPECT_EQ(proxy_->getDataDC(control_), control_);
}

TEST_F(ProxyTest, TheSweepDropsWhatNoRequestClaims) {
  proxy_->HandleBinary(frame(kId, "orphan"));
  text(data_, end());
  proxy_->sweep();
  // Neither the early frame nor the deferred end survives: the head alone registers a request
  // that waits for its own end.
  text(control_, head("/echo", JSON::object(), "POST"));
  // Had the early end survived the sweep, this head would have completed the request; nothing may
  // be sent until the new end arrives.
  EXPECT_TRUE(control_->sent().empty());
  text(control_, end());
  ASSERT_TRUE(eventually([&] { return hasEnd(*control_); }));
  // An empty body after the method proves that the orphaned frame was dropped as well.
  EXPECT_EQ(bodyOf(*control_), "POST ");
}

}  // namespace
}  // namespace corvia::agent
