// A response on its way to the browser: fed with the upstream body as it arrives, it sends
// frames with flow control and ends the stream. Ordinary streams use one channel; striped ones
// (proxy_stripe.cpp) several.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "agent/http_proxy.hpp"

namespace corvia::agent {

inline constexpr std::size_t kFramePayload = 32768;
inline constexpr std::size_t kHighWater = 2097152;
inline constexpr std::size_t kLowWater = 262144;

class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  // One piece of the body; false ends the transfer (the stream has logged why).
  bool body(std::string_view piece);
  // Each piece goes out as it comes instead of in full frames: for event streams, whose small
  // events must arrive as they happen.
  void sendAsItComes() { asItComes_ = true; }
  // After the transfer: `cancelled` when the request's cancel fired.
  virtual void finish(bool cancelled) = 0;

 protected:
  ResponseStream(HttpProxy& proxy, std::string id, std::string path, const RequestControl& control,
                 std::size_t header);
  // The browser cancelled: the stream ends without its end message.
  [[nodiscard]] bool cancelled() const { return control_.cancelled(); }
  // Sends the `filled` payload bytes of the frame; false leaves the loop.
  virtual bool sendFrame(std::size_t filled) = 0;
  static double mebibytes(std::int64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }
  static std::string wholeMiB(std::int64_t bytes) { return std::to_string(bytes / (1024 * 1024)); }

  HttpProxy& proxy_;
  const std::string id_;
  const std::string path_;
  const RequestControl& control_;  // lives as long as the execution that owns this stream
  const std::stop_token stop_;      // a cancel or a failure
  const std::size_t header_;  // bytes before the payload in every frame
  std::string frame_;
  std::size_t filled_ = 0;
  std::int64_t sent_ = 0;
  bool left_ = false;             // the loop was left: nothing more is sent but the end
  bool cancelNoticed_ = false;    // the cancel was seen and logged by the loop
  bool asItComes_ = false;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace corvia::agent
