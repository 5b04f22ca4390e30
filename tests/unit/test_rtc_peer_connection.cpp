// Two of our peer connections in one process over 127.0.0.1: offer and answer, channels both
// ways, and many connect/close cycles that leave no thread, descriptor or memory behind.
#include "rtc/peer_connection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "tests/unit/gated_lookup.hpp"
#include "tests/unit/process_watch.hpp"

namespace corvia::rtc {
namespace {

using fixtures::eventually;

// Each side records the channels the other opens and the messages on them.
struct Side {
  std::shared_ptr<PeerConnection> pc;
  std::mutex mutex;
  std::vector<std::shared_ptr<DataChannel>> channels;
  std::vector<std::string> messages;

  // Without a resolver argument the configuration gets a null one, which suffices for candidates
  // that carry plain addresses.
  explicit Side(std::uint16_t sctpPort, std::shared_ptr<HostResolver> resolver = nullptr) {
    Configuration configuration;
    configuration.allowedAddresses = std::vector<std::string>{"127.0.0.1"};
    configuration.sctpPort = sctpPort;  // two endpoints in one process need their own ports
    configuration.resolver = std::move(resolver);
    pc = *PeerConnection::create(configuration);
    pc->onDataChannel = [this](std::shared_ptr<DataChannel> channel) {
      // The handler is set before the channel is stored and before this callback returns, so that
      // the first message finds it in place.
      channel->onMessage = [this](Message message) {
        const std::lock_guard lock(mutex);
        messages.push_back(message.data);
      };
      const std::lock_guard lock(mutex);
      channels.push_back(std::move(channel));
    };
  }
  // The count is read under the mutex the message handlers take, so it can be polled while
  // messages arrive.
  std::size_t received() {
    const std::lock_guard lock(mutex);
    return messages.size();
  }
};

// The "a=candidate:" lines of a description, without "a=".
std::vector<std::string> candidateLines(const std::string& described) {
  std::vector<std::string> lines;
  for (std::size_t at = described.find("a=candidate:"); at != std::string::npos;
       at = described.find("a=candidate:", at + 1)) {
    // Skips the two characters of "a=" and stops before the carriage return. With the match at 10
    // and the '\\r' at 50, it takes 50 - 10 - 2 = 38 characters from 12 on, up to 49.
    lines.push_back(described.substr(at + 2, described.find('\r', at) - at - 2));
  }
  return lines;
}

std::string withoutCandidates(const std::string& described) {
  std::string kept;
  for (std::size_t start = 0; start < described.size();) {
    // The end lies just past the newline, so kept lines retain their line breaks. If the last line
    // has none, find returns npos and the minimum gives size() - 1, so the end is size(). Empty
    // text does not enter the loop, where size() - 1 would wrap.
    const std::size_t end = std::min(described.find('\n', start), described.size() - 1) + 1;
    const std::string_view line(described.data() + start, end - start);
    if (!line.starts_with("a=candidate:") && !line.starts_with("a=end-of-candidates")) kept += line;
    start = end;
  }
  return kept;
}

// Offer, answer and candidates carried by hand, as the signalling would.
void negotiate(Side& offerer, Side& answerer) {
  // The order matters: an answer can be created only once the offer is set as remote description,
  // and each side sets its own description before waiting for its gathering. An ASSERT failing
  // here leaves only this function.
  auto offer = offerer.pc->createOffer();
  ASSERT_TRUE(offer) << offer.error().message;
  ASSERT_TRUE(offerer.pc->setLocalDescription("offer", *offer));
  ASSERT_TRUE(answerer.pc->setRemoteDescription("offer", *offer));
  auto answer = answerer.pc->createAnswer();
  ASSERT_TRUE(answer) << answer.error().message;
  ASSERT_TRUE(answerer.pc->setLocalDescription("answer", *answer));
  ASSERT_TRUE(answerer.pc->waitForGatheringComplete(std::chrono::seconds(8)));
  ASSERT_TRUE(offerer.pc->waitForGatheringComplete(std::chrono::seconds(8)));
  // The description is read again after gathering, because the text createAnswer returned came
  // before the candidates were complete.
  ASSERT_TRUE(offerer.pc->setRemoteDescription("answer", answerer.pc->localDescription()));
  // The offer went before its candidates: they trickle after it.
  for (const auto& line : candidateLines(offerer.pc->localDescription())) ASSERT_TRUE(answerer.pc->addIceCandidate(line));
  // An empty line marks the end of the candidates.
  ASSERT_TRUE(answerer.pc->addIceCandidate(""));
}

// Asks for the state at this moment, so it turns false again after a close or a lost connection.
bool connected(Side& side) { return side.pc->connectionState() == PeerConnectionState::Connected; }

TEST(PeerConnection, OfferAnswerAndChannelsBothWays) {
  Side offerer(5001);
  Side answerer(5000);
  negotiate(offerer, answerer);
  ASSERT_TRUE(eventually([&] { return connected(offerer) && connected(answerer); }));
  const auto pair = answerer.pc->selectedPair();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->local.type, "host");
  EXPECT_EQ(pair->remote.address, "127.0.0.1");
  EXPECT_NE(answerer.pc->localDescription().find("a=end-of-candidates"), std::string::npos);

  // Only the order is given up. With neither a retransmission count nor a lifetime set, messages
  // are still delivered reliably.
  const DataChannelInit unordered{.ordered = false, .maxRetransmits = {}, .maxPacketLifeTime = {}, .protocol = ""};
  // The handlers are installed by the callback given to createDataChannel. Set after the call
  // returned, onOpen could miss an opening that had already happened.
  auto channel = offerer.pc->createDataChannel("up", unordered, [&offerer](DataChannel& made) {
    made.onOpen = [&made] { made.send(std::string_view("hello")); };
    made.onMessage = [&offerer](Message message) {
      const std::lock_guard lock(offerer.mutex);
      offerer.messages.push_back(message.data);
    };
  });
  ASSERT_TRUE(channel) << channel.error().message;
  ASSERT_TRUE(eventually([&] { return answerer.received() == 1; }));
  {
    const std::lock_guard lock(answerer.mutex);
    // Must be an ASSERT: the lines below index channels[0].
    ASSERT_EQ(answerer.channels.size(), 1u);
    EXPECT_EQ(answerer.channels[0]->label(), "up");
    // The offerer's choice of unordered must have reached the side that did not create the
    // channel.
    EXPECT_FALSE(answerer.channels[0]->ordered());
    EXPECT_EQ(answerer.messages, std::vector<std::string>{"hello"});
    answerer.channels[0]->send(std::string_view("back"));
  }
  ASSERT_TRUE(eventually([&] { return offerer.received() == 1; }));
  EXPECT_EQ(offerer.messages, std::vector<std::string>{"back"});
  EXPECT_EQ((*channel)->readyState(), ReadyState::Open);

  offerer.pc->close();
  EXPECT_EQ(offerer.pc->connectionState(), PeerConnectionState::Closed);
  EXPECT_FALSE(offerer.pc->createDataChannel("late"));
  // Nothing tells the answerer directly in this test, so it has to notice the loss by itself.
  // Whatever state it moves to is accepted, as long as it leaves Connected.
  EXPECT_TRUE(eventually([&] { return answerer.pc->connectionState() != PeerConnectionState::Connected; }));
}

// As a browser trickles them: its host address behind an mDNS name. The offerer is not told the
// answerer's candidates, so only the answerer's checks to the resolved address connect them.
TEST(PeerConnection, MdnsCandidatesResolveOffTheCallingThread) {
  fixtures::GatedLookUp lookUp({{"offerer.local", "127.0.0.1"}});
  Side offerer(5001);
  // Only the answerer gets the gated resolver, as it is the side that will be given names instead
  // of addresses.
  Side answerer(5000, std::make_shared<HostResolver>(HostResolver::Limits{}, lookUp.function()));
  auto offer = offerer.pc->createOffer();
  ASSERT_TRUE(offer);
  ASSERT_TRUE(offerer.pc->setLocalDescription("offer", *offer));
  ASSERT_TRUE(answerer.pc->setRemoteDescription("offer", *offer));
  auto answer = answerer.pc->createAnswer();
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answerer.pc->setLocalDescription("answer", *answer));
  ASSERT_TRUE(answerer.pc->waitForGatheringComplete(std::chrono::seconds(8)));
  ASSERT_TRUE(offerer.pc->waitForGatheringComplete(std::chrono::seconds(8)));
  // The offerer learns the credentials but no address, so it has nowhere to send checks until the
  // answerer's arrive.
  ASSERT_TRUE(offerer.pc->setRemoteDescription("answer", withoutCandidates(answerer.pc->localDescription())));
  const auto lines = candidateLines(offerer.pc->localDescription());
  for (auto line : lines) {
    line.replace(line.find(" 127.0.0.1 ") + 1, 9, "offerer.local");
    const auto added = answerer.pc->addIceCandidate(line);  // returns while the lookup is held
    ASSERT_TRUE(added) << added.error().message;
  }
  // The end mark comes while the names are still unresolved, and must not make the answerer give
  // up on them.
  ASSERT_TRUE(answerer.pc->addIceCandidate(""));
  // Once all the lookups are known to be waiting, the check below shows that no connection came
  // about without them.
  ASSERT_TRUE(eventually([&] { return lookUp.asked().size() == lines.size(); }));
  EXPECT_FALSE(connected(answerer));
  lookUp.open();
  ASSERT_TRUE(eventually([&] { return connected(offerer) && connected(answerer); }));
  EXPECT_EQ(answerer.pc->selectedPair()->remote.type, "host");
}

TEST(PeerConnection, DescriptionsInTheWrongOrderAreRefused) {
  Side side(5000);
  // No offer has been set, so there is nothing to answer. The next line is the reverse case, an
  // answer to an offer never made.
  EXPECT_FALSE(side.pc->createAnswer());
  EXPECT_FALSE(side.pc->setRemoteDescription("answer", "v=0"));
  EXPECT_FALSE(side.pc->setRemoteDescription("offer", "not a description"));
  EXPECT_FALSE(side.pc->createDataChannel("early"));
  // Succeeds after four refused calls: a refusal must leave the connection usable.
  auto offer = side.pc->createOffer();
  ASSERT_TRUE(offer);
  // The type is right but the text is not the offer just created, so it is refused. A second offer
  // is refused as well.
  EXPECT_FALSE(side.pc->setLocalDescription("offer", "v=0\r\n"));
  EXPECT_FALSE(side.pc->createOffer());
}

TEST(PeerConnection, ConnectCloseCyclesLeaveNothingBehind) {
  // An ASSERT failing in the lambda ends only that cycle, which is why the long loop checks
  // HasFatalFailure.
  const auto cycle = [] {
    Side offerer(5001);
    Side answerer(5000);
    negotiate(offerer, answerer);
    ASSERT_TRUE(eventually([&] { return connected(offerer) && connected(answerer); }));
    auto channel = offerer.pc->createDataChannel("cycle", {}, [](DataChannel& made) {
      made.onOpen = [&made] { made.send(std::string_view("ping")); };
    });
    ASSERT_TRUE(channel);
    // The message must arrive before closing, so that each cycle has put the channel to real use
    // and not just set it up.
    ASSERT_TRUE(eventually([&] { return answerer.received() == 1; }));
    offerer.pc->close();
    answerer.pc->close();
  };
  // Warm-up: threads, descriptors and memory that are set up once and then kept belong in the
  // baseline taken next.
  for (int i = 0; i < 10; ++i) cycle();
  const std::size_t threads = fixtures::threadCount();
  const std::size_t descriptors = fixtures::descriptorCount();
  const std::size_t residentKb = fixtures::statusField("VmRSS");
  for (int i = 0; i < 200; ++i) {
    cycle();
    if (HasFatalFailure()) return;
  }
  EXPECT_TRUE(eventually([&] { return fixtures::threadCount() <= threads; })) << fixtures::threadCount();
  EXPECT_TRUE(eventually([&] { return fixtures::descriptorCount() <= descriptors; })) << fixtures::descriptorCount();
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // their allocators keep memory
  // VmRSS is in KiB, so the allowance is 4096 KiB over 200 cycles. A steady growth of about 20 KiB
  // per cycle would exceed it.
  EXPECT_LT(fixtures::statusField("VmRSS"), residentKb + 4 * 1024);
#else
  (void)residentKb;
#endif
}

}  // namespace
}  // namespace corvia::rtc
