// Client paths mapped into the shared folder, and the naming rules for new entries.
#include "launcher/server/fs/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "common/files.hpp"
#include "common/handles.hpp"
#include "common/text.hpp"

namespace corvia::server {
namespace {

// Turns client paths into resolved absolute ones, refuses those that leave the shared root or
// reach the private folder, and opens the rest from the root's descriptor. A client path goes
// through clientRelative into confine, which joins it to the root, resolves links and checks the
// result. The opening methods and makeFolders take that resolved path, cut the root off again with
// belowRoot and descend by descriptor. Confining must come first, because belowRoot counts
// components off without comparing them. entryAt confines only the parent, so the last component
// can be a link that stays unresolved.
constexpr std::string_view dataVolume = "/System/Volumes/Data";

// Changes only A to Z, whatever the locale, so the bytes of multi-byte UTF-8 characters stay
// intact.
char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char upperASCII(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

// A path with a NUL byte would name a shorter path in every system call, so it is never
// examined; the OS refuses it the same way (EINVAL).
bool hasNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// Every failure gives nullopt, so a caller cannot tell a missing entry from an unreadable one.
// Without followFinalLink a dangling link still counts as present.
std::optional<struct stat> statPath(const std::string& path, bool followFinalLink) {
  struct stat info {};
  if (hasNul(path)) return std::nullopt;
  const int rc = followFinalLink ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
  if (rc != 0) return std::nullopt;
  return info;
}

// The path means something only while error is 0; otherwise error holds the errno and path is
// empty.
struct Realpath {
  std::string path;
  int error = 0;
};

Realpath realpathOf(const std::string& path) {
  if (hasNul(path)) return {.path = {}, .error = EINVAL};
  std::array<char, PATH_MAX> buffer{};
  if (::realpath(path.c_str(), buffer.data()) == nullptr) return {.path = {}, .error = errno};
  return {.path = buffer.data(), .error = 0};
}

// Go's regexp "(?i)^(con|prn|aux|nul|com[1-9]|lpt[1-9])(\..*)?$": the tail after the dot
// may hold anything but a line feed, which "." does not match.
bool isReservedName(std::string_view name) {
  std::size_t deviceLength = 0;
  const std::string_view head3 = name.substr(0, 3);
  if (equalFold(head3, "con") || equalFold(head3, "prn") || equalFold(head3, "aux") ||
      equalFold(head3, "nul")) {
    deviceLength = 3;
  } else if ((equalFold(head3, "com") || equalFold(head3, "lpt")) && name.size() > 3 &&
             name[3] >= '1' && name[3] <= '9') {
    deviceLength = 4;
  } else {
    return false;
  }
  // What follows the device name decides: "con.txt" leaves ".txt" and is reserved, "console"
  // leaves "sole" and is not. "com0" never gets here, as its digit is out of range.
  const std::string_view tail = name.substr(deviceLength);
  if (tail.empty()) return true;
  return tail.front() == '.' && tail.find('\n') == std::string_view::npos;
}

// Removes the case probe whatever the outcome of the check.
class ProbeFile {
 public:
  explicit ProbeFile(std::string path) : path_(std::move(path)) {}
  // A copy would unlink the same path a second time, when another file might already have that
  // name.
  ProbeFile(const ProbeFile&) = delete;
  ProbeFile& operator=(const ProbeFile&) = delete;
  ~ProbeFile() { ::unlink(path_.c_str()); }

 private:
  std::string path_;
};

// random_device throws when the system has no entropy source; the probe then cannot run.
std::optional<std::string> probeName() {
  try {
    std::random_device device;
    // The first operand is widened before the shift, since shifting a 32-bit value by 32 is
    // undefined. The two draws fill the upper and lower halves.
    const std::uint64_t number = (std::uint64_t{device()} << 32) | device();
    return ".corvia-case-" + std::to_string(number);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// ENOTDIR (a file used as a folder on the way) is not "does not exist": such a path can
// never be created, so it fails like a loop or an unreadable component.
std::string resolveRealpath(std::string_view path) {
  const std::string cleaned = cleanPath(path);
  std::string prefix = cleaned;
  std::string missing;
  for (;;) {
    // Each round that finds nothing moves one name from prefix to missing. If only /srv/share
    // exists, /srv/share/a/b collects "b", then "a/b", and the result is the resolved /srv/share
    // with "/a/b" appended. A dangling link also counts as missing and keeps its own name.
    const Realpath resolved = realpathOf(prefix);
    if (resolved.error == 0) {
      return missing.empty() ? resolved.path : joinPath(resolved.path, missing);
    }
    if (resolved.error != ENOENT) return {};
    std::string parent = parentOf(prefix);
    // parentOf returns "/" for "/" and "." for ".", so an unchanged prefix means there is nothing
    // left to shorten; without this test the loop would not end.
    if (parent == prefix) return cleaned;
    const std::string name = baseName(prefix);
    missing = missing.empty() ? name : name + "/" + missing;
    prefix = std::move(parent);
  }
}

bool volumeIsCaseInsensitive(const std::string& folder) {
  const auto name = probeName();
  if (!name) return false;
  const std::string probePath = joinPath(folder, *name);
  // O_EXCL makes the open fail if the name is taken, so an existing file is neither reused nor
  // deleted. The ProbeFile is therefore created only after this has succeeded.
  UniqueFd probe(::open(probePath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!probe) return false;
  probe.reset();
  const ProbeFile removeProbe(probePath);

  // Only the probe's own name changes case: ".corvia-case-7" is looked up as ".CORVIA-CASE-7" in
  // the same folder. Finding it means the volume ignores case; the folder part keeps its spelling
  // so that it cannot affect the answer.
  std::string upperName = *name;
  for (char& c : upperName) c = upperASCII(c);
  const std::string upperPath = joinPath(folder, upperName);
  if (upperPath == probePath) return false;
  return statPath(upperPath, true).has_value();
}

// Judges the trimmed name for emptiness, dots and reserved words, so " con " is refused like
// "con". The ending is judged on the name as given, because trimming would hide a trailing space.
bool validName(std::string_view name) {
  const std::string trimmed = trimSpace(name);
  if (trimmed.empty() || trimmed == "." || trimmed == "..") return false;
  // The explicit length keeps the NUL in the set; without it the literal would end after the
  // colon.
  if (trimmed.find_first_of(std::string_view("/:\0", 3)) != std::string_view::npos) return false;
  if (isReservedName(trimmed)) return false;
  return !name.ends_with('.') && !name.ends_with(' ');
}

// Accepts both separators, since the client may run another system: "C:\\docs\\a.txt" and
// "C:a.txt" both give "a.txt". The result can be empty, as for "docs/", so it still has to pass
// validName before use as a new name.
std::string clientBase(std::string_view name) {
  const auto separator = name.find_last_of("/\\");
  if (separator != std::string_view::npos) name.remove_prefix(separator + 1);
  if (name.size() > 1 && name[1] == ':') name.remove_prefix(2);
  return std::string(name);
}

// Expects a cleaned path: a trailing slash would count as the separator, so "a/b/" would give
// "a/b" instead of "a".
std::string parentOf(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  if (path == "/") return "/";
  // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole name is returned.
  return std::string(path.substr(path.rfind('/') + 1));
}

std::string joinPath(std::string_view folder, std::string_view name) {
  std::string joined(folder);
  if (joined.empty() || joined.back() != '/') joined += '/';
  joined += name;
  return joined;
}

std::string EntryAt::path() const { return joinPath(folderPath, name); }

// A root that cannot be opened is not reported here: the descriptor stays invalid, and openBeneath
// and makeFolders then answer ENOENT. The open reads root_, not the parameter, which has been
// moved from by then; this relies on root_ being declared before rootFd_. Copies of the object
// share the one descriptor.
ShareRoot::ShareRoot(std::string root, bool caseInsensitive, const std::string& privateDir)
    : root_(std::move(root)),
      caseInsensitive_(caseInsensitive),
      rootFd_(std::make_shared<const UniqueFd>(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))),
      private_(PrivateFolder::at(privateDir)) {}

std::string ShareRoot::clientRelative(std::string_view clientPath) const {
  const auto relativeOf = [](std::string_view path) {
    while (path.starts_with('/')) path.remove_prefix(1);
    return cleanPath(path);
  };
  const std::string trimmed = trimSpace(clientPath);
  // Blanks are real name characters: "notes.txt " names its own file when there is one.
  if (trimmed.size() != clientPath.size()) {
    std::string exact = relativeOf(clientPath);
    // A path climbing above the root is not looked up in its untrimmed form. The lookup does not
    // follow a final link, so a dangling link with blanks in its name is still found.
    if (!exact.starts_with("..") && statPath(joinPath(root_, exact), false)) return exact;
  }
  return relativeOf(trimmed);
}

Result<std::string> ShareRoot::confine(std::string_view clientPath) const {
  // Cleaned before any link is followed, so enough ".." segments climb above the root.
  std::string resolved = resolveRealpath(joinPath(root_, clientRelative(clientPath)));
  // The order counts: reachesPrivate relies on belowRoot, which is only meaningful for a path
  // already known to be under the root. All three refusals give the same error, so the client
  // cannot tell which one applied.
  if (resolved.empty() || !underRoot(resolved) || reachesPrivate(resolved)) {
    return std::unexpected(forbiddenError());
  }
  return resolved;
}

bool ShareRoot::underRoot(std::string_view path) const {
  const std::string canon = canonPath(path);
  const std::string root = canonPath(root_);
  // The added slash keeps siblings out: with the root /srv/share, /srv/share/a passes and
  // /srv/share2 does not.
  return canon == root || canon.starts_with(root + "/");
}

// Builds a key for comparing paths, not a name to open, since its letter case may differ from the
// real one. /System/Volumes/Data/Users/a and /Users/a give the same key. Lowering comes last
// because dataVolume contains capitals and would no longer match.
std::string ShareRoot::canonPath(std::string_view path) const {
  std::string canon = cleanPath(path);
  if (canon == dataVolume) {
    canon = "/";
  } else if (canon.starts_with(dataVolume) && canon[dataVolume.size()] == '/') {
    canon.erase(0, dataVolume.size());
  }
  if (caseInsensitive_) canon = toLowerUnicode(canon);
  return canon;
}

bool ShareRoot::sameDir(const std::string& a, const std::string& b) const {
  const auto infoA = statPath(a, true);
  const auto infoB = statPath(b, true);
  // Inode numbers repeat across devices, so both fields must agree. Comparing the text is the
  // fallback when either path cannot be examined.
  if (infoA && infoB) return infoA->st_dev == infoB->st_dev && infoA->st_ino == infoB->st_ino;
  return canonPath(a) == canonPath(b);
}

// Not symmetric: asks whether a is b or lies inside it. The inside test is textual, so links in
// either path should be resolved beforehand.
bool ShareRoot::sameDirOrInside(const std::string& a, const std::string& b) const {
  if (sameDir(a, b)) return true;
  return canonPath(a).starts_with(canonPath(b) + "/");
}

std::string ShareRoot::belowRoot(std::string_view resolved) const {
  // The caller confined the path, so it lies below the root; only the root's own spelling
  // (letter case, the data-volume prefix) may differ, so its components are counted off.
  std::string path = cleanPath(resolved);
  std::string root = cleanPath(root_);
  // Both paths lose the prefix, or their slash counts would not correspond: it alone adds three
  // components.
  for (std::string* p : {&path, &root}) {
    if (*p == dataVolume) {
      *p = "/";
    } else if (p->starts_with(dataVolume) && (*p)[dataVolume.size()] == '/') {
      p->erase(0, dataVolume.size());
    }
  }
  // Each slash in the root stands for one component to skip. For the root /srv/share that is 2, so
  // in /srv/share/a/b the start moves from 1 to 5 to 11, leaving "a/b". The root itself runs past
  // its end and gives ".".
  std::size_t skip = root == "/" ? 0 : static_cast<std::size_t>(std::count(root.begin(), root.end(), '/'));
  std::size_t at = 1;
  while (skip > 0 && at <= path.size()) {
    const auto slash = path.find('/', at);
    at = slash == std::string::npos ? path.size() + 1 : slash + 1;
    --skip;
  }
  return at >= path.size() ? std::string(".") : path.substr(at);
}

bool ShareRoot::reachesPrivate(std::string_view resolved) const {
  if (!private_.known || !rootFd_->valid()) return false;
  struct stat info {};
  if (::fstat(rootFd_->get(), &info) == 0 && private_.is(info)) return true;
  const std::string relative = belowRoot(resolved);
  // Owns the folder that `at` refers to while descending. The root's descriptor is only borrowed
  // through `at` and must never be stored here, or it would be closed.
  UniqueFd current;
  int at = rootFd_->get();
  for (std::string_view rest = relative == "." ? std::string_view() : std::string_view(relative); !rest.empty();) {
    const auto slash = rest.find('/');
    const std::string name(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // What does not exist (yet) cannot be the private folder, nor hold it.
    if (::fstatat(at, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
    // Compared before the test for the last component, so the private folder is recognised both as
    // the target and as a folder on the way.
    if (private_.is(info)) return true;
    if (rest.empty() || !S_ISDIR(info.st_mode)) return false;
    UniqueFd next(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // A folder that cannot be opened here cannot be opened by the caller either.
    if (!next) return false;
    // The assignment closes the previous folder, so it must come after the openat that started
    // from it, and `at` must be refreshed straight away.
    current = std::move(next);
    at = current.get();
  }
  return false;
}

FsResult<UniqueFd> ShareRoot::openBeneath(std::string_view resolved, int flags, mode_t mode) const {
  if (!rootFd_->valid()) return std::unexpected(ENOENT);
  if (hasNul(resolved)) return std::unexpected(EINVAL);
  return openBelow(rootFd_->get(), belowRoot(resolved), flags, mode);
}

FsResult<UniqueFd> ShareRoot::openFolder(std::string_view resolved) const {
  return openBeneath(resolved, O_RDONLY | O_DIRECTORY);
}

FsResult<OpenedFile> ShareRoot::openRegular(std::string_view resolved) const {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer for ever.
  auto fd = openBeneath(resolved, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return std::unexpected(fd.error());
  // Handing over the descriptor first lets every early return below close it. The type is then
  // read from the open file, not from the path, so it describes exactly what will be read.
  OpenedFile file{std::move(*fd), {}};
  if (::fstat(file.fd.get(), &file.info) != 0) return std::unexpected(errno);
  if (S_ISDIR(file.info.st_mode)) return std::unexpected(EISDIR);
  if (!S_ISREG(file.info.st_mode)) return std::unexpected(ENODEV);
  return file;
}

Result<EntryAt> ShareRoot::entryAt(std::string_view clientPath) const {
  const std::string relative = clientRelative(clientPath);
  if (relative == "." || relative.starts_with("..")) return std::unexpected(forbiddenError());
  // Confining the whole path would resolve a final link and return its target; confining only the
  // parent leaves the link itself as the entry.
  auto folderPath = confine(parentOf(relative));
  if (!folderPath) return std::unexpected(folderPath.error());
  auto folder = openFolder(*folderPath);
  if (folder) {
    // confine has checked only the parent, so the entry itself still has to be compared with the
    // private folder. A missing entry passes, which lets callers name something yet to be created.
    const auto entry = statAt(folder->get(), baseName(relative));
    if (entry && private_.is(*entry)) return std::unexpected(forbiddenError());
  }
  // A moved-from expected still holds a value, so the later tests of `folder` give the same answer
  // as the first.
  return EntryAt{folder ? std::move(*folder) : UniqueFd(), folder ? 0 : folder.error(), std::move(*folderPath),
                 baseName(relative)};
}

FsResult<UniqueFd> ShareRoot::makeFolders(std::string_view resolved, mode_t mode) const {
  if (!rootFd_->valid()) return std::unexpected(ENOENT);
  const std::string relative = belowRoot(resolved);
  // Opens a second descriptor for the root, because `current` is replaced and closed on the way
  // down while rootFd_ must stay open.
  UniqueFd current(::openat(rootFd_->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current) return std::unexpected(errno);
  if (relative == ".") return current;
  std::string_view rest = relative;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string name(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // EEXIST is accepted for any kind of entry; the open below, which demands a folder, sorts out
    // the rest. Folders made before a failure are left in place.
    if (::mkdirat(current.get(), name.c_str(), mode) != 0 && errno != EEXIST) return std::unexpected(errno);
    auto next = openBelow(current.get(), name, O_RDONLY | O_DIRECTORY);
    if (!next) return std::unexpected(next.error());
    current = std::move(*next);
  }
  return current;
}

const Error& forbiddenError() {
  static const Error forbidden("forbidden");
  return forbidden;
}

// Works on the text alone and does not check that anything is mounted: "/Volumes/Disk/a" gives
// "/Volumes/Disk", while "/Volumes/" gives an empty string.
std::string volumeRoot(std::string_view path) {
  constexpr std::string_view kVolumes = "/Volumes/";
  if (!path.starts_with(kVolumes)) return {};
  const auto rest = path.substr(kVolumes.size());
  const auto name = rest.substr(0, rest.find('/'));
  return name.empty() ? std::string() : std::string(kVolumes) + std::string(name);
}

}  // namespace corvia::server
