// The resolver ICE uses for server names and the peer's mDNS names: callers never wait on a
// lookup, every lookup is answered once within the limit, and a flood of names is refused
// beyond a bounded queue instead of growing threads.
#include "rtc/host_resolver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "tests/unit/gated_lookup.hpp"
#include "tests/unit/process_watch.hpp"

namespace corvia::rtc {
namespace {

using namespace std::chrono_literals;
using fixtures::eventually;
using fixtures::GatedLookUp;

// Every answer, by the order of the calls that asked for it.
class Answers {
 public:
  HostResolver::Answer slot(std::size_t index) {
    return [this, index](Result<std::string> result) {
      const std::lock_guard lock(mutex_);
      answers_.emplace_back(index, result ? *result : "error: " + result.error().message);
    };
  }
  [[nodiscard]] std::vector<std::pair<std::size_t, std::string>> all() const {
    const std::lock_guard lock(mutex_);
    return answers_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::size_t, std::string>> answers_;
};

TEST(HostResolver, AnswersFromItsOwnThreadsOncePerName) {
  GatedLookUp lookUp({{"peer.local", "10.0.0.7"}});
  HostResolver resolver({}, lookUp.function());
  Answers answers;
  // Both calls return while the lookups are held: the caller never waits for them.
  ASSERT_TRUE(resolver.resolve("peer.local", answers.slot(0)));
  ASSERT_TRUE(resolver.resolve("other.local", answers.slot(1)));
  ASSERT_TRUE(eventually([&] { return lookUp.asked().size() == 2; }));
  EXPECT_TRUE(answers.all().empty());
  lookUp.open();
  ASSERT_TRUE(eventually([&] { return answers.all().size() == 2; }));
  auto all = answers.all();
  std::ranges::sort(all);
  EXPECT_EQ(all[0], std::make_pair(std::size_t{0}, std::string("10.0.0.7")));
  EXPECT_EQ(all[1].second, "error: cannot resolve other.local: no such name");
}

TEST(HostResolver, AnswersWithAnErrorWhenTheLookupOutlastsTheLimit) {
  GatedLookUp lookUp({{"slow.local", "10.0.0.7"}});
  HostResolver resolver({.workers = 1, .waiting = 4, .answerLimit = 100ms}, lookUp.function());
  Answers answers;
  ASSERT_TRUE(resolver.resolve("slow.local", answers.slot(0)));
  ASSERT_TRUE(resolver.resolve("queued.local", answers.slot(1)));  // behind it, for the one worker
  ASSERT_TRUE(eventually([&] { return answers.all().size() == 2; }));
  EXPECT_EQ(lookUp.returned(), 0U);  // answered while the lookup is still held
  for (const auto& [index, text] : answers.all()) {
    EXPECT_EQ(text, "error: cannot resolve " + std::string(index == 0 ? "slow" : "queued") +
                        ".local: no answer within 100 ms");
  }
  lookUp.open();
  ASSERT_TRUE(eventually([&] { return lookUp.returned() == 1; }));
  EXPECT_EQ(lookUp.asked(), std::vector<std::string>{"slow.local"});  // the expired one is never looked up
  EXPECT_EQ(answers.all().size(), 2U);  // the late address is not a second answer
}

TEST(HostResolver, AFloodIsRefusedBeyondTheQueueWithoutNewThreads) {
  GatedLookUp lookUp;
  const HostResolver::Limits limits{.workers = 2, .waiting = 4, .answerLimit = 200ms};
  HostResolver resolver(limits, lookUp.function());
  Answers answers;
  const std::size_t threads = fixtures::threadCount();
  std::size_t accepted = 0;
  for (std::size_t i = 0; i < 1000; ++i) accepted += resolver.resolve(std::to_string(i) + ".local", answers.slot(i)) ? 1 : 0;
  EXPECT_GE(accepted, limits.waiting);
  EXPECT_LE(accepted, limits.workers + limits.waiting);
  EXPECT_LE(fixtures::threadCount(), threads + limits.workers + 1);  // the workers and the watchdog
  // Each accepted name is answered once, by the limit; then the queue takes names again.
  ASSERT_TRUE(eventually([&] { return answers.all().size() == accepted; }));
  EXPECT_TRUE(resolver.resolve("later.local", answers.slot(1000)));
  lookUp.open();
  ASSERT_TRUE(eventually([&] { return answers.all().size() == accepted + 1; }));
}

TEST(HostResolver, ResolveAllWaitsForEveryNameAtOnce) {
  GatedLookUp lookUp({{"stun.example.org", "192.0.2.1"}, {"turn.example.org", "192.0.2.2"}});
  lookUp.open();
  HostResolver resolver({}, lookUp.function());
  const auto results = resolver.resolveAll({"stun.example.org", "nowhere.example.org", "turn.example.org"});
  ASSERT_EQ(results.size(), 3U);
  EXPECT_EQ(results[0], Result<std::string>("192.0.2.1"));
  EXPECT_FALSE(results[1]);
  EXPECT_EQ(results[2], Result<std::string>("192.0.2.2"));
}

TEST(HostResolver, StoppingAnswersWhatIsStillOpen) {
  GatedLookUp lookUp;
  Answers answers;
  {
    std::jthread opener;  // outlives the resolver
    HostResolver resolver({.workers = 1, .waiting = 4, .answerLimit = std::chrono::minutes(1)}, lookUp.function());
    ASSERT_TRUE(resolver.resolve("held.local", answers.slot(0)));
    ASSERT_TRUE(resolver.resolve("queued.local", answers.slot(1)));
    ASSERT_TRUE(eventually([&] { return lookUp.asked().size() == 1; }));
    opener = std::jthread([&] {
      // The destructor answers both first, then waits for the held lookup to return.
      if (eventually([&] { return answers.all().size() == 2; })) lookUp.open();
    });
  }
  ASSERT_EQ(answers.all().size(), 2U);
  for (const auto& [index, text] : answers.all()) EXPECT_NE(text.find("the resolver stopped"), std::string::npos) << text;
}

}  // namespace
}  // namespace corvia::rtc
