// The lock file and start-up recovery of interrupted updates.
#include "agent/update_recovery.hpp"

#include <unistd.h>

#include <ctime>

#include "agent/update_app.hpp"
#include "agent/update_files.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace corvia::agent {
namespace {

// Go's json.Unmarshal into the record: absent keys stay empty, a key of another type fails.
Result<std::string> textField(const JSON& record, const char* key) {
  // A JSON null reads like an absent key, as an empty string. Only a value of another type, such
  // as a number, is an error.
  const auto found = record.find(key);
  if (found == record.end() || found->is_null()) return std::string();
  if (!found->is_string()) return fail(std::string("lock field ") + key + " is not a string");
  return found->get<std::string>();
}

}  // namespace

// An update without a backup passes an empty path, which is stored as "" and which checkUpdateLock
// takes to mean there is nothing to restore.
Status writeLock(const std::filesystem::path& lockPath, std::string_view version, const std::filesystem::path& backup) {
  const OrderedJSON info{{"version", version}, {"backup_dir", backup.string()}, {"started_at", rfc3339(std::chrono::system_clock::now())}};
  return overwriteFile(lockPath, dumpJSON(info), 0644);
}

Result<LockInfo> readLock(const std::filesystem::path& lockPath) {
  const auto text = readFile(lockPath);
  if (!text) return std::unexpected(text.error());
  const auto record = parseJSON(*text);
  if (!record) return std::unexpected(record.error());
  if (!record->is_object()) return fail("lock is not a JSON object");
  LockInfo info;
  // Each key is paired with the member it fills. The first field of a wrong type fails the whole
  // read, so a caller never gets a half-filled record.
  for (auto [key, field] : {std::pair{"version", &info.Version}, std::pair{"backup_dir", &info.BackupDir},
                            std::pair{"started_at", &info.StartedAt}}) {
    auto value = textField(*record, key);
    if (!value) return std::unexpected(value.error());
    *field = std::move(*value);
  }
  return info;
}

// The result is dropped on purpose: a lock that is already gone is the state wanted.
void deleteLock(const std::filesystem::path& lockPath) { (void)::unlink(lockPath.c_str()); }

void checkUpdateLock(const UpdateSettings& settings) {
  const auto lock = readLock(settings.lockPath);
  if (!lock) return;
  agentLog("Update", "Found update lock (version=" + lock->Version + ", backup=" + lock->BackupDir +
                         ") \u2014 previous update was interrupted, rolling back");
  if (!lock->BackupDir.empty()) {
    // The backup's place comes from the lock, the directory to restore from the current settings.
    // Flask is restarted only after a successful rollback.
    if (auto restored = rollbackFromBackup(lock->BackupDir, settings.flaskDir); !restored) {
      agentLog("Update", "Rollback failed: " + restored.error().message);
    } else {
      agentLog("Update", "Rollback complete, restarting Flask");
      restartFlask(settings.flaskDir);
    }
  }
  // Reached whatever the rollback's outcome, and also when no backup was recorded, so the next
  // start does not repeat the attempt.
  deleteLock(settings.lockPath);
}

void checkUpdateLock() { checkUpdateLock(updateSettings()); }

}  // namespace corvia::agent
