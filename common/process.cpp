// Child processes over posix_spawn, so that no fork of a threaded process runs user code.
#include "common/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/files.hpp"
#include "common/handles.hpp"

// Starts children with posix_spawn, collects their exit, and locates programs and the running
// executable. spawnProcess makes every start: it turns SpawnOptions into spawn attributes and file
// actions and returns a pid that has to be waited for once. spawnCollected leaves that wait to a
// detached thread, while runCapture reads the child's output to its end and then waits itself.
// Failed starts and bad exits both come back as error text.
extern char** environ;

namespace corvia {
namespace {

// An entry without "=" counts as a name in full, because substr then takes everything.
std::string nameOf(std::string_view entry) { return std::string(entry.substr(0, entry.find('='))); }

// Owns the spawn attribute and file-action objects for one call.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawnattr_init(&attributes_);
    posix_spawn_file_actions_init(&actions_);
  }
  // Both objects may own memory that the destructor releases, so a copy would release it twice.
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }
  posix_spawnattr_t attributes_;
  posix_spawn_file_actions_t actions_;
};

std::string signalName(int signal) {
  const char* text = ::strsignal(signal);
  // strsignal may have no text for a number. The first letter is lowered so that "Killed" reads
  // "signal: killed" in waitProcess's error.
  std::string name = text != nullptr ? text : "signal " + std::to_string(signal);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

}  // namespace

std::vector<std::string> environmentWith(const std::vector<std::string>& overrides) {
  std::vector<std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string name = nameOf(*entry);
    bool replaced = false;
    // Whole names are compared, so "PATH=/x" replaces the PATH entry but leaves one named PATHEXT.
    // Overrides are appended as given, including any that repeat a name.
    for (const auto& override : overrides) replaced = replaced || nameOf(override) == name;
    if (!replaced) merged.emplace_back(*entry);
  }
  merged.insert(merged.end(), overrides.begin(), overrides.end());
  return merged;
}

Result<pid_t> spawnProcess(const std::string& program, const SpawnOptions& options) {
  SpawnSetup setup;
  short flags = 0;
  if (options.ownProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means a new group whose id is the child's own pid.
    posix_spawnattr_setpgroup(&setup.attributes_, 0);
  }
  // Signals this process blocks (the launcher's SIGINT/SIGTERM watcher) must not stay blocked in
  // the child, and handlers it ignores must come back to their defaults.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&setup.attributes_, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so without this a child could inherit an ignored
  // SIGPIPE and see write errors instead of ending when its reader goes away.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&setup.attributes_, &defaults);
  flags |= POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef __APPLE__
  // Here the kernel closes every descriptor that the file actions did not set up; elsewhere the
  // closefrom action below does that work.
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  posix_spawnattr_setflags(&setup.attributes_, flags);

  posix_spawn_file_actions_addopen(&setup.actions_, 0, "/dev/null", O_RDONLY, 0);
  const auto output = [&](int fd, int target) {
    if (fd >= 0) posix_spawn_file_actions_adddup2(&setup.actions_, fd, target);
    else posix_spawn_file_actions_addopen(&setup.actions_, target, "/dev/null", O_WRONLY, 0);
  };
  // File actions run in the order they are added. These copies must precede the closefrom action,
  // which would otherwise close the source descriptors, usually 3 or higher, before they were
  // copied.
  output(options.outputFd, 1);
  output(options.errorFd, 2);
#ifndef __APPLE__
  posix_spawn_file_actions_addclosefrom_np(&setup.actions_, 3);
#endif
  if (!options.workDir.empty()) {
    posix_spawn_file_actions_addchdir_np(&setup.actions_, options.workDir.c_str());
  }

  // The arrays only borrow the strings' characters, so program and options must stay unchanged
  // until the spawn call returns. Both arrays end in a null pointer, as exec requires.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : options.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (options.env) {
    for (const auto& entry : *options.env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
  }
  // An env that is set but holds no entries gives the child an empty environment; only an unset
  // one passes on this process's own.
  char* const* environment = options.env ? envp.data() : environ;

  pid_t pid = 0;
  const int failed = options.searchPath
                         ? posix_spawnp(&pid, program.c_str(), &setup.actions_, &setup.attributes_, argv.data(), environment)
                         : posix_spawn(&pid, program.c_str(), &setup.actions_, &setup.attributes_, argv.data(), environment);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (failed != 0) return fail("fork/exec " + program + ": " + errnoText(failed));
  return pid;
}

Status spawnCollected(const std::string& program, const SpawnOptions& options) {
  auto pid = spawnProcess(program, options);
  if (!pid) return std::unexpected(pid.error());
  // Without a wait the ended child would remain a zombie. The thread takes the pid by value
  // because it outlives this call, and the exit result is dropped, so callers learn only of failed
  // starts.
  std::thread([pid = *pid] { (void)waitProcess(pid); }).detach();
  return {};
}

Status waitProcess(pid_t pid) {
  int status = 0;
  pid_t ended = 0;
  do {
    // A successful wait reaps the child and frees its pid for reuse, so each pid may be waited for
    // only once. A signal handler interrupting the call just repeats it.
    ended = ::waitpid(pid, &status, 0);
  } while (ended < 0 && errno == EINTR);
  if (ended < 0) return fail("wait: " + errnoText(errno));
  // glibc's posix_spawn reports a failed exec through its own return value, but other systems
  // run the child to exit status 127 instead.
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return fail("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return fail("signal: " + signalName(WTERMSIG(status)));
  return fail("wait: unexpected status " + std::to_string(status));
}

Result<std::string> runCapture(const std::string& program, const std::vector<std::string>& args) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return fail("pipe: " + errnoText(errno));
  UniqueFd readEnd(pipeFds[0]);
  UniqueFd writeEnd(pipeFds[1]);
  ::fcntl(readEnd.get(), F_SETFD, FD_CLOEXEC);
  SpawnOptions options;
  options.args = args;
  options.outputFd = writeEnd.get();
  auto pid = spawnProcess(program, options);
  // The parent's copy of the write end must go before reading starts: while it is open, read would
  // never report the end of the output.
  writeEnd.reset();
  if (!pid) return std::unexpected(pid.error());
  std::string output;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(readEnd.get(), buffer, sizeof buffer);
    if (got > 0) output.append(buffer, static_cast<std::size_t>(got));
    else if (got == 0 || errno != EINTR) break;
  }
  // Waiting comes after reading because a child blocked on a full pipe would never exit. A nonzero
  // exit discards whatever was captured.
  if (auto ended = waitProcess(*pid); !ended) return std::unexpected(ended.error());
  return output;
}

std::filesystem::path findOnPath(std::string_view program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::filesystem::path candidate = std::filesystem::path(rest.substr(0, colon)) / program;
    // Empty and relative PATH entries give relative candidates, which are skipped: with
    // "/a::bin:/b", only /a and /b are tried.
    if (candidate.is_absolute() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return {};
}

std::filesystem::path exePath() {
  std::error_code ec;
#ifdef __APPLE__
  char buffer[4096];
  std::uint32_t size = sizeof buffer;
  // A nonzero result means that the path does not fit the buffer.
  if (_NSGetExecutablePath(buffer, &size) != 0) return ".";
  auto path = std::filesystem::absolute(buffer, ec);
#else
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
#endif
  return ec || path.empty() ? std::filesystem::path(".") : path;
}

std::filesystem::path resolvedExePath() {
  const std::filesystem::path exe = exePath();
  // "." is exePath's sign of failure; resolving it would yield the working directory instead.
  if (exe == ".") return {};
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::canonical(exe, ec);
  return ec ? exe : resolved;
}

}  // namespace corvia
