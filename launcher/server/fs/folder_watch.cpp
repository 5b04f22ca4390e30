// Folder signatures, and the cache that shares them between the event streams of one folder.
#include "launcher/server/fs/folder_watch.hpp"

#include <algorithm>
#include <cstring>
#include <exception>

#include "common/crypto.hpp"
#include "launcher/server/fs/listing.hpp"

namespace corvia::server {
namespace {

// SHA-256 over the entries in blocks: each block is hashed after the digest of all before it,
// so a folder of any size costs one small buffer.
class EntryDigest {
 public:
  EntryDigest() { pending_.reserve(kBlock + 4096); }

  void add(const DirEntry& entry) {
    pending_ += entry.name;
    pending_ += '\0';  // no name holds one: a name cannot run into the numbers after it
    appendNumber(entry.mtimeNanos);
    appendNumber(entry.size);
    if (pending_.size() >= kBlock) fold();
  }

  std::array<std::uint64_t, 2> finish() {
    fold();
    std::array<std::uint64_t, 2> digest{};
    std::memcpy(digest.data(), pending_.data(), sizeof digest);
    return digest;
  }

 private:
  static constexpr std::size_t kBlock = 64 * 1024;

  void appendNumber(std::int64_t value) {
    char bytes[sizeof value];
    std::memcpy(bytes, &value, sizeof value);
    pending_.append(bytes, sizeof bytes);
  }

  void fold() { pending_.assign(sha256(pending_)); }

  std::string pending_;
};

bool ready(const std::shared_future<FolderSignature>& future) {
  return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

}  // namespace

FolderSignature folderSignature(int folderFd, const PrivateFolder& withheld) {
  auto entries = readVisibleEntries(folderFd, withheld);
  if (!entries) return kFolderGone;
  std::ranges::sort(*entries, {}, &DirEntry::name);
  EntryDigest digest;
  for (const DirEntry& entry : *entries) digest.add(entry);
  return {false, digest.finish()};
}

FolderWatch::FolderWatch(FolderWatchSettings settings) : settings_(std::move(settings)) {}

FolderSignature FolderWatch::signature(const std::string& folder, const Compute& compute) {
  std::unique_lock lock(mutex_);
  const Clock::time_point now = settings_.now();
  forgetIdle(now);
  auto found = entries_.find(folder);
  if (found == entries_.end()) {
    if (entries_.size() >= settings_.capacity) forgetLeastAsked();
    found = entries_.emplace(folder, Entry{}).first;
  }
  Entry& entry = found->second;
  entry.asked = now;
  if (entry.latest.valid() && (!ready(entry.latest) || now - entry.started < settings_.reuse)) {
    const auto latest = entry.latest;
    lock.unlock();
    return latest.get();
  }
  std::promise<FolderSignature> computing;
  entry.latest = computing.get_future().share();
  entry.started = now;
  const auto latest = entry.latest;
  // The entry may be forgotten meanwhile; the askers waiting hold the future themselves.
  lock.unlock();
  try {
    computing.set_value(compute(folder));
  } catch (...) {
    computing.set_exception(std::current_exception());
  }
  return latest.get();
}

std::size_t FolderWatch::size() const {
  const std::scoped_lock lock(mutex_);
  return entries_.size();
}

void FolderWatch::forgetIdle(Clock::time_point now) {
  std::erase_if(entries_, [&](const auto& item) { return now - item.second.asked >= settings_.idle; });
}

void FolderWatch::forgetLeastAsked() {
  const auto oldest = std::ranges::min_element(entries_, {}, [](const auto& item) { return item.second.asked; });
  if (oldest != entries_.end()) entries_.erase(oldest);
}

}  // namespace corvia::server
