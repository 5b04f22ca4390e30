// Coverage records of resumable uploads, merged on every write so they stay small.
#include "launcher/server/uploads/coverage.hpp"

#include <algorithm>

namespace corvia::server {
namespace {

// Inserts [lo, hi) into a sorted record and merges it with every span it overlaps or touches.
void merge(std::vector<Span>& spans, Span added) {
  // Spans are sorted and apart, so their ends ascend too and a binary search on hi works. The
  // strict comparison lets a span ending exactly at added.lo count as touching: adding [10, 20) to
  // [0, 10) and [20, 30) starts at the first span, takes in both and leaves [0, 30).
  auto first = std::lower_bound(spans.begin(), spans.end(), added.lo,
                                [](const Span& span, std::int64_t lo) { return span.hi < lo; });
  auto last = first;
  while (last != spans.end() && last->lo <= added.hi) {
    added.lo = std::min(added.lo, last->lo);
    added.hi = std::max(added.hi, last->hi);
    ++last;
  }
  // erase returns the place after the removed spans, which is where the merged one keeps the
  // order. With nothing to merge it removes nothing and the insertion point stands.
  first = spans.erase(first, last);
  spans.insert(first, added);
}

}  // namespace

void CoverageTable::covInit(const std::string& temp) {
  const std::lock_guard lock(mutex_);
  records_[temp] = Record{};
}

void CoverageTable::covAdd(const std::string& temp, std::int64_t lo, std::int64_t hi) {
  // Returning before the lookup matters: records_[temp] would create a record, and covKnown would
  // then report an upload that has stored nothing.
  if (lo >= hi) return;
  const std::lock_guard lock(mutex_);
  merge(records_[temp].spans, Span{lo, hi});
}

bool CoverageTable::covComplete(const std::string& temp, std::int64_t total) const {
  const std::lock_guard lock(mutex_);
  const auto found = records_.find(temp);
  if (found == records_.end()) return false;
  const auto& spans = found->second.spans;
  // An empty range is never recorded, so a total of 0 cannot be matched against a span.
  if (total == 0) return spans.empty();
  return spans.size() == 1 && spans.front() == Span{0, total};
}

bool CoverageTable::covKnown(const std::string& temp) const {
  const std::lock_guard lock(mutex_);
  return records_.contains(temp);
}

void CoverageTable::covDrop(const std::string& temp) {
  const std::lock_guard lock(mutex_);
  records_.erase(temp);
}

void CoverageTable::covWriteFailed(const std::string& temp) {
  const std::lock_guard lock(mutex_);
  records_[temp].writeFailed = true;
}

bool CoverageTable::covHadFailedWrite(const std::string& temp) const {
  const std::lock_guard lock(mutex_);
  const auto found = records_.find(temp);
  return found != records_.end() && found->second.writeFailed;
}

std::vector<Span> CoverageTable::record(const std::string& temp) const {
  const std::lock_guard lock(mutex_);
  const auto found = records_.find(temp);
  return found == records_.end() ? std::vector<Span>{} : found->second.spans;
}

bool CoverageTable::beginWrite(const std::string& temp) {
  const std::lock_guard lock(mutex_);
  Writes& writes = writes_[temp];
  if (writes.held) return false;
  ++writes.inFlight;
  return true;
}

void CoverageTable::endWrite(const std::string& temp) {
  {
    const std::lock_guard lock(mutex_);
    if (const auto found = writes_.find(temp); found != writes_.end()) --found->second.inFlight;
    // An entry held by a finish survives this, so the waiter still finds its count at 0.
    forgetIdle(temp);
  }
  // One condition variable serves all uploads, so every waiter is woken to check its own count;
  // waking just one could pick a finish for another file.
  writesEnded_.notify_all();
}

bool CoverageTable::holdForPublish(const std::string& temp, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  Writes& writes = writes_[temp];
  if (writes.held) return false;
  // Set before waiting, so beginWrite refuses newcomers and the count can only fall. The wait
  // gives up the mutex, which lets endWrite in.
  writes.held = true;
  if (writesEnded_.wait_for(lock, timeout, [&] { return writes_[temp].inFlight == 0; })) return true;
  // After a timeout new chunks are admitted again. The entry stays while writes are in flight, and
  // the last endWrite removes it.
  writes_[temp].held = false;
  forgetIdle(temp);
  return false;
}

void CoverageTable::releasePublish(const std::string& temp) {
  const std::lock_guard lock(mutex_);
  if (const auto found = writes_.find(temp); found != writes_.end()) found->second.held = false;
  forgetIdle(temp);
}

// Called under the lock: entries live only while a write or a finish needs them.
void CoverageTable::forgetIdle(const std::string& temp) {
  const auto found = writes_.find(temp);
  if (found != writes_.end() && found->second.inFlight <= 0 && !found->second.held) writes_.erase(found);
}

}  // namespace corvia::server
