// An upload's pipe: back-pressure by holding the sender's connection, never by waiting, and the
// end of an upload whose upstream takes nothing.
#include <gtest/gtest.h>

#include <array>

#include "agent/byte_pipe.hpp"
#include "tests/unit/session_fakes.hpp"

namespace corvia::agent {
namespace {

using fixtures::FakeChannel;
using namespace std::chrono_literals;

constexpr std::size_t kFrame = 1000;

class BytePipeTest : public ::testing::Test {
 protected:
  std::shared_ptr<BytePipe> pipe(std::chrono::milliseconds holdLimit) {
    const BytePipe::Flow flow{.capacity = 100 * kFrame, .holdAbove = 10 * kFrame, .releaseBelow = 3 * kFrame,
                              .holdLimit = holdLimit};
    return std::make_shared<BytePipe>(flow, Reservation(budget_), sender_);
  }
  // Frames until the pipe first holds its sender.
  static int writeUntilHeld(BytePipe& pipe, const FakeChannel& sender) {
    int written = 0;
    while (sender.holds() == 0) {
      EXPECT_TRUE(pipe.write(std::string(kFrame, 'x')));
      if (++written > 100) break;
    }
    return written;
  }
  static std::size_t take(BytePipe& pipe, std::size_t bytes) {
    std::array<char, kFrame> into{};
    std::size_t taken = 0;
    while (taken < bytes) {
      const auto got = pipe.read(std::span(into).first(std::min(into.size(), bytes - taken)), {});
      if (!got || *got == 0) break;
      taken += *got;
    }
    return taken;
  }

  std::shared_ptr<MemoryBudget> budget_ = std::make_shared<MemoryBudget>(1024 * 1024);
  std::shared_ptr<FakeChannel> sender_ = std::make_shared<FakeChannel>("corvos_data");
};

TEST_F(BytePipeTest, AFullPipeHoldsItsSenderUntilTheUpstreamDrainsIt) {
  auto upload = pipe(1h);
  EXPECT_EQ(writeUntilHeld(*upload, *sender_), 10);
  // Frames the connection had read before the hold still fit; the hold is taken once.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(upload->write(std::string(kFrame, 'x')));
  EXPECT_EQ(sender_->holds(), 1u);
  take(*upload, 25 * kFrame);
  EXPECT_EQ(sender_->holds(), 1u);  // still above the release mark
  take(*upload, 3 * kFrame);
  EXPECT_EQ(sender_->holds(), 0u);
}

TEST_F(BytePipeTest, AHoldThatPassesWithoutProgressEndsTheUpload) {
  auto upload = pipe(0ms);  // every hold has run out by the next frame
  writeUntilHeld(*upload, *sender_);
  take(*upload, kFrame);  // the upstream took something: held again
  ASSERT_TRUE(upload->write(std::string(kFrame, 'x')));
  EXPECT_EQ(sender_->holds(), 1u);
  const auto refused = upload->write(std::string(kFrame, 'x'));  // and then nothing
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("took nothing"), std::string::npos) << refused.error().message;
  EXPECT_TRUE(upload->broken());
  EXPECT_EQ(sender_->holds(), 0u);
  EXPECT_EQ(budget_->used(), 0u);
}

TEST_F(BytePipeTest, ClosingTheReaderLetsTheSenderGo) {
  auto upload = pipe(1h);
  writeUntilHeld(*upload, *sender_);
  upload->closeReader();
  EXPECT_EQ(sender_->holds(), 0u);
  EXPECT_FALSE(upload->write("late"));
}

}  // namespace
}  // namespace corvia::agent
