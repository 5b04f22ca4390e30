// A relay's upload workers: a bounded queue of chunks, the workers that upload them and the slot
// that keeps the first worker's error.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/share_upload.hpp"
#include "common/error.hpp"

namespace corvia::agent {

struct ChunkJob {
  std::string data;  // its own buffer, moved along and never reused
  std::int64_t offset = 0;
  std::int64_t seq = 0;  // 0-based, for logs
};

// First in, first out, at most `capacity` jobs waiting.
class ChunkQueue {
 public:
  explicit ChunkQueue(std::size_t capacity) : capacity_(capacity) {}

  // Waits while the queue is full; a job pushed after close is dropped.
  void push(ChunkJob job);
  // The oldest job; none once the queue is closed and empty.
  std::optional<ChunkJob> pop();
  void close(bool discardWaiting);

 private:
  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<ChunkJob> jobs_;
  bool closed_ = false;
};

// Written at most once, by the first worker that fails.
class FirstError {
 public:
  void record(const Error& error);
  [[nodiscard]] std::optional<Error> get() const;

 private:
  mutable std::mutex mutex_;
  std::optional<Error> error_;
};

class UploadWorkers {
 public:
  UploadWorkers(ShareUploads& uploads, int count, std::size_t queueCapacity);
  // After a fault: drops the jobs still waiting, then waits for the workers.
  ~UploadWorkers();
  UploadWorkers(const UploadWorkers&) = delete;
  UploadWorkers& operator=(const UploadWorkers&) = delete;

  void queue(ChunkJob job) { queue_.push(std::move(job)); }
  [[nodiscard]] std::optional<Error> firstError() const { return firstError_.get(); }
  // No more jobs: returns once the workers have uploaded (or discarded) every queued one.
  void finish();

 private:
  void work(int number) noexcept;
  void uploadJobs(int number);
  void abandon(const Error& error);
  void stopAll(bool discardWaiting);

  ShareUploads& uploads_;
  ChunkQueue queue_;
  FirstError firstError_;
  std::vector<std::thread> workers_;
};

}  // namespace corvia::agent
