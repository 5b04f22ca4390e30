// The session registry's rules with fake peer connections and proxies, and the control
// messages of a session's channels with a fake channel.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/channels.hpp"
#include "agent/webrtc.hpp"
#include "tests/unit/process_watch.hpp"
#include "tests/unit/session_fakes.hpp"

namespace corvia::agent {
namespace {

using fixtures::FakeChannel;
using fixtures::FakePeer;
using fixtures::FakeProxy;

using fixtures::eventually;
using namespace std::chrono_literals;

// A message the handler passed to its send callback. The type and id arrive as string views and
// are copied here, because the test reads them after the call has returned.
struct Sent {
  std::string type;
  std::string reqId;
  JSON payload;
};

// The fixture runs a real WebRTCHandler on fake peers and proxies and records what it sends. An
// offer runs on its own task and blocks until gathering ends, so a test starts it, waits for the
// fake peer, calls finishGathering and only then collects the future.
class SessionsTest : public ::testing::Test {
 protected:
  SessionsTest() : handler_(Config{}, deps(), timings()) {}
  // Connections close on tasks of their own, whose state events reach the handler: it must
  // outlive them.
  ~SessionsTest() override {
    // A destructor's body runs before the members are destroyed, so the handler, the mutex and the
    // vectors are still there while the last closing tasks finish. The thread check allows for the
    // handler's background threads, which are still running here.
    EXPECT_TRUE(eventually([&] {
      return closesInFlight() == 0 && fixtures::threadCount() <= threadsBefore_ + backgroundThreads();
    }));
  }

  // The two idle limits are short enough to sleep through in a test. The sweep interval of 10 s is
  // longer than the 2.3 s the cleanup test sleeps, so that test decides itself when a sweep
  // happens.
  static WebRTCTimings timings() {
    return {.gatheringLimit = 5s, .sweepEvery = 10s, .disconnectedIdle = 200ms, .idleLimit = 2s};
  }

  // The callbacks that record something take mutex_, because offers run on tasks of their own
  // while the test reads the same vectors. The sanitiser adds a visible suffix, so a test can tell
  // that a description went through it, and channels are left unwired.
  WebRTCDeps deps() {
    return WebRTCDeps{
        .send =
            [this](std::string_view type, std::string_view reqId, const JSON& payload) -> Status {
              const std::lock_guard lock(mutex_);
              sent_.push_back({std::string(type), std::string(reqId), payload});
              return {};
            },
        .makePeer =
            [this](const rtc::Configuration&, PeerEvents events) -> Result<std::shared_ptr<Peer>> {
              auto peer = std::make_shared<FakePeer>(std::move(events));
              const std::lock_guard lock(mutex_);
              peers_.push_back(peer);
              return peer;
            },
        .makeProxy = [this](const std::string&, const std::string&) {
          auto proxy = std::make_shared<FakeProxy>();
          const std::lock_guard lock(mutex_);
          proxies_.push_back(proxy);
          return proxy;
        },
        .primaryConfiguration = [] { return rtc::Configuration{}; },
        .connectionType = [](const Peer&) { return std::string("p2p"); },
        .sanitizeSDP = [](const std::string& sdp) { return sdp + " (sanitised)"; },
        .wireChannel = [](const std::shared_ptr<rtc::DataChannel>&, const std::shared_ptr<Session>&,
                          std::function<void()>) {},
    };
  }

  // Runs an offer on its own task, as the dispatcher does; it returns once answered or dropped.
  std::future<void> offer(const std::string& reqId, const std::string& email = "", const std::string& sdp = "offer") {
    // The strings are captured by value, since the arguments may be temporaries that are gone
    // before the task runs. The returned future waits in its destructor, so the caller has to keep
    // it until the offer can finish.
    return std::async(std::launch::async, [=, this] { handler_.HandleOffer(sdp, reqId, "webrtc_answer", email, ""); });
  }
  // The index counts created peers over all sessions in order of creation, so it still finds a
  // peer whose session has been replaced. peerOf() finds only the current one of an id.
  std::shared_ptr<FakePeer> peer(std::size_t index) {
    EXPECT_TRUE(eventually([&] { return peerCount() > index; }));
    const std::lock_guard lock(mutex_);
    return peers_[index];
  }
  std::size_t peerCount() {
    const std::lock_guard lock(mutex_);
    return peers_.size();
  }
  std::vector<Sent> sent() {
    const std::lock_guard lock(mutex_);
    return sent_;
  }
  // The cast is valid because makePeer creates nothing but FakePeer objects. Tests poll this for a
  // non-null result to learn that an offer has got as far as its peer.
  std::shared_ptr<FakePeer> peerOf(const std::string& id) {
    return std::static_pointer_cast<FakePeer>(handler_.peerOf(id));
  }
  // An answered, connected session per id, in order.
  void connectSessions(const std::vector<std::string>& ids, const std::string& email = "") {
    for (const auto& id : ids) {
      auto done = offer(id, email);
      ASSERT_TRUE(eventually([&] { return peerOf(id) != nullptr; }));
      // Gathering has to be finished before the future is collected, because the offer's task
      // waits for it. The peer becomes connected only after the answer, and the next id starts
      // after that, so the sessions' ages follow the order of the list.
      peerOf(id)->finishGathering();
      done.get();
      peerOf(id)->setState(PeerState::Connected);
      std::this_thread::sleep_for(2ms);  // distinct creation times
    }
  }

  // Declared first, so the threads are counted before the handler can start any.
  const std::size_t threadsBefore_ = fixtures::threadBaseline();
  std::mutex mutex_;
  std::vector<Sent> sent_;
  std::vector<std::shared_ptr<FakePeer>> peers_;
  std::vector<std::shared_ptr<FakeProxy>> proxies_;
  // Declared last, because its callbacks use the mutex and the vectors above: they exist before
  // the handler is built and are destroyed after it.
  WebRTCHandler handler_;
};

TEST_F(SessionsTest, AnswerCarriesTheSanitisedDescriptionUnderTheAnswerType) {
  auto done = offer("r1", "ann@example.com");
  peer(0)->finishGathering();
  done.get();
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].type, "webrtc_answer");
  EXPECT_EQ(sent()[0].reqId, "r1");
  // The suffix proves that the answer was sanitised on its way out. The text before it is the fake
  // peer's description once gathering is done, so the answer was not sent before the candidates
  // were in it.
  EXPECT_EQ(sent()[0].payload, (JSON{{"type", "answer"}, {"sdp", "answer with candidates (sanitised)"}}));
  ASSERT_TRUE(handler_.find("r1"));
  EXPECT_EQ(handler_.find("r1")->proxy->senderEmail(), "ann@example.com");
}

// The request id wins if there is one, then the sender's address, then the fixed word. The three
// cases give three different ids, so three sessions exist side by side at the end.
TEST_F(SessionsTest, SessionIdFallsBackToSenderThenDefault) {
  for (const auto& [reqId, email, id] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"r1", "a@x", "r1"}, {"", "b@x", "b@x"}, {"", "", "default"}}) {
    auto done = offer(reqId, email);
    ASSERT_TRUE(eventually([&] { return peerOf(id) != nullptr; })) << id;
    peerOf(id)->finishGathering();
    done.get();
  }
  EXPECT_EQ(handler_.sessionCount(), 3u);
}

TEST_F(SessionsTest, ADuplicateOfferWhileGatheringSendsExactlyOneAnswer) {
  auto first = offer("same");
  // Waiting for the first peer before the second offer starts fixes which peer belongs to which
  // offer; both use the same session id.
  auto firstPeer = peer(0);
  auto second = offer("same");
  auto secondPeer = peer(1);
  // The second offer retired the first session; its peer is closed in the background.
  EXPECT_TRUE(eventually([&] { return firstPeer->connectionState() == PeerState::Closed; }));
  // Even a retired offer is let through to its end. Only after its future is collected does the
  // empty list prove that it sent nothing, and not merely that it was still waiting.
  firstPeer->finishGathering();
  first.get();
  EXPECT_TRUE(sent().empty());  // superseded: no answer
  secondPeer->finishGathering();
  second.get();
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(peerOf("same"), secondPeer);
}

// Five sessions are the limit. The sixth pushes out s1, which was created first, and the count
// stays at five.
TEST_F(SessionsTest, ASixthSessionEvictsTheOldest) {
  connectSessions({"s1", "s2", "s3", "s4", "s5"});
  ASSERT_EQ(handler_.sessionCount(), 5u);
  connectSessions({"s6"});
  EXPECT_EQ(handler_.sessionCount(), 5u);
  EXPECT_FALSE(handler_.find("s1"));
  EXPECT_TRUE(handler_.find("s6"));
}

TEST_F(SessionsTest, AStaleSessionOfTheSameSenderIsRetiredAndALiveOneKept) {
  connectSessions({"old", "live"}, "ann@x");
  peerOf("old")->setState(PeerState::Failed);
  // No sweep is called here: the new offer itself clears the sender's failed session. The
  // connected one of the same sender stays, so a user can have several at once.
  connectSessions({"new"}, "ann@x");
  EXPECT_FALSE(handler_.find("old"));
  EXPECT_TRUE(handler_.find("live"));
  EXPECT_TRUE(handler_.find("new"));
}

TEST_F(SessionsTest, CandidatesReachOnlyTheSessionOfTheirOwnId) {
  const CandidateInit early{.candidate = "candidate:early", .sdpMid = "0", .sdpMLineIndex = 0};
  handler_.AddCandidate("nobody", early);  // no session at all: dropped
  auto done = offer("r1");
  // Before its peer exists the session may not be registered yet; wait for it.
  ASSERT_TRUE(eventually([&] { return handler_.find("r1") != nullptr; }));
  auto fake = peer(0);
  // This candidate may arrive before or after the session's peer exists; the result must be the
  // same, since candidates that come too early are kept and added later. The expected list also
  // fixes the order.
  handler_.AddCandidate("r1", early);
  // Neither an unknown id nor none at all lands on the only session there is.
  handler_.AddCandidate("unknown", {.candidate = "candidate:intruder", .sdpMid = "0", .sdpMLineIndex = 0});
  handler_.AddCandidate("", {.candidate = "candidate:anonymous", .sdpMid = "0", .sdpMLineIndex = 0});
  fake->finishGathering();
  done.get();
  handler_.AddCandidate("r1", {.candidate = "candidate:late", .sdpMid = "0", .sdpMLineIndex = 0});
  EXPECT_EQ(fake->added(), (std::vector<std::string>{"candidate:early", "candidate:late"}));
}

TEST_F(SessionsTest, CandidatesBeyondTheBufferAreDropped) {
  // Registering without negotiating leaves the session without a peer, so every candidate has to
  // go into the buffer and its limit can be reached.
  auto session = handler_.registerOffer("flood", "", "");
  for (std::size_t i = 0; i < kMaxPendingCandidates + 10; ++i) {
    handler_.AddCandidate("flood", {.candidate = "candidate:" + std::to_string(i), .sdpMid = "0", .sdpMLineIndex = 0});
  }
  auto done = std::async(std::launch::async, [&] { handler_.negotiate(session, "offer", "flood", "webrtc_answer"); });
  ASSERT_TRUE(eventually([&] { return peerOf("flood") != nullptr; }));
  peerOf("flood")->finishGathering();
  done.get();
  ASSERT_EQ(peerOf("flood")->added().size(), kMaxPendingCandidates);
  // The earliest candidates are kept and the ten that came after the buffer was full are lost, so
  // the last one added has the number kMaxPendingCandidates - 1.
  EXPECT_EQ(peerOf("flood")->added().back(), "candidate:" + std::to_string(kMaxPendingCandidates - 1));
}

TEST_F(SessionsTest, ACandidateRightAfterItsOfferJoinsThatOffersSession) {
  // An older connected session is there so that a candidate sent to the wrong one would be seen,
  // as the last check does.
  connectSessions({"older"});
  // Registration happens before the next signalling message is read, negotiation after.
  auto session = handler_.registerOffer("newer", "", "");
  handler_.AddCandidate("newer", {.candidate = "candidate:first", .sdpMid = "0", .sdpMLineIndex = 0});
  auto done = std::async(std::launch::async, [&] { handler_.negotiate(session, "offer", "newer", "webrtc_answer"); });
  ASSERT_TRUE(eventually([&] { return peerOf("newer") != nullptr; }));
  peerOf("newer")->finishGathering();
  done.get();
  EXPECT_EQ(peerOf("newer")->added(), std::vector<std::string>{"candidate:first"});
  EXPECT_TRUE(peerOf("older")->added().empty());
}

TEST_F(SessionsTest, CleanupRemovesFailedClosedIdleAndDisconnectedSessions) {
  connectSessions({"failed", "closed", "busy", "idle", "gone"});
  peerOf("failed")->setState(PeerState::Failed);
  peerOf("closed")->setState(PeerState::Closed);
  peerOf("gone")->setState(PeerState::Disconnected);
  // An active count of one makes the fake proxy look as if a request were running, which must
  // protect its session from the idle limit.
  std::static_pointer_cast<FakeProxy>(handler_.find("busy")->proxy)->active = 1;
  handler_.sweep();
  EXPECT_FALSE(handler_.find("failed"));
  EXPECT_FALSE(handler_.find("closed"));
  EXPECT_TRUE(handler_.find("gone"));  // disconnected, but not idle long enough yet
  // 300 ms is past the 200 ms limit for disconnected sessions but far below the 2 s limit for
  // connected ones, so this sweep takes "gone" and leaves "idle". After the next sleep about 2.3 s
  // have passed and "idle" goes as well.
  std::this_thread::sleep_for(300ms);
  handler_.sweep();
  EXPECT_FALSE(handler_.find("gone"));
  EXPECT_TRUE(handler_.find("idle"));
  std::this_thread::sleep_for(2s);
  handler_.sweep();
  EXPECT_FALSE(handler_.find("idle"));  // connected without traffic past the limit
  EXPECT_TRUE(handler_.find("busy"));   // a running request keeps it
}

TEST_F(SessionsTest, ListAndCloseSessions) {
  connectSessions({"a"}, "ann@x");
  // The connection type can reach the proxy later than the connected state, so the test waits for
  // it before it reads the list.
  EXPECT_TRUE(eventually([&] { return handler_.find("a")->proxy->connType() == "p2p"; }));
  const auto infos = handler_.ListSessions("ann@x");
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].ID, "a");
  EXPECT_EQ(infos[0].State, "connected");
  EXPECT_EQ(infos[0].ConnType, "p2p");
  // Only the length is checked; a time written as YYYY-MM-DDTHH:MM:SSZ has 20 characters.
  EXPECT_EQ(infos[0].CreatedAt.size(), 20u);
  EXPECT_FALSE(handler_.CloseSession("nope", "ann@x"));
  // The proxy is fetched before the close, because afterwards the session can no longer be found
  // by its id. Closing must cancel its requests exactly once.
  auto proxy = std::static_pointer_cast<FakeProxy>(handler_.find("a")->proxy);
  EXPECT_TRUE(handler_.CloseSession("a", "ann@x"));
  EXPECT_EQ(proxy->cancels, 1);
  EXPECT_EQ(handler_.sessionCount(), 0u);
}

TEST_F(SessionsTest, AUserSeesAndClosesOnlyTheirOwnSessions) {
  connectSessions({"ann1", "ann2"}, "ann@x");
  connectSessions({"bob1"}, "bob@x");
  // Collects the ids into a set, so the checks do not depend on the order in which the sessions
  // are listed.
  const auto ids = [&](const std::string& viewer) {
    std::set<std::string> seen;
    for (const auto& info : handler_.ListSessions(viewer)) seen.insert(info.ID);
    return seen;
  };
  EXPECT_EQ(ids("bob@x"), (std::set<std::string>{"bob1"}));
  EXPECT_EQ(ids("ann@x"), (std::set<std::string>{"ann1", "ann2"}));
  EXPECT_EQ(ids(""), (std::set<std::string>{"ann1", "ann2", "bob1"}));  // the computer itself
  // Closing another user's session gives the same false as an unknown id, and the session stays.
  // An empty viewer may close any session, as the next close shows.
  EXPECT_FALSE(handler_.CloseSession("ann1", "bob@x"));
  EXPECT_TRUE(handler_.find("ann1"));
  EXPECT_TRUE(handler_.CloseSession("ann1", ""));
  EXPECT_TRUE(handler_.CloseSession("bob1", "bob@x"));
  EXPECT_EQ(ids(""), (std::set<std::string>{"ann2"}));
}

TEST_F(SessionsTest, RevokedUsersSessionsEndWhateverTheCaseOfTheirAddress) {
  connectSessions({"ann1", "ann2"}, "Ann@X");
  connectSessions({"bob1"}, "bob@x");
  // The result counts the sessions closed, not the addresses given: both of Ann's sessions count,
  // and the address without a session adds nothing. An empty list closes nothing.
  EXPECT_EQ(handler_.CloseSessionsOf({"ann@x", "carol@x"}), 2u);
  EXPECT_FALSE(handler_.find("ann1"));
  EXPECT_FALSE(handler_.find("ann2"));
  EXPECT_TRUE(handler_.find("bob1"));
  EXPECT_EQ(handler_.CloseSessionsOf({}), 0u);
}

TEST_F(SessionsTest, AnotherSendersOfferUnderASessionsIdIsRefused) {
  connectSessions({"victim"}, "ann@x");
  const auto victim = peerOf("victim");
  // The refusal comes at registration, before any negotiation, so the existing session keeps its
  // peer, its sender and its connection.
  EXPECT_FALSE(handler_.registerOffer("victim", "mallory@x", "Mallory"));
  EXPECT_EQ(peerOf("victim"), victim);
  EXPECT_EQ(handler_.find("victim")->proxy->senderEmail(), "ann@x");
  EXPECT_NE(victim->connectionState(), PeerState::Closed);
  connectSessions({"victim"}, "ann@x");  // the same sender may replace it
  EXPECT_NE(peerOf("victim"), victim);
}

TEST_F(SessionsTest, OffersWhoseDescriptionFailsNeverEvictASession) {
  connectSessions({"s1", "s2", "s3", "s4", "s5"});
  for (int i = 0; i < 2 * static_cast<int>(WebRTCHandler::kMaxSessions); ++i) {
    // A description that fails ends the offer at once, so the future can be collected without
    // finishing any gathering.
    offer("junk" + std::to_string(i), "", "bad offer").get();
  }
  // Still negotiating junk is bounded apart from the sessions, and never evicts them either.
  for (int i = 0; i < 2 * static_cast<int>(WebRTCHandler::kMaxSessions); ++i) {
    EXPECT_TRUE(handler_.registerOffer("pending" + std::to_string(i), "", ""));
  }
  for (const auto* id : {"s1", "s2", "s3", "s4", "s5"}) EXPECT_TRUE(handler_.find(id)) << id;
  // With a limit of five this is ten: the five connected sessions and five pending ones. Ten
  // pending offers were registered, so the pending ones have pushed out each other and not the
  // connected sessions.
  EXPECT_EQ(handler_.sessionCount(), 2 * WebRTCHandler::kMaxSessions);
  // This offer gets through negotiation, so now the limit for real sessions applies and the oldest
  // of them, s1, has to go.
  connectSessions({"s6"});  // a description that applies does count
  EXPECT_FALSE(handler_.find("s1"));
  EXPECT_TRUE(handler_.find("s6"));
}

TEST_F(SessionsTest, NegotiationFailureLeavesNoSession) {
  auto done = offer("bad", "", "bad offer");
  done.get();
  EXPECT_FALSE(handler_.find("bad"));
  EXPECT_TRUE(sent().empty());
}

TEST(ChannelMessages, ControlMessagesAreAnsweredAndTheRestGoesToTheProxy) {
  struct Case {
    std::string text;
    std::vector<std::string> replies;
    bool toProxy;
    bool bye;
  };
  // Replies are compared as text, so the order of the keys matters too. The bare word has to match
  // exactly: with a newline it is neither a ping nor JSON and gets no reply. A req_id is returned
  // only if it is a string that is not empty.
  const std::vector<Case> cases = {
      {"ping", {R"({"type":"pong"})"}, false, false},
      {"ping\n", {}, false, false},
      {R"({"type":"ping","req_id":"r7"})", {R"({"req_id":"r7","type":"pong"})"}, false, false},
      {R"({"type":"ping","req_id":7})", {R"({"type":"pong"})"}, false, false},
      {R"({"type":"ping","req_id":""})", {R"({"type":"pong"})"}, false, false},
      {R"({"type":"http_request_stream_start","requestId":"q"})", {}, true, false},
      {R"({"type":"chunk"})", {}, true, false},
      {R"({"type":"bye"})", {}, false, true},
      {R"({"type":"mystery"})", {}, false, false},
      {R"(["not","an","object"])", {}, false, false},
  };
  for (const auto& c : cases) {
    auto channel = std::make_shared<FakeChannel>("control");
    auto proxy = std::make_shared<FakeProxy>();
    bool byeRan = false;
    // The callback stands for what the session does on a bye. Each case has its own channel and
    // proxy, so the counts belong to that one message.
    handleTextMessage(channel, "control", c.text, proxy, [&] { byeRan = true; });
    EXPECT_EQ(channel->sentTexts(), c.replies) << c.text;
    EXPECT_EQ(proxy->texts.size(), c.toProxy ? 1u : 0u) << c.text;
    EXPECT_EQ(byeRan, c.bye) << c.text;
  }
}

TEST(ChannelMessages, RolesByLabelAndConnection) {
  Session session;
  auto proxy = std::make_shared<FakeProxy>();
  session.proxy = proxy;
  // The session lives on the stack, so the shared pointer gets a deleter that does nothing; the
  // default one would try to free it.
  auto shared = std::shared_ptr<Session>(&session, [](Session*) {});
  // The labels differ from the data channel's in letter case, by a trailing digit or completely.
  // All four are opened, and a count of one shows that neither a prefix nor a match without case
  // is enough.
  for (const auto& label : {"corvos_data", "Corvos_data", "corvos_data2", "control"}) {
    auto channel = std::make_shared<FakeChannel>(label);
    wirePrimaryChannel(channel, shared, [] {});
    channel->onOpen();
  }
  EXPECT_EQ(proxy->dataChannels, 1);  // only the exact label is the data-only channel
  auto aux = std::make_shared<FakeChannel>("aux");
  bool byeRan = false;
  setupUploadOnlyChannel(aux, shared);
  aux->onMessage(rtc::Message{.binary = false, .data = R"({"type":"bye"})"});
  EXPECT_FALSE(byeRan);
  aux->onMessage(rtc::Message{.binary = true, .data = "frame"});
  // The binary message reaches the proxy unchanged, so an auxiliary channel can carry upload
  // frames for the session's requests.
  EXPECT_EQ(proxy->binaries, std::vector<std::string>{"frame"});
  aux->onClose();
  EXPECT_EQ(proxy->cancels, 0);  // an auxiliary channel's close leaves the requests alone
}

}  // namespace
}  // namespace corvia::agent
