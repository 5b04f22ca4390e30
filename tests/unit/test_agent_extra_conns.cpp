// A session's auxiliary and upgrade connections with fake peer connections: slots and answer
// types, generations, candidate buffering and routing, connections that end, and the extra
// connections closed with their session.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "agent/dispatch.hpp"
#include "agent/webrtc.hpp"
#include "tests/unit/process_watch.hpp"
#include "tests/unit/session_fakes.hpp"

namespace corvia::agent {
namespace {

using fixtures::eventually;
using fixtures::FakeChannel;
using fixtures::FakePeer;
using fixtures::FakeProxy;
using namespace std::chrono_literals;

// Drives WebRTCHandler through offers, candidates and connection ends without a network. The
// fixture hands the handler callbacks that record the answers sent, peers made and channels wired,
// all under one mutex because they run on the handler's threads. An offer blocks until its peer
// has gathered, so a test starts it on another thread, picks up the new peer by creation index,
// finishes its gathering and then joins the offer. Extra connections need a connected primary
// session first. Slots 0 to 2 are the auxiliary connections and kUp selects the upgrade
// connection.
enum class Kind { Primary, Aux, Up };
constexpr int kUp = -1;  // the slot argument of the helpers for the upgrade connection

// Each kind's configuration is marked by its SCTP buffer, so a test can tell which one a
// connection was made with.
rtc::Configuration configurationOf(Kind kind) {
  rtc::Configuration configuration;
  // One is added so that no kind is marked by zero: Primary becomes 1, Aux 2 and Up 3.
  configuration.sctpReceiveBuffer = static_cast<std::size_t>(kind) + 1;
  return configuration;
}

// Undoes configurationOf, so it is only valid for a configuration made there.
Kind kindOf(const rtc::Configuration& configuration) { return static_cast<Kind>(configuration.sctpReceiveBuffer - 1); }

// The agent's handlers as far as signalling goes: the dispatcher straight into the sessions.
class ToSessions final : public SignalHandlers {
 public:
  // Keeps a reference only, so the sessions must outlive this object.
  explicit ToSessions(WebRTCHandler& sessions) : sessions_(sessions) {}
  void HandleOffer(const std::string& sdp, const std::string& reqId, const std::string& answerType,
                   const std::string& email, const std::string& name) override {
    sessions_.HandleOffer(sdp, reqId, answerType, email, name);
  }
  void HandleOfferAux(int slot, const std::string& sdp, const std::string& reqId, const std::string& email,
                      const std::string& sender) override {
    sessions_.HandleOfferAux(slot, sdp, reqId, email, sender);
  }
  void HandleOfferUp(const std::string& sdp, const std::string& reqId, const std::string& email,
                     const std::string& sender) override {
    sessions_.HandleOfferUp(sdp, reqId, email, sender);
  }
  void AddCandidate(const std::string& reqId, const CandidatePayload& c) override {
    // The decoded payload is repacked as the handler's own candidate type, field by field in the
    // order text, media id, line index.
    sessions_.AddCandidate(reqId, {c.Candidate, c.SDPMid, c.SDPMLineIndex});
  }
  void AddCandidateAux(int slot, const std::string& reqId, const CandidatePayload& c) override {
    sessions_.AddCandidateAux(slot, reqId, {c.Candidate, c.SDPMid, c.SDPMLineIndex});
  }
  void AddCandidateUp(const std::string& reqId, const CandidatePayload& c) override {
    sessions_.AddCandidateUp(reqId, {c.Candidate, c.SDPMid, c.SDPMLineIndex});
  }
  // These three messages do not concern connections and are ignored.
  void handleUpdate(const UpdatePayload&) override {}
  void handleShareDownload(const ShareDownloadPayload&) override {}
  void handleAclChanged(const std::vector<std::string>&) override {}

 private:
  WebRTCHandler& sessions_;
};

// This process's threads once the runtime has started its own (a sanitizer starts one with the
// first thread of the test).
struct Sent {
  std::string type;
  std::string reqId;
  JSON payload;
};

class ExtraConnsTest : public ::testing::Test {
 protected:
  // The long gathering limit makes a wait end because the fake peer finished or was closed, not
  // because time ran out. deps() may be called here because handler_ is the last member, so the
  // state its callbacks use already exists.
  ExtraConnsTest() : handler_(Config{}, deps(), WebRTCTimings{.gatheringLimit = 60s}) {}
  // Connections close on tasks of their own, whose state events reach the handler: it must
  // outlive them.
  ~ExtraConnsTest() override {
    // Waits in the destructor body, while all members are still alive, until no close is running
    // and the thread count is back to the baseline plus the runtime's own threads.
    EXPECT_TRUE(eventually([&] {
      return closesInFlight() == 0 && fixtures::threadCount() <= threadsBefore_ + backgroundThreads();
    }));
  }

  WebRTCDeps deps() {
    return WebRTCDeps{
        .send =
            [this](std::string_view type, std::string_view reqId, const JSON& payload) -> Status {
              // Fails before recording, so an answer that could not be sent never shows up in
              // sentFor.
              if (failSends_) return std::unexpected(Error("write: broken pipe"));
              const std::lock_guard lock(mutex_);
              sent_.push_back({std::string(type), std::string(reqId), payload});
              return {};
            },
        .makePeer =
            [this](const rtc::Configuration& configuration, PeerEvents events) -> Result<std::shared_ptr<Peer>> {
              std::unique_lock lock(mutex_);
              // Lets a test freeze a session before it has its primary peer. The wait releases the
              // mutex, so other callbacks and the test's own queries keep working, and auxiliary
              // and upgrade peers are not held back.
              if (kindOf(configuration) == Kind::Primary) gateOpened_.wait(lock, [&] { return !holdPrimary_; });
              // peers_ and kinds_ grow together under the lock, so the same index in both
              // describes one connection.
              peers_.push_back(std::make_shared<FakePeer>(std::move(events)));
              kinds_.push_back(kindOf(configuration));
              return peers_.back();
            },
        .makeProxy = [](const std::string&, const std::string&) { return std::make_shared<FakeProxy>(); },
        .primaryConfiguration = [] { return configurationOf(Kind::Primary); },
        .connectionType = [](const Peer&) { return std::string("p2p"); },
        .sanitizeSDP = [](const std::string& sdp) { return sdp + " (sanitised)"; },
        .wireChannel =
            [this](const std::shared_ptr<rtc::DataChannel>&, const std::shared_ptr<Session>& session,
                   std::function<void()> bye) {
              const std::lock_guard lock(mutex_);
              // Kept by session id so that a test can trigger it later; wiring a new session under
              // the same id overwrites the entry.
              byes_[session->id] = std::move(bye);
            },
        .auxiliaryConfiguration = [] { return configurationOf(Kind::Aux); },
        .upgradeConfiguration = [] { return configurationOf(Kind::Up); },
        .wireAuxChannel = [this](const std::shared_ptr<rtc::DataChannel>& channel,
                                 const std::shared_ptr<Session>& session) { wired(channel, session, "aux"); },
        .wireUpgradeChannel = [this](const std::shared_ptr<rtc::DataChannel>& channel,
                                     const std::shared_ptr<Session>& session) { wired(channel, session, "up"); },
    };
  }

  void wired(const std::shared_ptr<rtc::DataChannel>& channel, const std::shared_ptr<Session>& session,
             const std::string& role) {
    const std::lock_guard lock(mutex_);
    // Gives lines such as "aux corvos_d2 s": role, channel label, session id.
    wired_.push_back(role + " " + channel->label() + " " + session->id);
  }

  std::shared_ptr<FakePeer> peer(std::size_t index) {
    // peerCount() takes the mutex itself, so this wait must come before the lock below; the mutex
    // is not recursive. The index counts every peer of the test in creation order, primaries
    // included, so after one connectPrimary the first extra connection is peer 1. If the peer
    // never appears, at() throws and the test ends.
    EXPECT_TRUE(eventually([&] { return peerCount() > index; }));
    const std::lock_guard lock(mutex_);
    return peers_.at(index);
  }
  Kind kindOfPeer(const std::shared_ptr<Peer>& pc) {
    const std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < peers_.size(); ++i) {
      // Compares identity, not contents. A peer that was not made by this fixture fails the test,
      // and Primary is returned only to have a value.
      if (peers_[i] == pc) return kinds_[i];
    }
    ADD_FAILURE() << "not a peer of this test";
    return Kind::Primary;
  }
  std::size_t peerCount() {
    const std::lock_guard lock(mutex_);
    return peers_.size();
  }
  // Returns copies, so the caller can inspect them without the lock while the handler goes on
  // sending.
  std::vector<Sent> sentFor(const std::string& reqId) {
    const std::lock_guard lock(mutex_);
    std::vector<Sent> found;
    for (const auto& s : sent_) {
      if (s.reqId == reqId) found.push_back(s);
    }
    return found;
  }

  // An offer on its own task, as the dispatcher runs it; `slot` kUp is the upgrade connection.
  // The sender is the e-mail unless given.
  std::future<void> offer(int slot, const std::string& reqId, const std::string& email = "",
                          std::optional<std::string> sender = std::nullopt) {
    // The arguments are captured by copy because the caller's strings may be gone before the task
    // runs. The returned future blocks in its destructor until the offer ends, so keep it until
    // the peer has been finished or closed.
    return std::async(std::launch::async, [=, this] {
      // Passing an empty e-mail with an explicit sender covers offers that identify themselves by
      // sender only.
      const std::string from = sender.value_or(email);
      if (slot == kUp) {
        handler_.HandleOfferUp("offer", reqId, email, from);
      } else {
        handler_.HandleOfferAux(slot, "offer", reqId, email, from);
      }
    });
  }
  // A connected primary session with its control channel; `reqId` empty falls back to `email`,
  // then to "default".
  std::shared_ptr<FakePeer> connectPrimary(const std::string& reqId, const std::string& email = "") {
    // Read before the offer starts, so it is the index the new peer will get. This holds only
    // while no other offer is creating a peer.
    const auto index = peerCount();
    // HandleOffer returns only after gathering, which this thread has to finish itself, so a
    // direct call here would wait on itself.
    auto done = std::async(std::launch::async, [=, this] { handler_.HandleOffer("offer", reqId, "webrtc_answer", email, ""); });
    auto pc = peer(index);
    pc->finishGathering();
    done.get();
    pc->setState(PeerState::Connected);
    // Delivered after the connected state, as the last step of bringing the session up.
    pc->events.onDataChannel(std::make_shared<FakeChannel>("corvos"));
    return pc;
  }
  void addCandidate(int slot, const std::string& reqId, const std::string& text) {
    const CandidateInit candidate{.candidate = text, .sdpMid = "0", .sdpMLineIndex = 0};
    if (slot == kUp) {
      handler_.AddCandidateUp(reqId, candidate);
    } else {
      handler_.AddCandidateAux(slot, reqId, candidate);
    }
  }
  // An answered extra connection.
  std::shared_ptr<FakePeer> establish(int slot, const std::string& reqId, const std::string& email = "") {
    // Follows the same order as connectPrimary: note the index, start the offer, finish gathering,
    // join. The peer is left as answered; a test that needs it connected sets that state itself.
    const auto index = peerCount();
    auto done = offer(slot, reqId, email);
    auto pc = peer(index);
    pc->finishGathering();
    done.get();
    return pc;
  }
  std::shared_ptr<FakePeer> held(const std::string& id, int slot) {
    // Null when the slot is empty. The cast is valid because makePeer creates nothing but FakePeer
    // objects.
    return std::static_pointer_cast<FakePeer>(slot == kUp ? handler_.upPeerOf(id) : handler_.auxPeerOf(id, slot));
  }
  std::shared_ptr<FakeProxy> proxyOf(const std::string& id) {
    // Null once the session is gone, so a test that checks the proxy after a close must fetch it
    // beforehand.
    const auto session = handler_.find(id);
    return session ? std::static_pointer_cast<FakeProxy>(session->proxy) : nullptr;
  }

  // The first member, so the count is taken before the handler exists and can start threads.
  const std::size_t threadsBefore_ = fixtures::threadBaseline();
  // Guards the records below it and holdPrimary_. failSends_ is atomic instead, because the send
  // callback reads it before locking.
  std::mutex mutex_;
  std::condition_variable gateOpened_;
  bool holdPrimary_ = false;
  std::atomic<bool> failSends_ = false;
  std::vector<Sent> sent_;
  std::vector<std::shared_ptr<FakePeer>> peers_;
  std::vector<Kind> kinds_;
  std::vector<std::string> wired_;
  std::map<std::string, std::function<void()>> byes_;
  // Must stay last: its callbacks use the members above, so it has to be built after them and
  // destroyed before them.
  WebRTCHandler handler_;
};

TEST_F(ExtraConnsTest, SlotAndAnswerTypeComeFromTheRequestIdNotTheMessageType) {
  struct Case {
    std::string offerType;
    std::string reqId;
    int slot;
    std::string answerType;
    Kind kind;
  };
  // The digits in the offer types disagree with the ids on purpose. "webrtc_offer4" with "s::d2"
  // must use slot 0 and answer as "webrtc_answer2", since the answer's digit is the slot plus two.
  const std::vector<Case> cases = {
      {"webrtc_offer4", "s::d2", 0, "webrtc_answer2", Kind::Aux},
      {"webrtc_offer2", "s::d3", 1, "webrtc_answer3", Kind::Aux},
      {"webrtc_offer3", "s::d4", 2, "webrtc_answer4", Kind::Aux},
      {"webrtc_offer_up", "s::up", kUp, "webrtc_answer_up", Kind::Up},
  };
  connectPrimary("s", "unknown");  // the sender the dispatcher names for offers without one
  ToSessions toSessions(handler_);
  Dispatcher dispatcher(toSessions);
  // All four negotiate side by side.
  for (const auto& c : cases) {
    dispatcher.handleMessage({.Type = c.offerType, .Payload = JSON{{"sdp", "offer"}}, .ReqID = c.reqId});
  }
  // Starts at 1 because peer 0 is the primary. The offers run side by side, so peer order need not
  // match the table; all of them are finished here and each is looked up by slot below.
  for (std::size_t i = 1; i <= cases.size(); ++i) peer(i)->finishGathering();
  for (const auto& c : cases) {
    ASSERT_TRUE(eventually([&] { return sentFor(c.reqId).size() == 1; })) << c.reqId;
    EXPECT_EQ(sentFor(c.reqId)[0].type, c.answerType);
    EXPECT_EQ(sentFor(c.reqId)[0].payload, (JSON{{"type", "answer"}, {"sdp", "answer with candidates (sanitised)"}}));
    const auto pc = held("s", c.slot);
    ASSERT_TRUE(pc) << c.reqId;
    EXPECT_EQ(kindOfPeer(pc), c.kind) << c.reqId;
    // A candidate reaches its connection whatever digit its type carries.
    const std::string candidateType = c.slot == kUp ? "webrtc_candidate_up" : "webrtc_candidate2";
    dispatcher.handleMessage({.Type = candidateType, .Payload = JSON{{"candidate", "candidate:" + c.reqId}},
                              .ReqID = c.reqId});
    // Read without waiting, so the candidate must have reached the peer by the time handleMessage
    // returns.
    EXPECT_EQ(pc->added(), std::vector<std::string>{"candidate:" + c.reqId});
  }
  // Each channel gets its connection's role.
  held("s", 0)->events.onDataChannel(std::make_shared<FakeChannel>("corvos_d2"));
  held("s", kUp)->events.onDataChannel(std::make_shared<FakeChannel>("corvos_up"));
  const std::lock_guard lock(mutex_);
  EXPECT_EQ(wired_, (std::vector<std::string>{"aux corvos_d2 s", "up corvos_up s"}));
}

TEST_F(ExtraConnsTest, ParentIdFallsBackToTheSenderThenDefault) {
  struct Case {
    int slot;
    std::string reqId;
    std::string email;
    std::string parent;
  };
  // The part before the suffix names the parent. If it is empty the e-mail is used, as in "::up"
  // from "bob@x", and without either the parent is "default".
  const std::vector<Case> cases = {
      {kUp, "abc::up", "", "abc"},     {kUp, "::up", "", "default"}, {kUp, "::up", "bob@x", "bob@x"},
      {0, "::d2", "", "default"},      {1, "abc::d3", "", "abc"},
  };
  // Creates the sessions "abc", "bob@x" and "default", one for each parent named in the table.
  connectPrimary("abc");
  connectPrimary("", "bob@x");
  connectPrimary("");
  for (const auto& c : cases) {
    const auto pc = establish(c.slot, c.reqId, c.email);
    EXPECT_EQ(held(c.parent, c.slot), pc) << c.reqId << " from " << c.email;
    // Looks at the newest answer because "::up" occurs in two rows and the second finds the first
    // one's answer still recorded.
    EXPECT_EQ(sentFor(c.reqId).back().type, c.slot == kUp ? "webrtc_answer_up" : "webrtc_answer" + std::to_string(c.slot + 2));
  }
}

TEST_F(ExtraConnsTest, OffersWithoutALiveParentAreIgnored) {
  // A session whose primary connection is still being made.
  {
    // The flag is set under the same mutex the gate waits on, so it is in force before the offer
    // below can create its peer.
    const std::lock_guard lock(mutex_);
    holdPrimary_ = true;
  }
  auto pending = std::async(std::launch::async, [this] { handler_.HandleOffer("offer", "early", "webrtc_answer", "", ""); });
  // The session can be found while its peer is still held back, which is the state the "early"
  // rows need.
  ASSERT_TRUE(eventually([&] { return handler_.find("early") != nullptr; }));
  struct Case {
    int slot;
    std::string reqId;
  };
  // The rows cover an unknown session, a session without its primary peer, slot 3 just past the
  // last one, and -2, which is neither a slot nor kUp.
  for (const auto& c : std::vector<Case>{{0, "nobody::d2"}, {kUp, "nobody::up"}, {0, "early::d2"}, {kUp, "early::up"},
                                         {3, "early::d5"}, {-2, "early"}}) {
    // Joined without finishing any gathering: an ignored offer must return at once and create no
    // peer.
    offer(c.slot, c.reqId).get();
    addCandidate(c.slot, c.reqId, "candidate:x");
    EXPECT_EQ(peerCount(), 0u) << c.reqId;
    EXPECT_TRUE(sentFor(c.reqId).empty()) << c.reqId;
  }
  {
    const std::lock_guard lock(mutex_);
    holdPrimary_ = false;
  }
  gateOpened_.notify_all();
  // Now the held primary becomes peer 0, and the final count of one shows that no ignored offer
  // was merely delayed.
  peer(0)->finishGathering();
  pending.get();
  EXPECT_EQ(peerCount(), 1u);
}

TEST_F(ExtraConnsTest, AnotherSendersOffersNeverAttachToASession) {
  connectPrimary("victim", "ann@x");
  for (const auto& [slot, reqId] : std::vector<std::pair<int, std::string>>{
           {0, "victim::d2"}, {1, "victim::d3"}, {2, "victim::d4"}, {kUp, "victim::up"}}) {
    const auto before = peerCount();
    // A refused offer creates no peer and sends no answer, so there is nothing to finish before
    // joining it.
    offer(slot, reqId, "mallory@x").get();
    EXPECT_EQ(peerCount(), before) << reqId;
    EXPECT_TRUE(sentFor(reqId).empty()) << reqId;
    // The victim's own lane still opens.
    const auto own = establish(slot, reqId, "ann@x");
    EXPECT_EQ(held("victim", slot), own) << reqId;
    offer(slot, reqId, "", "mallory@x").get();  // no e-mail, the sender still tells
    // The refused offer must also leave the owner's established connection in its slot.
    EXPECT_EQ(held("victim", slot), own) << reqId;
  }
}

TEST_F(ExtraConnsTest, ANewerOfferForTheSlotSupersedesOneStillGathering) {
  connectPrimary("s");
  for (const auto& [slot, reqId] : std::vector<std::pair<int, std::string>>{{1, "s::d3"}, {kUp, "s::up"}}) {
    const auto index = peerCount();
    auto first = offer(slot, reqId);
    // Waiting for the first peer before the second offer starts fixes which of the two is the
    // newer.
    auto firstPeer = peer(index);
    auto second = offer(slot, reqId);
    auto secondPeer = peer(index + 1);
    first.get();  // closed by the newer offer, its wait ends without its candidates
    EXPECT_EQ(firstPeer->connectionState(), PeerState::Closed) << reqId;
    // The superseded offer ends without an answer, so the single answer counted below belongs to
    // the second peer.
    EXPECT_TRUE(sentFor(reqId).empty()) << reqId;
    secondPeer->finishGathering();
    second.get();
    EXPECT_EQ(sentFor(reqId).size(), 1u) << reqId;
    EXPECT_EQ(held("s", slot), secondPeer) << reqId;
  }
}

TEST_F(ExtraConnsTest, ANewOfferReplacesTheSlotsEstablishedConnection) {
  connectPrimary("s");
  // The last column is how often the proxy must have dropped its upgrade channel: never for an
  // auxiliary slot, once for the upgrade connection.
  for (const auto& [slot, reqId, clears] : std::vector<std::tuple<int, std::string, int>>{{2, "s::d4", 0},
                                                                                          {kUp, "s::up", 1}}) {
    const auto old = establish(slot, reqId);
    old->setState(PeerState::Connected);
    const auto replacement = establish(slot, reqId);
    // Closing runs on a task of its own, so the old peer may reach this state a little after the
    // new offer was answered.
    EXPECT_TRUE(eventually([&] { return old->connectionState() == PeerState::Closed; })) << reqId;
    EXPECT_EQ(held("s", slot), replacement) << reqId;
    EXPECT_EQ(sentFor(reqId).size(), 2u) << reqId;
    // The proxy lets go of the old upgrade channel.
    EXPECT_EQ(proxyOf("s")->upgradeClears, clears) << reqId;
  }
}

TEST_F(ExtraConnsTest, CandidatesAreBufferedUntilTheAnswerAndRoutedToTheirSlot) {
  const auto primary = connectPrimary("s");
  // Trickled right behind its offer, before the offer's task has run.
  addCandidate(1, "s::d3", "candidate:early");
  auto aux = offer(1, "s::d3");
  // Fetched before the upgrade offer starts, so index 1 is surely the auxiliary peer and index 2
  // the upgrade peer.
  auto auxPeer = peer(1);
  auto up = offer(kUp, "s::up");
  auto upPeer = peer(2);
  addCandidate(1, "s::d3", "candidate:a1");
  addCandidate(kUp, "s::up", "candidate:u1");
  addCandidate(kUp, "s", "candidate:u2");  // without its suffix: the whole id names the parent
  addCandidate(0, "nobody::d2", "candidate:lost");
  addCandidate(kUp, "nobody::up", "candidate:lost");
  // Both peers exist by now, yet nothing may be added until their offers have been answered.
  EXPECT_TRUE(auxPeer->added().empty());
  EXPECT_TRUE(upPeer->added().empty());
  auxPeer->finishGathering();
  upPeer->finishGathering();
  aux.get();
  up.get();
  // Buffered candidates arrive in their original order, including the one that came before the
  // offer.
  EXPECT_EQ(auxPeer->added(), (std::vector<std::string>{"candidate:early", "candidate:a1"}));
  EXPECT_EQ(upPeer->added(), (std::vector<std::string>{"candidate:u1", "candidate:u2"}));
  // Once answered, candidates go straight to the connection.
  addCandidate(1, "s::d3", "candidate:a2");
  EXPECT_EQ(auxPeer->added().back(), "candidate:a2");
  EXPECT_TRUE(primary->added().empty());
}

TEST_F(ExtraConnsTest, CandidatesBeyondTheBufferAreDropped) {
  connectPrimary("s");
  // Sends ten more than the buffer holds, all before the offer, so that none can go straight to
  // the peer.
  for (std::size_t i = 0; i < kMaxPendingCandidates + 10; ++i) addCandidate(0, "s::d2", "candidate:" + std::to_string(i));
  auto aux = offer(0, "s::d2");
  auto auxPeer = peer(1);
  auxPeer->finishGathering();
  aux.get();
  EXPECT_EQ(auxPeer->added().size(), kMaxPendingCandidates);
}

TEST_F(ExtraConnsTest, AnEndedConnectionLeavesItsSlot) {
  enum class End { Failed, Closed, AnswerNotSent };
  struct Case {
    int slot;
    End end;
  };
  int row = 0;
  for (const auto& c : std::vector<Case>{{2, End::Failed}, {2, End::Closed}, {2, End::AnswerNotSent},
                                         {kUp, End::Failed}, {kUp, End::Closed}, {kUp, End::AnswerNotSent}}) {
    // Each row gets a session of its own, "s0" to "s5", so the proxy's count starts fresh every
    // time.
    const std::string id = "s" + std::to_string(row++);
    connectPrimary(id);
    const std::string reqId = id + (c.slot == kUp ? "::up" : "::d4");
    // Set only after the primary is connected, whose own answer must still go out, and cleared
    // again before the next offer on this slot.
    failSends_ = c.end == End::AnswerNotSent;
    const auto pc = establish(c.slot, reqId);
    failSends_ = false;
    if (c.end == End::Failed) pc->setState(PeerState::Failed);
    if (c.end == End::Closed) pc->setState(PeerState::Closed);
    // The slot must be empty as soon as the state change or the failed send has been handled; only
    // the closing of the peer may lag behind.
    EXPECT_EQ(held(id, c.slot), nullptr) << id;
    EXPECT_TRUE(eventually([&] { return pc->connectionState() == PeerState::Closed; })) << id;
    EXPECT_EQ(proxyOf(id)->upgradeClears, c.slot == kUp ? 1 : 0) << id;
    // The session lives on and the slot takes a new connection.
    EXPECT_NE(handler_.peerOf(id), nullptr) << id;
    const auto next = establish(c.slot, reqId);
    EXPECT_EQ(held(id, c.slot), next) << id;
    // Ends the session so that the rows do not pile up, since enough newer sessions evict an older
    // one, as the eviction case below shows.
    EXPECT_TRUE(handler_.CloseSession(id, ""));
  }
}

TEST_F(ExtraConnsTest, RetiringASessionClosesItsExtraConnections) {
  const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> retirements = {
      {"bye",
       [this](const std::string& id) {
         std::function<void()> bye;
         {
           const std::lock_guard lock(mutex_);
           // Copied out so that the call happens after the lock is released. Retiring a session
           // may run fixture callbacks that take the same mutex.
           bye = byes_.at(id);
         }
         bye();
       }},
      {"owner close", [this](const std::string& id) { EXPECT_TRUE(handler_.CloseSession(id, "")); }},
      {"cleanup", [this](const std::string& id) {
         // Nothing here sweeps by timer, so the pass that retires the failed session is run by
         // hand.
         std::static_pointer_cast<FakePeer>(handler_.peerOf(id))->setState(PeerState::Failed);
         handler_.sweep();
       }},
      {"replacement", [this](const std::string& id) {
         // Connecting a second primary under the same id retires the first session. The new one is
         // then closed, so the lookup at the end finds nothing under this id.
         connectPrimary(id);
         EXPECT_TRUE(handler_.CloseSession(id, ""));
       }},
      // Last: it leaves five sessions behind.
      {"eviction", [this](const std::string&) {
         for (const auto& other : {"e1", "e2", "e3", "e4", "e5"}) connectPrimary(other);
       }},
  };
  for (const auto& [way, retire] : retirements) {
    const std::string id = "s-" + way;
    connectPrimary(id);
    const std::vector<std::shared_ptr<FakePeer>> extra = {establish(0, id + "::d2"), establish(2, id + "::d4"),
                                                          establish(kUp, id + "::up")};
    // Taken before the retirement, because the session can no longer be found afterwards and
    // "replacement" puts a new proxy under the same id.
    const auto proxy = proxyOf(id);
    retire(id);
    for (const auto& pc : extra) {
      EXPECT_TRUE(eventually([&] { return pc->connectionState() == PeerState::Closed; })) << way;
    }
    // The upgrade channel may be cleared more than once on the way down, but the proxy must be
    // cancelled exactly once.
    EXPECT_GE(proxy->upgradeClears, 1) << way;
    EXPECT_EQ(proxy->cancels, 1) << way;
    EXPECT_EQ(handler_.find(id), nullptr) << way;
  }
}

}  // namespace
}  // namespace corvia::agent
