// The update's settings from the environment at start.
#include "agent/update_settings.hpp"

#include <unistd.h>
#ifdef __APPLE__
#include <crt_externs.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <string>

#include "common/process.hpp"

namespace corvia::agent {
namespace {

std::filesystem::path envPath(const char* name, std::string_view fallback) {
  // A variable set to nothing counts as unset: FLASK_DIR="" still gives /opt/corvos/flask.
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::filesystem::path(value) : std::filesystem::path(fallback);
}

// argv[0], which the system keeps for the life of the process.
const char* programName() {
#ifdef __APPLE__
  return (*_NSGetArgv())[0];
#else
  return program_invocation_name;
#endif
}

// The error_code form does not throw when the directory is gone; the empty path then makes
// startedExecutable give up on relative names.
std::filesystem::path currentDir() {
  std::error_code ec;
  auto dir = std::filesystem::current_path(ec);
  return ec ? std::filesystem::path() : dir;
}

}  // namespace

// A relative program name is resolved against the current directory, so this has to run before
// anything changes it.
UpdateSettings UpdateSettings::fromEnvironment() {
  return UpdateSettings{
      .lockPath = envPath("CORVOS_UPDATE_LOCK", "/tmp/corvos_update.lock"),
      .flaskDir = envPath("FLASK_DIR", "/opt/corvos/flask"),
      .backupRoot = envPath("CORVOS_BACKUP_DIR", "/opt/corvos"),
      .tempDir = envPath("TMPDIR", "/tmp"),
      .credentials = CredentialDir::fromEnvironment(),
      .ownExecutable = startedExecutable(programName(), currentDir()),
  };
}

const UpdateSettings& updateSettings() {
  // Initialised once, even with several threads calling; later changes to the environment have no
  // effect.
  static const UpdateSettings settings = UpdateSettings::fromEnvironment();
  return settings;
}

std::filesystem::path startedExecutable(std::string_view argv0, const std::filesystem::path& startDir) {
  if (argv0.empty()) return {};
  const std::filesystem::path name(argv0);
  if (name.is_absolute()) return name;
  // Started in /opt/x, "agent" is searched on PATH, while "./agent" and "agent/../agent" contain a
  // slash and are joined to /opt/x.
  if (argv0.find('/') == std::string_view::npos) return findOnPath(argv0);
  if (startDir.empty()) return {};
  if (argv0.starts_with("./")) argv0.remove_prefix(2);
  return startDir / argv0;
}

}  // namespace corvia::agent
