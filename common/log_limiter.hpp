// Rate limits for log lines by their shape, so that a peer repeating one message cannot fill the
// disk or drown every other line.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvia {

struct LogLimits {
  double burst = 50;          // lines of one shape let through at once
  double perSecond = 10;      // and then at this rate
  double totalBurst = 500;    // all shapes together
  double totalPerSecond = 100;
  std::size_t shapes = 256;   // shapes remembered; the rest share one
  // A shape with nothing suppressed for this long has ended its burst and gets its summary.
  std::chrono::steady_clock::duration quiet = std::chrono::seconds(1);
  // A burst that goes on this long is summarised anyway, and counted afresh.
  std::chrono::steady_clock::duration longestBurst = std::chrono::minutes(1);
};

// What stands before the first variable part of a message (a number, "=", ":", a quote or a
// bracket): lines printed by the same statement share it whatever their values.
std::string lineShape(std::string_view tag, std::string_view message);

class LogLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // One "… N lines suppressed" line, to be written under `tag`.
  struct Summary {
    std::string tag;
    std::string text;
  };
  struct Verdict {
    std::vector<Summary> summaries;  // written before the line
    bool write = false;
  };

  explicit LogLimiter(LogLimits limits = {});

  // Whether a line may be written at `now`, and the summaries of bursts that have ended.
  Verdict admit(std::string_view tag, std::string_view message, Clock::time_point now);

 private:
  struct Bucket {
    double tokens = 0;
    Clock::time_point refilled{};
    void refill(Clock::time_point now, double burst, double perSecond);
  };
  struct Shape {
    Bucket bucket;
    std::string tag{};  // of the first suppressed line of the burst
    std::string head{};
    std::size_t suppressed = 0;
    Clock::time_point firstSuppressed{};
    Clock::time_point lastSuppressed{};
  };

  Shape& shapeFor(const std::string& key, Clock::time_point now);
  void summarise(Shape& shape, std::vector<Summary>& into);
  void summariseEnded(Clock::time_point now, std::vector<Summary>& into);

  LogLimits limits_;
  Bucket total_;
  std::unordered_map<std::string, Shape> shapes_;
  Clock::time_point lastSweep_{};
};

}  // namespace corvia
