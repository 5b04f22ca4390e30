// corvia_rtc_pair: two of our peer connections in one process over 127.0.0.1, one offering and
// one answering, moving BYTES (default 1 GiB) in 64 KiB binary messages paced by bufferedAmount
// on one channel. Prints "bytes seconds cpu_seconds": the stack's own ceiling, no browser.
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "rtc/peer_connection.hpp"

namespace {

using namespace corvia::rtc;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMessage = 64 * 1024;
// Sending pauses at 4 MiB queued, which is 64 messages, and resumes once the queue has drained to
// 1 MiB, or 16 messages, so the sender neither runs dry nor queues the whole transfer.
constexpr std::size_t kHigh = 4 * 1024 * 1024;
constexpr std::size_t kLow = 1024 * 1024;

// User plus system time of the whole process, so both endpoints are counted together: 1.25 s user
// and 0.5 s system give 1.75.
double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "rtc_pair: %s\n", what.c_str());
  std::exit(1);
}

std::shared_ptr<PeerConnection> make(std::uint16_t sctpPort) {
  Configuration configuration;
  configuration.allowedAddresses = std::vector<std::string>{"127.0.0.1"};
  configuration.sctpPort = sctpPort;  // two endpoints in one process need their own ports
  // Four times kHigh, so the receive buffer is larger than what the sender queues.
  configuration.sctpReceiveBuffer = 16 * 1024 * 1024;
  auto pc = PeerConnection::create(configuration);
  if (!pc) fail(pc.error().message);
  return *pc;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t total = argc > 1 ? std::stoull(argv[1]) : (std::size_t{1} << 30);
  auto offerer = make(5001);
  auto answerer = make(5000);

  std::mutex mutex;
  std::condition_variable done;
  std::size_t received = 0;
  Clock::time_point finished;
  std::shared_ptr<DataChannel> far;
  // Set before any negotiation, so the far channel cannot arrive without a handler.
  answerer->onDataChannel = [&](std::shared_ptr<DataChannel> channel) {
    channel->onMessage = [&](corvia::rtc::Message message) {
      const std::lock_guard lock(mutex);
      received += message.data.size();
      if (received >= total) {
        finished = Clock::now();
        done.notify_all();
      }
    };
    const std::lock_guard lock(mutex);
    // Holds the receiving channel until main returns.
    far = std::move(channel);
  };

  auto offer = offerer->createOffer();
  if (!offer) fail(offer.error().message);
  if (auto set = offerer->setLocalDescription("offer", *offer); !set) fail(set.error().message);
  // No candidates are trickled between the two, so the description must already contain them when
  // it is handed over. The wait's result is ignored: after a timeout the exchange goes on with
  // what was gathered.
  offerer->waitForGatheringComplete(std::chrono::seconds(8));
  if (auto set = answerer->setRemoteDescription("offer", offerer->localDescription()); !set) fail(set.error().message);
  auto answer = answerer->createAnswer();
  if (!answer) fail(answer.error().message);
  if (auto set = answerer->setLocalDescription("answer", *answer); !set) fail(set.error().message);
  answerer->waitForGatheringComplete(std::chrono::seconds(8));
  if (auto set = offerer->setRemoteDescription("answer", answerer->localDescription()); !set) fail(set.error().message);

  const std::string block(kMessage, 'b');
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(block.data()), block.size());
  std::size_t sent = 0;  // touched on the offerer's loop only
  Clock::time_point started;
  auto made = offerer->createDataChannel("bench", {}, [&](DataChannel& channel) {
    // Whole messages only, so the total is rounded up: 100000 bytes become two messages, 131072
    // bytes. A refused send ends the loop without counting the message, and the next low-buffer
    // event tries it again.
    auto pump = [&] {
      while (sent < total && channel.bufferedAmount() < kHigh && channel.send(bytes)) sent += kMessage;
    };
    channel.setBufferedAmountLowThreshold(kLow);
    channel.onBufferedAmountLow = pump;
    channel.onOpen = [&, pump] {
      {
        const std::lock_guard lock(mutex);
        // The clock starts when the channel opens, which leaves the connection set-up out of the
        // measured time; the lock is for main, which reads this value.
        started = Clock::now();
      }
      pump();
    };
  });
  if (!made) fail(made.error().message);

  const double cpuBefore = cpuSeconds();
  std::unique_lock lock(mutex);
  // The predicate is checked before sleeping, so a transfer that finished before main got here is
  // not missed.
  if (!done.wait_for(lock, std::chrono::minutes(5), [&] { return received >= total; })) {
    fail("timed out with " + std::to_string(received) + " bytes received");
  }
  const double seconds = std::chrono::duration<double>(finished - started).count();
  std::printf("%zu %.3f %.3f\n", received, seconds, cpuSeconds() - cpuBefore);
  // Released before closing, so a message handler still running can take the mutex and finish.
  lock.unlock();
  offerer->close();
  answerer->close();
}
