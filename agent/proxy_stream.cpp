// Response streaming on one channel, flow control by the channel's buffered amount, and the
// small reply helpers.
#include "agent/proxy_stream.hpp"

#include <cstring>
#include <span>

#include "common/log.hpp"
#include "common/text.hpp"

namespace corvia::agent {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kProgressPeriod = std::chrono::seconds(2);

void log(const std::string& message) { agentLog("Proxy", message); }

std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The body length the upstream declared, where the response has a body at all.
std::optional<std::int64_t> declaredLength(const HttpResponse& response, const std::string& method) {
  // These responses may carry a Content-Length without any body, and holding them to it would
  // report a shortfall that isn't one.
  if (method == "HEAD" || response.status == 204 || response.status == 304) return std::nullopt;
  const std::string text = response.header("Content-Length");
  // Digits only, and at most 18 of them, so std::stoll can neither throw nor overflow; the largest
  // 64-bit value has 19 digits.
  if (text.empty() || text.size() > 18 || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return std::stoll(text);
}

std::string pathOnly(const std::string& path) { return path.substr(0, path.find('?')); }

}  // namespace

// Sends the whole response on one channel, so order alone places the bytes and the frame header is
// just the request id. A declared length is kept to tell the browser at the end when fewer bytes
// went out.
class OrdinaryStream final : public ResponseStream {
 public:
  OrdinaryStream(HttpProxy& proxy, const std::string& id, const std::string& path, const RequestControl& control,
                 Channel reply, long status, std::optional<std::int64_t> expected)
      : ResponseStream(proxy, id, path, control, kIdBytes),
        reply_(std::move(reply)),
        status_(status),
        expected_(expected) {}

  // Flushes the partly filled last frame, which body() leaves waiting, before the end message. A
  // stream that broke off for another reason than a cancel still gets its end message, so the
  // browser isn't left waiting.
  void finish(bool cancelled) override {
    if (!cancelled && !left_ && filled_ > 0 && !sendFrame(filled_)) left_ = true;
    if (cancelled && !cancelNoticed_) {
      log("CANCELLED mid-stream req=" + shortId(id_) + " sent=" + wholeMiB(sent_) + " MB");
      cancelNoticed_ = true;
    }
    if (!cancelNoticed_) sendEnd();
    const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    log("DONE " + std::to_string(status_) + " " + path_ + " " + std::to_string(sent_) + " bytes " +
        formatFixed(seconds, 1) + "s " + formatFixed(seconds > 0 ? mebibytes(sent_) / seconds : 0, 1) +
        " MB/s chunks=" + std::to_string(chunks_) + " req=" + shortId(id_));
  }

 private:
  bool sendFrame(std::size_t filled) override {
    // Asked before the stop token, which a cancel fires too: only a noticed cancel suppresses the
    // end message in finish().
    if (cancelled()) {
      log("CANCELLED after read req=" + shortId(id_) + " sent=" + wholeMiB(sent_) + " MB");
      cancelNoticed_ = true;
      return false;
    }
    if (stop_.stop_requested()) return false;  // ended by the proxy: the end message follows
    if (!isOpen(reply_)) {
      log("DC closed mid-stream req=" + shortId(id_));
      return false;
    }
    if (!reply_->send(bytesOf(std::string_view(frame_).substr(0, header_ + filled)))) {
      log("Send error: the channel refused the frame req=" + shortId(id_));
      return false;
    }
    // Counted before the wait below, because the channel has already taken the frame even if the
    // wait then fails.
    ++chunks_;
    sent_ += static_cast<std::int64_t>(filled);
    if (reply_->bufferedAmount() > kHighWater && !proxy_.waitDrain(reply_, stop_)) {
      log("Stream aborted (stall/cancel/DC closed) req=" + shortId(id_) + " sent=" + wholeMiB(sent_) + " MB");
      return false;
    }
    reportProgress();
    return true;
  }

  void reportProgress() {
    const auto now = Clock::now();
    if (now - lastProgress_ < kProgressPeriod) return;
    const double seconds = std::chrono::duration<double>(now - lastProgress_).count();
    // The speed covers only the time since the last report: 64 MiB more in 2 seconds shows as 32.0
    // MB/s, whatever the average so far.
    log("PROGRESS " + pathOnly(path_) + ": sent=" + wholeMiB(sent_) + " MB buf=" +
        std::to_string(reply_->bufferedAmount() / 1024) + " KB speed=" +
        formatFixed(mebibytes(sent_ - sentAtProgress_) / seconds, 1) + " MB/s chunks=" + std::to_string(chunks_) +
        " req=" + shortId(id_));
    lastProgress_ = now;
    sentAtProgress_ = sent_;
  }

  void sendEnd() {
    std::optional<Shortfall> shortfall;
    // With 1000 bytes declared and 400 sent, the end message carries 1000 and 400. Without a
    // declared length a short body can't be detected here.
    if (expected_ && sent_ < *expected_) {
      shortfall = Shortfall{*expected_, sent_};
      log("INCOMPLETE download req=" + shortId(id_) + " sent=" + std::to_string(sent_) + " expected=" +
          std::to_string(*expected_) + " (truncated upstream, receiver rejects via length-gate)");
    }
    if (!reply_->send(std::string_view(streamEndMessage(id_, shortfall)))) {
      log("WARN: failed to send stream_end req=" + shortId(id_) + ": the channel refused the message");
    }
  }

  const Channel reply_;
  const long status_;
  const std::optional<std::int64_t> expected_;
  std::int64_t chunks_ = 0;
  Clock::time_point lastProgress_ = start_;
  std::int64_t sentAtProgress_ = 0;
};

// The frame buffer is allocated once at full size and the id written at its front once; later
// frames only overwrite what follows. With a 16-byte header it holds 32784 bytes.
ResponseStream::ResponseStream(HttpProxy& proxy, std::string id, std::string path, const RequestControl& control,
                               std::size_t header)
    : proxy_(proxy),
      id_(std::move(id)),
      path_(std::move(path)),
      control_(control),
      stop_(control.stop.get_token()),
      header_(header),
      frame_(header + kFramePayload, '\0') {
  const RequestIdBytes bytes = idBytes(id_);
  std::memcpy(frame_.data(), bytes.data(), bytes.size());
}

// Collects pieces into full frames. Two pieces of 20000 bytes send one frame of 32768 and leave
// 7232 waiting for the next piece or finish(). filled_ is below kFramePayload at the top of each
// round, so every round takes at least one byte.
bool ResponseStream::body(std::string_view piece) {
  if (left_) return false;
  while (!piece.empty()) {
    const std::size_t count = std::min(piece.size(), kFramePayload - filled_);
    std::memcpy(frame_.data() + header_ + filled_, piece.data(), count);
    filled_ += count;
    piece.remove_prefix(count);
    if (filled_ < kFramePayload && !asItComes_) break;
    if (!sendFrame(filled_)) {
      left_ = true;
      return false;
    }
    filled_ = 0;
  }
  return true;
}

std::unique_ptr<ResponseStream> HttpProxy::beginResponse(const Channel& channel, const std::string& id,
                                                         const HttpResponse& response, const std::string& method,
                                                         const std::string& path, const RequestControl& control) {
  const JSON headers = browserHeaders(response.headers, deviceID_);
  const auto length = declaredLength(response, method);
  const Channel reply = getDataDC(channel);
  // Tried before the ordinary start message, since a striped response announces itself on its own
  // channels and a request must not be started twice.
  if (auto striped = tryStripedResponse(id, response, headers, length, pathOnly(path), control)) return striped;
  if (!reply->send(std::string_view(
          streamStartMessage(id, response.status, reasonPhrase(response.status), headers)))) {
    return nullptr;
  }
  installBackpressure(reply);
  auto stream = std::make_unique<OrdinaryStream>(*this, id, pathOnly(path), control, reply, response.status, length);
  // A prefix test, so "text/event-stream; charset=utf-8" counts as well.
  if (response.header("Content-Type").starts_with("text/event-stream")) stream->sendAsItComes();
  return stream;
}

void HttpProxy::sendError(const Channel& channel, const std::string& id, long status, const std::string& text) {
  channel->send(std::string_view(streamStartMessage(id, status, text, JSON::object())));
  channel->send(std::string_view(streamEndMessage(id)));
}

void HttpProxy::sendJSONResponse(const Channel& channel, const std::string& id, long status, const JSON& value) {
  channel->send(std::string_view(
      streamStartMessage(id, status, reasonPhrase(status), JSON{{"Content-Type", "application/json"}})));
  // The body is one frame, the 16 id bytes followed by the JSON text; it isn't cut at
  // kFramePayload as streamed bodies are.
  const RequestIdBytes bytes = idBytes(id);
  std::string frame(bytes.begin(), bytes.end());
  frame += dumpJSON(value);
  channel->send(bytesOf(frame));
  channel->send(std::string_view(streamEndMessage(id)));
}

// Every channel a response streams on gets the low-water threshold, so that each of them, not
// only the first, wakes its waiters without the poll.
void HttpProxy::installBackpressure(const Channel& channel) {
  {
    const std::lock_guard lock(drainMu_);
    drainArmed_ = true;
  }
  channel->setBufferedAmountLowThreshold(kLowWater);
}

// Raises a counter instead of setting a flag: every waiter compares it with the value it noted
// itself, so one event wakes them all and nobody has to reset anything. The counter is shared by
// all channels, so a wake may concern another channel and waitDrain checks its own amount again.
void HttpProxy::BufferedAmountLow() {
  {
    const std::lock_guard lock(drainMu_);
    if (!drainArmed_) return;
    ++drainGeneration_;
  }
  drained_.notify_all();
}

// Blocks until the channel holds at most kHighWater; false on a stop, a closed channel or a stall.
// A drain event normally ends the wait near kLowWater, while the poll may already end it just
// under kHighWater.
bool HttpProxy::waitDrain(const Channel& channel, const std::stop_token& stop) {
  for (;;) {
    std::uint64_t generation = 0;
    {
      const std::lock_guard lock(drainMu_);
      // Noted before the buffered amount is read. An event that fires between that reading and the
      // wait then makes the wait return at once instead of being lost.
      generation = drainGeneration_;
    }
    std::size_t lowest = channel->bufferedAmount();
    auto lastProgress = Clock::now();
    for (;;) {
      const std::size_t buffered = channel->bufferedAmount();
      if (buffered <= kHighWater) return true;
      if (!isOpen(channel) || stop.stop_requested()) return false;
      const auto now = Clock::now();
      // Only a new lowest amount counts as progress, so a buffer that moves up and down without
      // shrinking further still runs into the stall limit.
      if (buffered < lowest) {
        lowest = buffered;
        lastProgress = now;
      }
      if (now - lastProgress > timings_.stallLimit) {
        log("Buffer stall detected (" + std::to_string(buffered / 1024) + " KB stuck for " +
            goDuration(timings_.stallLimit) + "), aborting stream");
        return false;
      }
      // The lock is held only for the wait, which releases it while sleeping, so BufferedAmountLow
      // can raise the counter. The stop token ends the wait early as well.
      std::unique_lock lock(drainMu_);
      const bool fired =
          drained_.wait_for(lock, stop, timings_.drainPoll, [&] { return drainGeneration_ != generation; });
      if (stop.stop_requested()) return false;
      if (fired) break;  // drained: the stall clock starts again
    }
  }
}

}  // namespace corvia::agent
