// The update's sequence and its reports; the mechanics live in update_files, update_archive,
// update_app and update_recovery.
#include "agent/update_flow.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <compare>
#include <cstdio>
#include <ctime>
#include <optional>
#include <thread>
#include <vector>

#include "agent/update_app.hpp"
#include "agent/update_archive.hpp"
#include "agent/update_files.hpp"
#include "agent/update_recovery.hpp"
#include "agent/update_service.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace corvia::agent {
namespace {

namespace fs = std::filesystem;

// Carries out one offered update: it decides whether the offer is newer than the installed
// version, then downloads, verifies, backs up, unpacks, installs and health-checks it, reporting
// progress to the service. runUpdate is the gate and an Update object does the work in run, whose
// steps must keep their order: the hash is checked before unpacking, and the backup exists before
// the lock names it. The lock marks the span in which the application may be half replaced, and
// the paths that leave that span delete it. Failure after the stop leads to a rollback if a backup
// was made.
struct VersionPart {
  std::string_view number;  // without leading zeros
  std::string_view suffix;
};

// Neither a slash nor a dot is accepted, the dot being the separator of parts. Since run puts the
// version into a directory name, widening this set would also widen what can appear in that path.
bool isSuffixChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '+' ||
         c == '_';
}

// Splits at dots into a number and a suffix: "1.02.3-rc1" gives 1, 2 and 3 with "-rc1". An empty
// part, as in "", "1." or "1..2", makes the whole text invalid, while a part without digits is
// accepted with an empty number. The views point into the caller's text, which must outlive the
// result.
std::optional<std::vector<VersionPart>> parseVersion(std::string_view text) {
  std::vector<VersionPart> parts;
  std::size_t start = 0;
  while (true) {
    const auto end = std::min(text.find('.', start), text.size());
    const auto part = text.substr(start, end - start);
    std::size_t digits = 0;
    while (digits < part.size() && part[digits] >= '0' && part[digits] <= '9') ++digits;
    const auto suffix = part.substr(digits);
    if (part.empty() || !std::all_of(suffix.begin(), suffix.end(), isSuffixChar)) return std::nullopt;
    auto number = part.substr(0, digits);
    while (!number.empty() && number.front() == '0') number.remove_prefix(1);
    parts.push_back({number, suffix});
    if (end == text.size()) return parts;
    start = end + 1;
  }
}

std::strong_ordering compareParts(const VersionPart& a, const VersionPart& b) {
  // Without leading zeros the longer number is the larger, so "9" sorts below "10", and digits of
  // equal length compare as text. Nothing is converted, so a long number cannot overflow.
  if (a.number.size() != b.number.size()) return a.number.size() <=> b.number.size();
  if (const auto byDigits = a.number <=> b.number; byDigits != 0) return byDigits;
  // A part without a suffix ranks above the same number with one, so 1.0.0 replaces 1.0.0-rc1. Two
  // suffixes compare byte by byte, which puts "-rc10" below "-rc9".
  if (a.suffix.empty() != b.suffix.empty()) return a.suffix.empty() ? std::strong_ordering::greater
                                                                    : std::strong_ordering::less;
  return a.suffix <=> b.suffix;
}

std::string localNowName() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  ::localtime_r(&now, &parts);
  return backupName(parts);
}

bool isDirectory(const fs::path& path) {
  // The error-code overload turns a failed lookup into false instead of an exception.
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// Removes a file or tree when the update ends, however it ends, short of the process exiting.
class RemovedAtEnd {
 public:
  explicit RemovedAtEnd(fs::path path) : path_(std::move(path)) {}
  // A copy would delete the path when it went out of scope, while the original was still in use.
  RemovedAtEnd(const RemovedAtEnd&) = delete;
  RemovedAtEnd& operator=(const RemovedAtEnd&) = delete;
  ~RemovedAtEnd() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }

 private:
  fs::path path_;
};

// One run of one update. It keeps references to the settings and the payload, so both must outlive
// it.
class Update {
 public:
  Update(const Config& cfg, const UpdateSettings& settings, const UpdatePayload& update)
      : settings_(settings), update_(update), version_(update.Version), service_(cfg) {}

  void run(const std::string& installed) {
    // Refused before the download, as there would be nothing to compare the archive with.
    if (update_.SHA256.empty()) {
      agentLog("Update", "No SHA256 given for version " + version_ + " \u2014 refusing to install unchecked code");
      return report("failed", "sha256 missing");
    }
    agentLog("Update", "Upgrading " + installed + " \u2192 " + version_);
    report("downloading");
    const auto archive = service_.downloadFirmware(version_, update_.DownloadURL, settings_.tempDir);
    if (!archive) return failed("Download failed: ", "download: ", archive.error());
    const RemovedAtEnd archiveRemoval(*archive);
    // verified has already logged and reported the reason, so the run just ends; the application
    // is still untouched and no lock exists yet.
    if (!verified(*archive)) return;
    const auto backup = makeBackup();
    if (!backup) return failed("Backup failed: ", "backup: ", backup.error());
    // Written after the backup because it records the backup's path, which is empty on a first
    // install. A failure to write it is logged and does not stop the update.
    if (auto locked = writeLock(settings_.lockPath, version_, *backup); !locked) {
      agentLog("Update", "Cannot write lock: " + locked.error().message);
    }
    report("installing");
    const fs::path extracted = settings_.tempDir / ("corvos_update_" + version_);
    std::error_code ignored;
    // Extraction adds to what is already there, and an agent replacement leaves its tree behind,
    // so leftovers of an earlier run for this version would otherwise be installed with the new
    // files.
    fs::remove_all(extracted, ignored);
    if (auto unpacked = extractZip(*archive, extracted); !unpacked) {
      failed("Extract failed: ", "extract: ", unpacked.error());
      // The application has been neither stopped nor changed at this point, so dropping the lock
      // is enough and no rollback is needed.
      return deleteLock(settings_.lockPath);
    }
    const RemovedAtEnd extractedRemoval(extracted);
    agentLog("Update", "Stopping Flask...");
    stopFlask();
    std::this_thread::sleep_for(kFlaskSettleTime);
    if (!install(extracted, *backup)) return;
    if (update_.IncludesAgent) replaceAgent(extracted);
  }

 private:
  void report(std::string_view status, std::string_view reason = {}) {
    service_.reportUpdateStatus(version_, status, reason);
  }

  // The log and the service get different prefixes for the same error: a failed download is logged
  // as "Download failed: ..." and reported with the reason "download: ...".
  void failed(std::string_view logPrefix, std::string_view reasonPrefix, const Error& error) {
    agentLog("Update", std::string(logPrefix) + error.message);
    report("failed", std::string(reasonPrefix) + error.message);
  }

  bool verified(const fs::path& archive) {
    const auto hash = fileSHA256(archive);
    if (!hash) {
      failed("SHA256 computation failed: ", "sha256 compute: ", hash.error());
      return false;
    }
    // fileSHA256 gives lower-case digits, so the expected value is lowered first; otherwise a hash
    // sent in capitals would never match.
    if (toLowerASCII(update_.SHA256) != *hash) {
      agentLog("Update", "SHA256 mismatch: expected " + update_.SHA256 + ", got " + *hash);
      report("failed", "sha256 mismatch");
      return false;
    }
    agentLog("Update", "SHA256 verified OK");
    return true;
  }

  // The backup's path; empty on a first install, which has nothing to back up.
  Result<fs::path> makeBackup() {
    const fs::path& flaskDir = settings_.flaskDir;
    struct stat info {};
    if (::stat(flaskDir.c_str(), &info) != 0) {
      agentLog("Update", "No existing Flask dir at " + flaskDir.string() + " \u2014 skipping backup (first install)");
      (void)makeDirs(flaskDir, 0755);
      // install, succeeded and rollBack test for this empty path to learn that there is nothing to
      // restore or clean up.
      return fs::path();
    }
    const fs::path backup = settings_.backupRoot / localNowName();
    // An incomplete backup ends the update while the running application is still intact.
    if (auto copied = copyDir(flaskDir, backup); !copied) return std::unexpected(copied.error());
    agentLog("Update", "Backup created at " + backup.string());
    return backup;
  }

  // Copies the release over the application and checks it; false when the copy failed, which
  // ends the update.
  bool install(const fs::path& extracted, const fs::path& backup) {
    const fs::path& flaskDir = settings_.flaskDir;
    // When the release has a "flask" directory, just its contents are installed, and an "agent"
    // directory beside it stays out of the application. Otherwise the top of the extraction is the
    // application.
    const fs::path source = isDirectory(extracted / "flask") ? extracted / "flask" : extracted;
    // The copy merges into the existing directory: files the release does not contain stay as they
    // are.
    if (auto copied = copyDir(source, flaskDir); !copied) {
      const std::string reason = "copy: " + copied.error().message;
      agentLog("Update", "Copy failed: " + copied.error().message + " \u2014 rolling back");
      if (backup.empty()) {
        report("failed", reason);
      } else {
        (void)rollbackFromBackup(backup, flaskDir);
        // run stopped the application before the copy, so the restored one has to be started
        // again.
        restartFlask(flaskDir);
        report("rolled_back", reason);
      }
      // Deleted after the rollback, so that a death in the middle of restoring still leaves the
      // lock behind.
      deleteLock(settings_.lockPath);
      return false;
    }
    agentLog("Update", "Starting Flask...");
    restartFlask(flaskDir);
    if (healthCheck(std::string(kHealthURL), kHealthLimit)) {
      succeeded(backup);
      return true;
    }
    agentLog("Update", "Health check FAILED \u2014 rolling back to backup");
    // The application is stopped again before rollBack deletes the directory it runs from.
    stopFlask();
    std::this_thread::sleep_for(kFlaskSettleTime);
    rollBack(backup);
    deleteLock(settings_.lockPath);
    return true;
  }

  void succeeded(const fs::path& backup) {
    agentLog("Update", "Health check passed \u2014 update successful!");
    // The lock goes first: a death during the report must not roll back a healthy release, and
    // one before the version is written only makes the service offer it again.
    deleteLock(settings_.lockPath);
    // Recorded only after the health check, so a release that was rolled back is never noted as
    // installed.
    if (auto recorded = writeVersion(settings_.credentials, version_); !recorded) {
      agentLog("Update", "Cannot record the version: " + recorded.error().message);
    }
    report("success");
    if (backup.empty()) return;
    std::error_code ignored;
    // The backup goes last, once the release is healthy and the lock that named it is gone.
    fs::remove_all(backup, ignored);
    agentLog("Update", "Cleaned up backup " + backup.string());
  }

  // Ends in one of three reports: "failed" when there is no backup, "failed" when restoring went
  // wrong, or "rolled_back". The application is started again only in the last case, and the
  // caller deletes the lock in each of them.
  void rollBack(const fs::path& backup) {
    if (backup.empty()) {
      agentLog("Update", "No backup available (first install) \u2014 cannot rollback");
      return report("failed", "health check failed, no backup");
    }
    if (auto restored = rollbackFromBackup(backup, settings_.flaskDir); !restored) {
      agentLog("Update", "CRITICAL: rollback failed: " + restored.error().message);
      return report("failed", "rollback failed: " + restored.error().message);
    }
    restartFlask(settings_.flaskDir);
    report("rolled_back", "health check failed");
  }

  // The new agent takes the old one's place, mode 0755, and the process ends for the supervisor
  // to start it. The archive and the extraction are left behind.
  void replaceAgent(const fs::path& extracted) {
    const fs::path fresh = extracted / "agent" / "corvos_agent";
    std::error_code ec;
    // A release announced with an agent but lacking this file leaves the current agent running.
    if (!fs::is_regular_file(fresh, ec)) return;
    agentLog("Update", "New agent binary found, replacing self...");
    const fs::path& own = settings_.ownExecutable;
    if (own.empty()) return agentLog("Update", "Cannot tell the agent's own executable \u2014 not replacing it");
    // Staged beside the executable so that the rename stays within one directory and swaps the
    // name in a single step. Writing straight into the file of a running program would normally be
    // refused by Linux.
    const fs::path staged = own.string() + ".new";
    if (auto copied = copyFile(fresh, staged); !copied) {
      return agentLog("Update", "Agent binary copy failed: " + copied.error().message);
    }
    // Executable before it takes the name, so the supervisor never finds a file it cannot run.
    (void)::chmod(staged.c_str(), 0755);
    (void)std::rename(staged.c_str(), own.c_str());
    agentLog("Update", "Agent binary replaced \u2014 exiting for restart");
    std::_Exit(0);
  }

  const UpdateSettings& settings_;
  const UpdatePayload& update_;
  const std::string version_;
  UpdateService service_;
};

}  // namespace

bool isVersion(std::string_view text) { return parseVersion(text).has_value(); }

// Compares part by part, and the first difference decides: for "1.2" and "1.10" the second parts
// differ in length, so the offer is newer. An invalid offer is never newer. An unreadable
// installed version counts as having no parts, so it ranks like 0.
bool versionLess(std::string_view installed, std::string_view offered) {
  const auto next = parseVersion(offered);
  if (!next) return false;
  const auto current = parseVersion(installed).value_or(std::vector<VersionPart>{});
  // Stands in for parts the shorter version lacks. It equals a parsed "0", whose digit is stripped
  // as a leading zero, so "1.2" and "1.2.0" are equal and neither replaces the other.
  const VersionPart zero{};
  for (std::size_t i = 0; i < std::max(current.size(), next->size()); ++i) {
    const auto& a = i < current.size() ? current[i] : zero;
    const auto& b = i < next->size() ? (*next)[i] : zero;
    if (const auto order = compareParts(a, b); order != 0) return order < 0;
  }
  return false;
}

void runUpdate(const Config& cfg, const UpdateSettings& settings, const UpdatePayload& update) {
  agentLog("Update", "Received update_available: version=" + update.Version +
                         " includes_agent=" + (update.IncludesAgent ? "true" : "false"));
  // Has to precede the use of the version in file names and comparisons. Offers turned away here
  // or below are logged but not reported to the service.
  if (!isVersion(update.Version)) {
    return agentLog("Update", "Version " + goQuote(update.Version) + " is not a version number, skipping");
  }
  const std::string installed = readVersion(settings.credentials);
  // An equal version is skipped as well, so repeating an offer after a recorded success does
  // nothing.
  if (!versionLess(installed, update.Version)) {
    return agentLog("Update", "Current version " + installed + " >= " + update.Version + ", skipping");
  }
  Update(cfg, settings, update).run(installed);
}

}  // namespace corvia::agent
