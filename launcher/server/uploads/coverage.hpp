// Which byte ranges of each resumable upload have really been written.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace corvia::server {

// One written range, half-open.
struct Span {
  std::int64_t lo = 0;
  std::int64_t hi = 0;
  friend bool operator==(const Span&, const Span&) = default;
};

// Keyed by the temporary file's absolute path; records are sorted, and their spans neither
// overlap nor touch. Every operation takes the table's own lock, only for the in-memory work.
class CoverageTable {
 public:
  // The record becomes empty, replacing any earlier one.
  void covInit(const std::string& temp);
  // Records [lo, hi), creating the record when missing; nothing when lo is not below hi.
  void covAdd(const std::string& temp, std::int64_t lo, std::int64_t hi);
  // True when the record holds exactly the bytes [0, total): one span, or none for a total of 0.
  [[nodiscard]] bool covComplete(const std::string& temp, std::int64_t total) const;
  [[nodiscard]] bool covKnown(const std::string& temp) const;
  void covDrop(const std::string& temp);
  // A write broke off part-way (disk full, body cut short): the file's size may then stop short
  // of the upload's end, so it no longer proves the upload whole. Cleared by covInit.
  void covWriteFailed(const std::string& temp);
  [[nodiscard]] bool covHadFailedWrite(const std::string& temp) const;
  // A copy of the record; empty when there is none.
  [[nodiscard]] std::vector<Span> record(const std::string& temp) const;

  // Writes in flight, so a finish publishes only bytes whose coverage has been recorded.
  // beginWrite is refused while a finish holds the file.
  [[nodiscard]] bool beginWrite(const std::string& temp);
  void endWrite(const std::string& temp);
  // Stops new writes and waits up to `timeout` for those in flight; false (and nothing held)
  // when they did not end in time.
  [[nodiscard]] bool holdForPublish(const std::string& temp, std::chrono::milliseconds timeout);
  void releasePublish(const std::string& temp);

 private:
  struct Writes {
    int inFlight = 0;
    bool held = false;
  };
  struct Record {
    std::vector<Span> spans;
    bool writeFailed = false;
  };
  void forgetIdle(const std::string& temp);

  mutable std::mutex mutex_;
  std::condition_variable writesEnded_;
  std::map<std::string, Record, std::less<>> records_;
  std::map<std::string, Writes, std::less<>> writes_;
};

}  // namespace corvia::server
