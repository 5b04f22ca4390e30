// Where an update works: the application, backup and temporary directories, the lock file and
// the agent's own executable, all fixed when the process starts.
#pragma once

#include <filesystem>
#include <string_view>

#include "agent/identity.hpp"

namespace corvia::agent {

struct UpdateSettings {
  std::filesystem::path lockPath;       // CORVOS_UPDATE_LOCK
  std::filesystem::path flaskDir;       // FLASK_DIR, the local web application
  std::filesystem::path backupRoot;     // CORVOS_BACKUP_DIR, where backups are made
  std::filesystem::path tempDir;        // TMPDIR, for the archive and its extraction
  CredentialDir credentials;            // where "version.json" lives
  std::filesystem::path ownExecutable;  // the agent as started; empty when unknown

  static UpdateSettings fromEnvironment();
};

// Read on first use. Start-up's checkUpdateLock is the first, before any other task exists, so
// the values are those the process started with.
const UpdateSettings& updateSettings();

// The executable the process was started as: an absolute name as it is, a relative one against
// the start directory ("./" dropped), a bare name looked up on PATH as the shell did; empty
// when none can be told.
std::filesystem::path startedExecutable(std::string_view argv0, const std::filesystem::path& startDir);

}  // namespace corvia::agent
