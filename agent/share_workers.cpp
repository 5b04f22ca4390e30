// The chunk queue, the first-error slot and the upload workers of a relay.
#include "agent/share_workers.hpp"

#include <exception>

#include "common/log.hpp"

namespace corvia::agent {

void ChunkQueue::push(ChunkJob job) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return closed_ || jobs_.size() < capacity_; });
  if (closed_) return;
  jobs_.push_back(std::move(job));
  changed_.notify_all();
}

std::optional<ChunkJob> ChunkQueue::pop() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return closed_ || !jobs_.empty(); });
  if (jobs_.empty()) return std::nullopt;
  auto job = std::move(jobs_.front());
  jobs_.pop_front();
  changed_.notify_all();
  return job;
}

void ChunkQueue::close(bool discardWaiting) {
  std::deque<ChunkJob> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    if (discardWaiting) dropped.swap(jobs_);
  }
  changed_.notify_all();
}

void FirstError::record(const Error& error) {
  std::lock_guard lock(mutex_);
  if (!error_) error_ = error;
}

std::optional<Error> FirstError::get() const {
  std::lock_guard lock(mutex_);
  return error_;
}

UploadWorkers::UploadWorkers(ShareUploads& uploads, int count, std::size_t queueCapacity)
    : uploads_(uploads), queue_(queueCapacity) {
  try {
    for (int number = 0; number < count; ++number) workers_.emplace_back([this, number] { work(number); });
  } catch (...) {
    stopAll(true);
    throw;
  }
}

UploadWorkers::~UploadWorkers() { stopAll(true); }

void UploadWorkers::finish() { stopAll(false); }

void UploadWorkers::stopAll(bool discardWaiting) {
  queue_.close(discardWaiting);
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

// A thread of its own: nothing may leave it.
void UploadWorkers::work(int number) noexcept {
  try {
    uploadJobs(number);
  } catch (const std::exception& error) {
    abandon(Error(error.what()));
  } catch (...) {
    abandon(Error("unknown fault"));
  }
}

void UploadWorkers::uploadJobs(int number) {
  while (auto job = queue_.pop()) {
    const auto size = job->data.size();
    // No retry: the first failure ends this worker's share of the relay.
    if (auto sent = uploads_.shareBinaryUploadAt(std::move(job->data), job->offset); !sent) {
      agentLog("Share", "Worker " + std::to_string(number) + ": chunk " + std::to_string(job->seq) +
                            " (offset=" + std::to_string(job->offset) + ", " + std::to_string(size) +
                            " bytes) failed: " + sent.error().message);
      return abandon(sent.error());
    }
  }
}

// Taking every job left keeps the reading task from blocking on a full queue.
void UploadWorkers::abandon(const Error& error) {
  firstError_.record(error);
  while (queue_.pop()) {
  }
}

}  // namespace corvia::agent
