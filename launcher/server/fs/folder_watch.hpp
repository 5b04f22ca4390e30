// The signature behind change events, computed once per folder and tick however many event
// streams watch that folder.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <unordered_map>

#include "launcher/server/fs/beneath.hpp"

namespace corvia::server {

// A fixed-size digest of a folder's visible direct entries: a stream keeps 17 bytes, not a
// text that grows with the folder.
struct FolderSignature {
  bool gone = false;  // the folder could not be opened or read
  std::array<std::uint64_t, 2> digest{};

  friend bool operator==(const FolderSignature&, const FolderSignature&) = default;
};

inline constexpr FolderSignature kFolderGone{true, {}};

// Digest of the names (in byte order), modification times and sizes of the open folder's
// visible entries; changes when one is added, removed, renamed, resized or touched.
FolderSignature folderSignature(int folderFd, const PrivateFolder& withheld);

struct FolderWatchSettings {
  using Clock = std::chrono::steady_clock;
  // A signature started less than this long ago is handed out again. Below the streams' tick,
  // so every tick of a stream sees a reading begun after its previous tick.
  Clock::duration reuse = std::chrono::milliseconds(600);
  // Folders nobody asked about for this long are forgotten.
  Clock::duration idle = std::chrono::seconds(5);
  std::size_t capacity = 512;
  std::function<Clock::time_point()> now = Clock::now;
};

class FolderWatch {
 public:
  using Compute = std::function<FolderSignature(const std::string& folder)>;

  explicit FolderWatch(FolderWatchSettings settings = {});

  // The folder's signature: a recent one, the one being computed (waited for), or a new one
  // computed by `compute` on this thread while later askers wait for it.
  FolderSignature signature(const std::string& folder, const Compute& compute);

  // Folders currently remembered.
  [[nodiscard]] std::size_t size() const;

 private:
  using Clock = FolderWatchSettings::Clock;
  struct Entry {
    std::shared_future<FolderSignature> latest;  // invalid until the first computation starts
    Clock::time_point started;
    Clock::time_point asked;
  };

  void forgetIdle(Clock::time_point now);
  void forgetLeastAsked();

  FolderWatchSettings settings_;
  mutable std::mutex mutex_;  // guards entries_
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace corvia::server
