// The serial executor every callback of the stack runs on.
#include "rtc/event_loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

namespace corvia::rtc {
namespace {

using namespace std::chrono_literals;

TEST(EventLoop, RunsPostedWorkInOrderAndTimersWhenDue) {
  EventLoop loop;
  std::mutex mutex;
  std::vector<int> order;
  std::promise<void> done;
  auto note = [&](int n) {
    const std::lock_guard lock(mutex);
    order.push_back(n);
  };
  // The timers are queued first and the later one before the earlier, so the expected order can
  // come only from due times. The last task sets the promise, so all four have run when the wait
  // ends.
  loop.postAfter(50ms, [&] {
    note(4);
    done.set_value();
  });
  loop.postAfter(20ms, [&] { note(3); });
  loop.post([&] { note(1); });
  loop.post([&] {
    note(2);
    EXPECT_TRUE(loop.onLoopThread());
  });
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_FALSE(loop.onLoopThread());
}

TEST(EventLoop, StopDropsPendingWorkAndReleasesWhatItHeld) {
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  std::atomic<bool> ran = false;
  {
    EventLoop loop;
    // The move leaves the task as the only owner, so watch expires only if the dropped task is
    // destroyed.
    loop.postAfter(1h, [held = std::move(held), &ran] { ran = true; });
    // A task whose destructor posts again must not deadlock the loop.
    struct PostsWhenDropped {
      EventLoop* loop;
      // Would block forever if the loop destroyed tasks while holding the lock that post takes.
      ~PostsWhenDropped() { loop->post([] {}); }
    };
    loop.postAfter(1h, [guard = std::make_shared<PostsWhenDropped>(PostsWhenDropped{&loop})] {});
    loop.stop();
    loop.post([&ran] { ran = true; });
  }
  EXPECT_FALSE(ran);
  EXPECT_TRUE(watch.expired());
}

TEST(EventLoop, ATaskMayDestroyTheLastOwnerOfItsLoop) {
  auto loop = std::make_shared<EventLoop>();
  std::promise<void> done;
  EventLoop* raw = loop.get();
  // The loop's destructor runs on its own thread here, so it must not wait for that thread to end.
  // Posting goes through raw because loop is moved into the task.
  raw->post([owner = std::move(loop), &done]() mutable {
    owner.reset();
    done.set_value();
  });
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace corvia::rtc
