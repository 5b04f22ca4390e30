// SCTP over usrsctp and the data channels on it: DCEP encoding, the buffered-amount rule, and
// two transports joined back to back by a datagram link.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <thread>
#include <utility>

#include "rtc/data_channel_impl.hpp"
#include "rtc/dcep.hpp"
#include "tests/unit/sctp_pair.hpp"

namespace corvia::rtc {
namespace {

using fixtures::eventually;
using fixtures::statusField;
using fixtures::threadCount;
using fixtures::pattern;
using fixtures::SctpPair;
using fixtures::WatchedChannel;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Each int is cut to its low eight bits, so one list can mix hex numbers, zeros and character
// literals such as 'a' without casts.
Bytes bytesOf(std::initializer_list<int> values) {
  Bytes out;
  for (const int value : values) out.push_back(static_cast<std::uint8_t>(value));
  return out;
}

// The head is taken by value, so a shared header can be extended again and again without being
// changed. The tail is a std::string because it may hold NUL bytes; a char such as '\xff' arrives
// as 0xff even where char is signed.
Bytes concat(Bytes head, const std::string& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// --- DCEP -------------------------------------------------------------------------------------

TEST(Dcep, OpenSurvivesEncodingForEveryChannelType) {
  // Each reliability appears both ordered and unordered. The last row stretches the fields:
  // 0xffffffff fills the 32-bit parameter, and a label of 300 bytes needs both bytes of its length
  // (300 is 0x012c), which a decoder reading just the low byte would take for 44.
  const dcep::Open cases[] = {
      {dcep::Reliability::Reliable, false, 256, 0, "files", "corvia"},
      {dcep::Reliability::Reliable, true, 512, 0, "", ""},
      {dcep::Reliability::Retransmits, false, 128, 3, "r", "p"},
      {dcep::Reliability::Retransmits, true, 256, 0, "ünïcode", ""},
      {dcep::Reliability::Lifetime, false, 256, 1500, "timed", "x"},
      {dcep::Reliability::Lifetime, true, 1024, 0xffffffff, std::string(300, 'l'), std::string(70, 'p')},
  };
  for (const auto& open : cases) {
    const auto decoded = dcep::decode(dcep::encode(open));
    ASSERT_TRUE(decoded.has_value()) << open.label;
    // If the bytes came back as an Ack, std::get would throw and fail the test, so the message
    // kind is checked here as well.
    const auto& back = std::get<dcep::Open>(*decoded);
    EXPECT_EQ(back.reliability, open.reliability);
    EXPECT_EQ(back.unordered, open.unordered);
    EXPECT_EQ(back.priority, open.priority);
    EXPECT_EQ(back.reliabilityParameter, open.reliabilityParameter);
    EXPECT_EQ(back.label, open.label);
    EXPECT_EQ(back.protocol, open.protocol);
  }
}

// A round trip alone would pass if encoder and decoder shared a mistake, so the bytes themselves
// are pinned here.
TEST(Dcep, EncodesTheWireLayoutOfRfc8832) {
  // Byte by byte: 0x03 is the open message, 0x81 is the unordered bit 0x80 with 0x01 for
  // retransmits, 0x0100 is priority 256, four bytes hold the parameter 5, then come the label
  // length 2 and the protocol length 1, big-endian, and both texts without terminators.
  EXPECT_EQ(dcep::encode({dcep::Reliability::Retransmits, true, 256, 5, "ab", "c"}),
            bytesOf({0x03, 0x81, 0x01, 0x00, 0, 0, 0, 5, 0, 2, 0, 1, 'a', 'b', 'c'}));
  EXPECT_EQ(dcep::encodeAck(), bytesOf({0x02}));
  EXPECT_TRUE(std::holds_alternative<dcep::Ack>(*dcep::decode(bytesOf({0x02}))));
}

TEST(Dcep, DecodesMalformedMessagesAsErrors) {
  // The first eight bytes of a valid open: reliable, ordered, priority 256, parameter 0. Rows
  // append the two 16-bit lengths and the text, so that a single thing is wrong in each.
  const Bytes header = bytesOf({0x03, 0x00, 0x01, 0x00, 0, 0, 0, 0});
  // The lengths are checked against what is left after the twelve header bytes. With label 1 and
  // protocol 4 the message needs five bytes of text but has three, so it is refused although the
  // label alone would fit. With 1 and 1 the two bytes "ab" fit exactly; with 1 and 0 the two bytes
  // left over from "abc" are ignored.
  const struct {
    const char* what;
    Bytes message;
    bool ok;
  } cases[] = {
      {"empty", {}, false},
      {"unknown type", bytesOf({0x07}), false},
      {"open of one byte", bytesOf({0x03}), false},
      {"open short of its header", bytesOf({0x03, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0, 1, 0}), false},
      {"label past the end", concat(concat(header, std::string{0, 5, 0, 0}), "abc"), false},
      {"protocol past the end", concat(concat(header, std::string{0, 1, 0, 4}), "abc"), false},
      {"lengths at most 0xffff each, past the end", concat(header, std::string{'\xff', '\xff', '\xff', '\xff'}), false},
      {"unknown channel type", concat(bytesOf({0x03, 0x03, 0x01, 0x00, 0, 0, 0, 0}), std::string(4, '\0')), false},
      {"exact fit", concat(concat(header, std::string{0, 1, 0, 1}), "ab"), true},
      {"trailing bytes tolerated", concat(concat(header, std::string{0, 1, 0, 0}), "abc"), true},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(dcep::decode(test.message).has_value(), test.ok) << test.what;
  }
}

TEST(Dcep, PayloadIdentifiersMapBothWays) {
  // SCTP cannot carry a message without data, so empty text and empty binary have identifiers of
  // their own, 56 and 57, and are sent with a placeholder that the receiver must not deliver.
  const struct {
    bool binary;
    std::size_t size;
    std::uint32_t ppid;
    bool placeholder;
  } sends[] = {{false, 5, 51, false}, {true, 5, 53, false}, {false, 0, 56, true}, {true, 0, 57, true}};
  for (const auto& test : sends) {
    const auto payload = dcep::payloadFor(test.binary, test.size);
    EXPECT_EQ(payload.ppid, test.ppid);
    EXPECT_EQ(payload.emptyMarker, test.placeholder);
    // The identifier just chosen for sending is fed back in: the receiving side has to recover
    // both the kind and the emptiness from that number alone.
    const auto received = dcep::classify(test.ppid);
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(received->binary, test.binary);
    EXPECT_EQ(received->empty, test.placeholder);
  }
  // The deprecated partial identifiers are taken as whole messages of their kind.
  EXPECT_TRUE(dcep::classify(52)->binary);
  EXPECT_FALSE(dcep::classify(54)->binary);
  // 50 marks DCEP's own control messages, which are not user data, so it gets no classification,
  // just like the unknown 99.
  EXPECT_FALSE(dcep::classify(50).has_value());
  EXPECT_FALSE(dcep::classify(99).has_value());
}

// --- bufferedAmount ---------------------------------------------------------------------------

TEST(BufferedAmount, LowFiresOnlyOnTheDownwardCrossing) {
  // The event needs a fall from above the threshold to it or below. With threshold 100 and 150
  // buffered, taking 50 leaves 100 and fires, while taking 49 leaves 101 and does not. Starting at
  // 100 is not above it, so a further fall stays silent.
  const struct {
    std::size_t threshold;
    std::size_t buffered;
    std::size_t taken;
    bool fires;
  } cases[] = {
      {100, 150, 50, true},   // to exactly the threshold
      {100, 150, 150, true},  // to zero
      {100, 150, 49, false},  // still above
      {100, 100, 10, false},  // already at it: no crossing
      {100, 80, 80, false},   // below all along
      {0, 10, 10, true},      // threshold zero: when it empties
      {0, 10, 5, false},
  };
  for (const auto& test : cases) {
    // The channel is built by itself, without a pair of transports, so just its own counting is
    // under test. A new one per row keeps the amount of one row out of the next.
    DataChannelImpl channel({}, ReadyState::Open, {}, 0);
    channel.setBufferedAmountLowThreshold(test.threshold);
    channel.addBuffered(test.buffered);
    // takeBuffered reports the crossing through its return value, so the rule can be checked here
    // without an event loop or a handler.
    EXPECT_EQ(channel.takeBuffered(test.taken), test.fires)
        << test.threshold << " " << test.buffered << " " << test.taken;
    EXPECT_EQ(channel.bufferedAmount(), test.buffered - test.taken);
  }
}

// --- transports over a link -------------------------------------------------------------------

class SctpTransportTest : public ::testing::Test {
 protected:
  // One loop per side. They belong to the fixture, so they outlive the SctpPair that a test body
  // builds on references to them.
  EventLoop loops_[2];
};

TEST_F(SctpTransportTest, ChannelsFromBothSidesOpenWithTheirParameters) {
  SctpPair pair(loops_[0], loops_[1]);
  // Made before the association is up: it opens when it is.
  auto early = pair.open(0, "early", {true, std::nullopt, std::nullopt, "p-early"});
  ASSERT_TRUE(pair.associate());
  // This one is opened by side 1, so that streams are chosen on both sides of the same
  // association.
  auto unordered = pair.open(1, "loose", {false, std::uint16_t{3}, std::nullopt, "p-loose"});
  auto timed = pair.open(0, "timed", {true, std::nullopt, std::uint16_t{500}, ""});

  // Opening completes on the event loops, so the state is waited for before it is read. Requiring
  // exactly one open also catches a channel that was announced twice by the time of the check.
  for (const auto* local : {&early, &unordered, &timed}) {
    EXPECT_TRUE(eventually([&] { return local->log->read([](auto& log) { return log.opens == 1; }); }))
        << local->channel->label();
    EXPECT_EQ(local->channel->readyState(), ReadyState::Open);
  }
  EXPECT_EQ(early.channel->id() % 2, 0);  // the DTLS client opens even streams
  EXPECT_EQ(timed.channel->id() % 2, 0);
  // The sides pick streams without asking each other; odd numbers for one and even for the other
  // keep them from picking the same.
  EXPECT_EQ(unordered.channel->id() % 2, 1);
  EXPECT_NE(early.channel->id(), timed.channel->id());

  // The side here is where the channel arrives, the opposite of the one that opened it: early and
  // timed were opened on side 0 and show up on side 1.
  const struct {
    int side;
    WatchedChannel* local;
    bool ordered;
  } arrivals[] = {{1, &early, true}, {0, &unordered, false}, {1, &timed, true}};
  for (const auto& arrival : arrivals) {
    const auto remote = pair.fromPeer(arrival.side, arrival.local->channel->label());
    ASSERT_TRUE(remote.channel) << arrival.local->channel->label();
    EXPECT_EQ(remote.channel->id(), arrival.local->channel->id());
    EXPECT_EQ(remote.channel->protocol(), arrival.local->channel->protocol());
    EXPECT_EQ(remote.channel->ordered(), arrival.ordered);
    EXPECT_EQ(remote.channel->readyState(), ReadyState::Open);
    // onOpen follows onDataChannel, so a handler set there sees it.
    EXPECT_TRUE(eventually([&] { return remote.log->read([](auto& log) { return log.opens == 1; }); }));
  }
}

TEST_F(SctpTransportTest, MessagesOfEverySizeArriveIntactAndInOrderBothWays) {
  SctpPair pair(loops_[0], loops_[1]);
  ASSERT_TRUE(pair.associate());
  const auto ends = pair.openBoth(0, "sizes");
  ASSERT_TRUE(ends.open());
  const auto& [local, remote] = ends;

  // The same limit is used in both directions below, so the test relies on both sides' default
  // settings agreeing on it.
  const std::size_t maxSize = SctpPair::defaults(0).remoteMaxMessageSize;
  // Both kinds of empty message, the exact maximum, and a 3-byte message right behind a maximum
  // one, where a small message could overtake a large one if order were lost.
  const struct {
    std::size_t size;
    bool binary;
  } messages[] = {{0, false},         {0, true},       {1, false}, {1, true},       {16 * 1024, true},
                  {64 * 1024, false}, {maxSize, true}, {3, false}, {maxSize, false}};
  const WatchedChannel* both[] = {&local, &remote};
  for (int from = 0; from < 2; ++from) {
    auto& sender = *both[from]->channel;
    for (std::size_t i = 0; i < std::size(messages); ++i) {
      // The index goes into the pattern, so the receiving side can recompute the expected content
      // from size and position without keeping a copy.
      ASSERT_TRUE(fixtures::send(sender, pattern(messages[i].size, static_cast<int>(i)), messages[i].binary));
    }
    // Over the peer's maximum: refused, nothing queued.
    EXPECT_FALSE(fixtures::send(sender, std::string(maxSize + 1, 'x'), true));
    // The receiver is the other end. Each log takes messages in just one of the two rounds, so its
    // positions start at zero and line up with the table.
    auto& log = *both[1 - from]->log;
    ASSERT_TRUE(eventually([&] { return log.count() == std::size(messages); })) << "from " << from;
    log.read([&](auto& received) {
      for (std::size_t i = 0; i < std::size(messages); ++i) {
        EXPECT_EQ(received.messages[i].binary, messages[i].binary) << i;
        EXPECT_TRUE(received.messages[i].data == pattern(messages[i].size, static_cast<int>(i))) << i;
      }
      // read hands back what its callback returns; where the checks happen inside the callback,
      // the value is a dummy.
      return 0;
    });
  }
  EXPECT_TRUE(
      eventually([&] { return local.channel->bufferedAmount() == 0 && remote.channel->bufferedAmount() == 0; }));
}

TEST_F(SctpTransportTest, UnorderedAndPartlyReliableChannelsCarryWholeMessages) {
  SctpPair pair(loops_[0], loops_[1]);
  ASSERT_TRUE(pair.associate());
  const auto ends = pair.openBoth(1, "loose", {false, std::uint16_t{5}, std::nullopt, ""});
  ASSERT_TRUE(ends.open());
  const auto& [local, remote] = ends;
  std::vector<std::string> sent;
  // Sizes run from 1 to 38884 bytes (1 + 39 * 997) and no two are the same, so two messages can
  // never be mistaken for each other. No filter is set on the link, so the full count is expected
  // in spite of the limit on retransmissions.
  for (int i = 0; i < 40; ++i) {
    sent.push_back(pattern(static_cast<std::size_t>(1 + i * 997), i));
    ASSERT_TRUE(fixtures::send(*local.channel, sent.back(), false));
  }
  ASSERT_TRUE(eventually([&] { return remote.log->count() == sent.size(); }));
  std::vector<std::string> received;
  remote.log->read([&](auto& log) {
    for (const auto& message : log.messages) received.push_back(message.data);
    return 0;
  });
  // An unordered channel may deliver in a different order, so both lists are sorted first. Equal
  // sorted lists still rule out loss, duplication and changed content.
  std::ranges::sort(sent);
  std::ranges::sort(received);
  EXPECT_TRUE(received == sent);
}

TEST_F(SctpTransportTest, AMessageOverOurMaximumIsDroppedWithAnError) {
  auto settings = SctpPair::defaults(1);
  settings.maxMessageSize = 64 * 1024;
  auto peer = SctpPair::defaults(0);
  // A maximum of zero means no limit, which is why the send of 300 KiB below is accepted on this
  // side and the refusal has to come from the receiver.
  peer.remoteMaxMessageSize = 0;  // the peer ignores our limit
  SctpPair pair(loops_[0], loops_[1], peer, settings);
  ASSERT_TRUE(pair.associate());
  const auto ends = pair.openBoth(0, "big");
  ASSERT_TRUE(ends.open());
  const auto& [local, remote] = ends;
  // Exactly 64 KiB is still allowed, 300 KiB is over, and the last small message shows that the
  // channel goes on working after the drop.
  ASSERT_TRUE(fixtures::send(*local.channel, pattern(64 * 1024, 1), true));
  ASSERT_TRUE(fixtures::send(*local.channel, pattern(300 * 1024, 2), true));
  ASSERT_TRUE(fixtures::send(*local.channel, pattern(10, 3), true));
  // The channel is ordered, so once the 10-byte message has arrived the oversized one before it
  // has been dealt with, and its error can be read without another wait.
  ASSERT_TRUE(eventually([&] { return remote.log->count() == 2; }));
  remote.log->read([&](auto& log) {
    EXPECT_TRUE(log.messages[0].data == pattern(64 * 1024, 1));
    EXPECT_TRUE(log.messages[1].data == pattern(10, 3));
    EXPECT_EQ(log.errors.size(), 1U);
    return 0;
  });
}

// The reader blocks in onMessage: usrsctp's window closes, the sender's queue takes the rest and
// its bufferedAmount shows it; once the reader lets go, it drains and onBufferedAmountLow fires
// once per fall below the threshold.
TEST_F(SctpTransportTest, ASlowReaderBacksUpIntoTheSendersBufferedAmount) {
  auto reader = SctpPair::defaults(1);
  // A small receive buffer makes the window close early, so that most of the 4 MiB stays on the
  // sending side.
  reader.receiveBuffer = 128 * 1024;
  SctpPair pair(loops_[0], loops_[1], SctpPair::defaults(0), reader);
  ASSERT_TRUE(pair.associate());
  const auto ends = pair.openBoth(0, "slow");
  ASSERT_TRUE(ends.open());
  const auto& [local, remote] = ends;
  constexpr std::size_t kThreshold = 256 * 1024;
  constexpr std::size_t kMessage = 64 * 1024;
  constexpr int kMessages = 64;  // 4 MiB
  // What the stack may hold beyond our queue: usrsctp's send buffer, the reader's window and
  // the message in the reader's hands, with room to spare.
  constexpr std::size_t kInFlight = 2 * 1024 * 1024;
  local.channel->setBufferedAmountLowThreshold(kThreshold);

  // The second round shows that the event is armed again once the amount has risen above the
  // threshold.
  for (int round = 1; round <= 2; ++round) {
    remote.log->setHold(true);
    // The log keeps growing over both rounds, so the second one starts at 64 and its messages are
    // looked up from there.
    const std::size_t before = remote.log->count();
    // Sent in one turn of the sender's loop, so that no drain runs between the sends.
    pair.onLoop(0, [&] {
      for (int i = 0; i < kMessages; ++i) EXPECT_TRUE(fixtures::send(*local.channel, pattern(kMessage, i), true));
    });
    // A message is counted before its handler returns, so one arrival means the reader is now
    // held. The negative check that follows passes by running out its 300 ms: of 4 MiB sent at
    // most 2 MiB may be in flight, so bufferedAmount must not fall below 2 MiB.
    ASSERT_TRUE(eventually([&] { return remote.log->count() > before; }));
    // Held back, not read into memory behind the reader's back: the queue never drains.
    EXPECT_FALSE(eventually([&] { return local.channel->bufferedAmount() < kMessages * kMessage - kInFlight; }, 300ms));
    // While the reader is held nothing has crossed the threshold in this round, so the count is
    // still that of the earlier rounds: 0, then 1.
    EXPECT_EQ(local.log->read([](auto& log) { return log.lows; }), round - 1);
    remote.log->setHold(false);
    ASSERT_TRUE(eventually([&] { return remote.log->count() == before + kMessages; })) << "round " << round;
    EXPECT_TRUE(eventually([&] { return local.channel->bufferedAmount() == 0; }));
    // The amount starts near 4 MiB and ends at zero, passing 256 KiB once, so the count goes up by
    // one per round however many steps the drain takes.
    EXPECT_TRUE(eventually([&] { return local.log->read([](auto& log) { return log.lows; }) == round; }));
    remote.log->read([&](auto& log) {
      for (int i = 0; i < kMessages; ++i) EXPECT_TRUE(log.messages[before + i].data == pattern(kMessage, i)) << i;
      return 0;
    });
  }
  // Staying under the threshold never fires it.
  ASSERT_TRUE(fixtures::send(*local.channel, "small", false));
  ASSERT_TRUE(eventually([&] { return remote.log->count() == 2 * kMessages + 1; }));
  // Five bytes are far below 256 KiB, so there is no fall from above and the count stays at the 2
  // of the two rounds.
  EXPECT_EQ(local.log->read([](auto& log) { return log.lows; }), 2);
}

TEST_F(SctpTransportTest, OneBusyChannelDoesNotStarveAnother) {
  SctpPair pair(loops_[0], loops_[1]);
  ASSERT_TRUE(pair.associate());
  const auto [bulk, bulkIn] = pair.openBoth(0, "bulk");
  const auto [small, smallIn] = pair.openBoth(0, "small");
  ASSERT_TRUE(bulk.channel && bulkIn.channel && small.channel && smallIn.channel);
  constexpr int kBulk = 32;  // of 256 KiB: 8 MiB, far more than usrsctp holds
  // Holding the bulk reader fills the window, so the rest of the bulk data is still queued at the
  // sender when the small message joins it.
  bulkIn.log->setHold(true);
  for (int i = 0; i < kBulk; ++i) ASSERT_TRUE(fixtures::send(*bulk.channel, pattern(256 * 1024, i), true));
  ASSERT_TRUE(fixtures::send(*small.channel, "urgent", false));
  // Waiting for the first bulk message before letting go ensures that the hold really took effect.
  ASSERT_TRUE(eventually([&] { return bulkIn.log->count() == 1; }));
  bulkIn.log->setHold(false);
  ASSERT_TRUE(eventually([&] { return smallIn.log->count() == 1; }));
  // The small message went out after the bulk message under way, not after the whole queue.
  EXPECT_LT(bulkIn.log->count(), kBulk / 2);
  EXPECT_TRUE(eventually([&] { return bulkIn.log->count() == kBulk; }));
}

TEST_F(SctpTransportTest, SendsFromManyThreadsArriveInOrderPerChannel) {
  SctpPair pair(loops_[0], loops_[1]);
  ASSERT_TRUE(pair.associate());
  constexpr int kThreads = 4;
  constexpr int kMessages = 300;
  // Sizes go from 100 to 18100 bytes in steps of 3000 and then start over, so every seventh
  // message is a small one right behind the largest.
  const auto message = [](int i) { return pattern(static_cast<std::size_t>(100 + (i % 7) * 3000), i); };
  std::vector<WatchedChannel> locals;
  std::vector<WatchedChannel> remotes;
  for (int t = 0; t < kThreads; ++t) {
    auto ends = pair.openBoth(1, "t" + std::to_string(t));
    ASSERT_TRUE(ends.open());
    locals.push_back(std::move(ends.local));
    remotes.push_back(std::move(ends.remote));
  }
  {
    // The jthreads join when this block ends, so all sends have returned before the checks begin,
    // and what the threads hold by reference is still alive while they run.
    std::vector<std::jthread> senders;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is captured by value, because the loop variable moves on while the
      // thread is running.
      senders.emplace_back([&, t] {
        for (int i = 0; i < kMessages; ++i) {
          EXPECT_TRUE(fixtures::send(*locals[t].channel, message(i), i % 2 == 0));
        }
      });
    }
  }
  // Order is checked within each channel; between channels the threads race and nothing is
  // promised.
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_TRUE(eventually([&] { return remotes[t].log->count() == kMessages; })) << t;
    remotes[t].log->read([&](auto& log) {
      for (int i = 0; i < kMessages; ++i) {
        EXPECT_TRUE(log.messages[i].data == message(i)) << t << " " << i;
      }
      return 0;
    });
  }
}

TEST_F(SctpTransportTest, ClosingAChannelFromEitherSideClosesBothEnds) {
  SctpPair pair(loops_[0], loops_[1]);
  ASSERT_TRUE(pair.associate());
  // Side 0 opens the channel in both rounds and the closing end changes, so the opener and the
  // accepting end each start a close once.
  for (int closer = 0; closer < 2; ++closer) {
    const std::string label = "close-" + std::to_string(closer);
    const auto ends = pair.openBoth(0, label);
    ASSERT_TRUE(ends.open());
    const auto& [local, remote] = ends;
    ASSERT_TRUE(fixtures::send(*local.channel, pattern(200 * 1024, 1), true));  // drains before the reset
    (closer == 0 ? local : remote).channel->close();
    const WatchedChannel* both[] = {&local, &remote};
    // The closing end gets its onClose too, once, and after that a send is refused on either end.
    for (const auto* end : both) {
      EXPECT_TRUE(eventually([&] { return end->log->read([](auto& log) { return log.closes == 1; }); })) << closer;
      EXPECT_EQ(end->channel->readyState(), ReadyState::Closed);
      EXPECT_FALSE(fixtures::send(*end->channel, "late", false));
    }
    // The 200 KiB message was sent just before the close and must still have arrived, whichever
    // end closed.
    EXPECT_EQ(remote.log->count(), 1U);
  }
  // The freed stream is used again.
  auto again = pair.open(0, "again");
  // Stream 0 is the first even number. Getting it again shows that the closed channels gave their
  // stream back instead of using it up.
  EXPECT_EQ(again.channel->id(), 0);
  ASSERT_TRUE(pair.fromPeer(1, "again").channel);
}

TEST_F(SctpTransportTest, ClosingATransportClosesEveryChannelOnBothSides) {
  // The same outcome is expected whether close is called from the test's thread or from inside a
  // message handler on the transport's own loop.
  for (const bool fromCallback : {false, true}) {
    SctpPair pair(loops_[0], loops_[1]);
    ASSERT_TRUE(pair.associate());
    const auto ends = pair.openBoth(0, "a");
    ASSERT_TRUE(ends.open());
    auto& closing = *pair.sides[1].transport;
    if (fromCallback) {
      // The handler is set on the loop that delivers messages, so it cannot be replaced while a
      // message is being handed over.
      pair.onLoop(1, [&] { ends.remote.channel->onMessage = [&closing](Message) { closing.close(); }; });
      ASSERT_TRUE(fixtures::send(*ends.local.channel, "close now", false));
      EXPECT_TRUE(eventually([&] { return ends.remote.log->read([](auto& log) { return log.closes == 1; }); }));
    } else {
      closing.close();
      // Every onClose of the closing side ran before close returned.
      EXPECT_EQ(ends.remote.log->read([](auto& log) { return log.closes; }), 1);
    }
    EXPECT_TRUE(eventually([&] { return ends.local.log->read([](auto& log) { return log.closes == 1; }); }));
    EXPECT_TRUE(eventually([&] { return pair.reached(0, TransportState::Closed); }));
    // Read after the peer has already reported Closed, so a late report of this side's own close
    // has had time to show up.
    EXPECT_FALSE(pair.reached(1, TransportState::Closed));  // its own close reports nothing
    EXPECT_FALSE(closing.createDataChannel("late", {}).has_value());
  }
}

TEST_F(SctpTransportTest, ATransportDroppedWithoutClosingAbortsAndItsPeerFails) {
  SctpPair pair(loops_[0], loops_[1]);
  ASSERT_TRUE(pair.associate());
  const auto ends = pair.openBoth(0, "a");
  ASSERT_TRUE(ends.open());
  // The pair's reference moves into a temporary that dies at the end of this statement. The weak
  // pointer does not keep the transport alive and tells when the last reference is gone.
  std::weak_ptr<SctpTransport> gone = std::exchange(pair.sides[1].transport, nullptr);
  ASSERT_TRUE(eventually([&] { return gone.expired(); }));
  // Failed rather than Closed is what lets the peer tell an abort from an orderly close.
  EXPECT_TRUE(eventually([&] { return pair.reached(0, TransportState::Failed); }));
  EXPECT_TRUE(eventually([&] { return ends.local.log->read([](auto& log) { return log.closes == 1; }); }));
  EXPECT_EQ(ends.local.channel->readyState(), ReadyState::Closed);
  EXPECT_EQ(ends.remote.log->read([](auto& log) { return log.closes; }), 0);  // dropped, not closed
}

TEST_F(SctpTransportTest, DroppedDatagramsAreRetransmitted) {
  SctpPair pair(loops_[0], loops_[1]);
  std::mt19937 random(8);  // a fixed seed: the same losses every run
  std::mutex randomMutex;
  // The filter is in place before the association starts, so the handshake and the opening of the
  // channel have to survive losses as well. Returning nothing drops the datagram, about 5 in 100,
  // in either direction.
  pair.link.setFilter([&](int, fixtures::DatagramLink::Bytes datagram) -> std::optional<fixtures::DatagramLink::Bytes> {
    // Datagrams of both directions may come through at the same time, and the generator is not
    // made for use by several threads.
    const std::lock_guard lock(randomMutex);
    if (random() % 100 < 5) return std::nullopt;
    return datagram;
  });
  ASSERT_TRUE(pair.associate());
  const auto ends = pair.openBoth(0, "lossy");
  ASSERT_TRUE(ends.open());
  const auto& [local, remote] = ends;
  constexpr int kMessages = 60;
  // The largest message has 100301 bytes (1 + 59 * 1700) and is spread over many datagrams, so
  // losses fall inside messages as well as between them.
  const auto message = [](int i) { return pattern(static_cast<std::size_t>(1 + i * 1700), i); };
  const WatchedChannel* both[] = {&local, &remote};
  // Both directions are filled before either is checked, so data and acknowledgements cross on the
  // lossy link.
  for (int from = 0; from < 2; ++from) {
    for (int i = 0; i < kMessages; ++i) {
      ASSERT_TRUE(fixtures::send(*both[from]->channel, message(i), true));
    }
  }
  for (int to = 0; to < 2; ++to) {
    auto& log = *both[to]->log;
    ASSERT_TRUE(eventually([&] { return log.count() == kMessages; })) << to;
    log.read([&](auto& received) {
      for (int i = 0; i < kMessages; ++i) EXPECT_TRUE(received.messages[i].data == message(i)) << i;
      return 0;
    });
  }
}

TEST_F(SctpTransportTest, ManyCyclesLeaveThreadsAndMemoryWhereTheyWere) {
  // An ASSERT inside the lambda leaves just the lambda, which is why the long loop below asks
  // HasFatalFailure after each cycle.
  const auto cycle = [&] {
    SctpPair pair(loops_[0], loops_[1]);
    ASSERT_TRUE(pair.associate());
    const auto [local, remote] = pair.openBoth(0, "cycle");
    ASSERT_TRUE(remote.channel);
    ASSERT_TRUE(fixtures::send(*remote.channel, pattern(4096, 1), true));
    ASSERT_TRUE(eventually([&] { return local.log->count() == 1; }));
  };
  // These first cycles let the allocator and the library reach their steady state. Without them,
  // one-time growth would be counted as a leak.
  for (int i = 0; i < 20; ++i) cycle();
  const std::size_t threads = threadCount();
  const std::size_t residentKb = statusField("VmRSS");
  for (int i = 0; i < 180; ++i) {
    cycle();
    if (HasFatalFailure()) return;
  }
  // Threads may take a moment to end, so the count is waited for. Fewer than before is fine.
  EXPECT_TRUE(eventually([&] { return threadCount() <= threads; })) << threads;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // their allocators hold on to memory
  // Tight: one socket left behind per cycle (two endpoints, some 28 KiB) adds up to 5 MiB.
  EXPECT_LT(statusField("VmRSS"), residentKb + 2 * 1024);
#else
  (void)residentKb;
#endif
}

}  // namespace
}  // namespace corvia::rtc
