// A peer that stops reading cannot make the sender hold without bound: past the association's
// cap a send is refused, and what was taken still arrives whole once the peer reads again.
#include <gtest/gtest.h>

#include "rtc/event_loop.hpp"
#include "tests/unit/sctp_pair.hpp"

namespace corvia::rtc {
namespace {

using fixtures::eventually;
using fixtures::pattern;
using fixtures::SctpPair;

TEST(SendCap, APeerThatStopsReadingMeetsARefusalNotAGrowingQueue) {
  EventLoop loops[2];
  SctpPair pair(loops[0], loops[1]);
  ASSERT_TRUE(pair.associate());
  const auto ends = pair.openBoth(0, "held");
  ASSERT_TRUE(ends.open());
  const auto& [local, remote] = ends;
  constexpr std::size_t kMessage = 256 * 1024;
  constexpr int kTried = 128;  // 32 MiB
  remote.log->setHold(true);
  int accepted = 0;
  // On the sender's loop, so that nothing drains between the sends.
  pair.onLoop(0, [&] {
    while (accepted < kTried && fixtures::send(*local.channel, pattern(kMessage, accepted), true)) ++accepted;
  });
  EXPECT_LT(accepted, kTried);
  EXPECT_LE(local.channel->bufferedAmount(), 16u * 1024 * 1024);
  remote.log->setHold(false);
  ASSERT_TRUE(eventually([&] { return remote.log->count() == static_cast<std::size_t>(accepted); }));
  remote.log->read([&](auto& log) {
    for (int i = 0; i < accepted; ++i) EXPECT_TRUE(log.messages[i].data == pattern(kMessage, i)) << i;
    return 0;
  });
  // Sending works again once the queue has drained.
  EXPECT_TRUE(eventually([&] { return local.channel->bufferedAmount() == 0; }));
  EXPECT_TRUE(fixtures::send(*local.channel, "after", false));
}

}  // namespace
}  // namespace corvia::rtc
