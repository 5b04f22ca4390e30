// Token buckets per line shape and for all lines, with one summary per suppressed burst.
#include "common/log_limiter.hpp"

#include <algorithm>

namespace corvia {
namespace {

// Decides whether a log line is written by charging it to two token buckets, one for its shape and
// one for all lines. admit first collects the summaries that are due, then finds the shape's
// entry, refills both buckets and either spends a token from each or counts the line as
// suppressed. No timer runs, so a summary comes out only with a later admit call, whatever that
// call's shape. Nothing here locks, so threads sharing a limiter must take turns, as agentLog
// makes them do.
constexpr std::size_t kShapeBytes = 48;
constexpr std::size_t kTagBytes = 64;
// Lines that find the table full share this shape.
constexpr std::string_view kOverflowKey = "\x1f";

bool variableStarts(char c) {
  return (c >= '0' && c <= '9') || std::string_view("=:\"'([{<").find(c) != std::string_view::npos;
}

}  // namespace

std::string lineShape(std::string_view tag, std::string_view message) {
  // "DC:" + label: the label is the peer's choice, so only the kind counts.
  std::string shape(tag.substr(0, std::min(tag.find(':'), kTagBytes)));
  // The separator keeps the kind apart from the message start: tag "DC:x" with "got 5 bytes" gives
  // "DC", 0x1f, "got ".
  shape += '\x1f';
  std::size_t end = 0;
  while (end < message.size() && end < kShapeBytes && !variableStarts(message[end])) ++end;
  shape.append(message.substr(0, end));
  return shape;
}

void LogLimiter::Bucket::refill(Clock::time_point now, double burst, double perSecond) {
  // At 10 tokens a second, 0.3 seconds add 3, capped at the burst. An earlier `now` adds nothing
  // and leaves the refill time alone, so no interval is credited twice.
  const double elapsed = std::chrono::duration<double>(now - refilled).count();
  if (elapsed > 0) tokens = std::min(burst, tokens + elapsed * perSecond);
  refilled = std::max(refilled, now);
}

LogLimiter::LogLimiter(LogLimits limits) : limits_(limits) {
  total_.tokens = limits_.totalBurst;
}

LogLimiter::Shape& LogLimiter::shapeFor(const std::string& key, Clock::time_point now) {
  if (const auto found = shapes_.find(key); found != shapes_.end()) return found->second;
  if (shapes_.size() >= limits_.shapes) {
    // A shape with a full bucket and nothing owed is the same as a new one.
    const auto idle = std::ranges::find_if(shapes_, [&](auto& entry) {
      Shape& shape = entry.second;
      shape.bucket.refill(now, limits_.burst, limits_.perSecond);
      return entry.first != kOverflowKey && shape.suppressed == 0 && shape.bucket.tokens >= limits_.burst;
    });
    // With no idle entry to evict, new shapes share the overflow entry and its one bucket. It
    // comes on top of limits_.shapes, so the map holds at most one entry more than that.
    if (idle == shapes_.end()) {
      return shapes_.try_emplace(std::string(kOverflowKey), Shape{.bucket = {limits_.burst, now}}).first->second;
    }
    shapes_.erase(idle);
  }
  return shapes_.try_emplace(key, Shape{.bucket = {limits_.burst, now}}).first->second;
}

void LogLimiter::summarise(Shape& shape, std::vector<Summary>& into) {
  if (shape.suppressed == 0) return;
  into.push_back({shape.tag, "\u2026 " + std::to_string(shape.suppressed) + " lines suppressed like \"" +
                                 shape.head + "\u2026\""});
  shape.suppressed = 0;
}

void LogLimiter::summariseEnded(Clock::time_point now, std::vector<Summary>& into) {
  // The whole table is walked at most once per quiet period, not for each line.
  if (now - lastSweep_ < limits_.quiet) return;
  lastSweep_ = now;
  for (auto& [key, shape] : shapes_) {
    const bool ended = now - shape.lastSuppressed >= limits_.quiet;
    if (shape.suppressed > 0 && (ended || now - shape.firstSuppressed >= limits_.longestBurst)) summarise(shape, into);
  }
}

LogLimiter::Verdict LogLimiter::admit(std::string_view tag, std::string_view message, Clock::time_point now) {
  Verdict verdict;
  summariseEnded(now, verdict.summaries);
  const std::string key = lineShape(tag, message);
  Shape& shape = shapeFor(key, now);
  shape.bucket.refill(now, limits_.burst, limits_.perSecond);
  total_.refill(now, limits_.totalBurst, limits_.totalPerSecond);
  // Both buckets are checked before either is charged, so a line refused by the total costs its
  // shape nothing.
  if (shape.bucket.tokens >= 1 && total_.tokens >= 1) {
    shape.bucket.tokens -= 1;
    total_.tokens -= 1;
    verdict.write = true;
    return verdict;
  }
  if (shape.suppressed == 0) {
    shape.tag.assign(tag.substr(0, kTagBytes));
    // The key is this line's own even when the entry is the shared overflow one, so the summary
    // quotes the first line suppressed.
    shape.head = key.substr(key.find('\x1f') + 1);
    shape.firstSuppressed = now;
  }
  ++shape.suppressed;
  shape.lastSuppressed = now;
  return verdict;
}

}  // namespace corvia
