// The update lock, which marks an update in progress, and the start-up step that rolls back an
// update the process did not live to finish.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "agent/update_settings.hpp"
#include "common/error.hpp"

namespace corvia::agent {

// lockInfo, the lock file's record.
struct LockInfo {
  std::string Version;
  std::string BackupDir;  // empty when the update made no backup
  std::string StartedAt;  // RFC 3339, UTC, whole seconds
};

Status writeLock(const std::filesystem::path& lockPath, std::string_view version, const std::filesystem::path& backup);
// An error for a missing, unreadable or undecodable lock.
Result<LockInfo> readLock(const std::filesystem::path& lockPath);
void deleteLock(const std::filesystem::path& lockPath);

// At start, before the device identity: a lock left behind means the last update was cut off
// between backup and its end, so the application comes back from the recorded backup and is
// started again; then the lock goes.
void checkUpdateLock(const UpdateSettings& settings);
void checkUpdateLock();

}  // namespace corvia::agent
