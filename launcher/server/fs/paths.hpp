// Client paths mapped into the shared folder, and the naming rules for new entries.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "launcher/server/fs/beneath.hpp"

namespace corvia::server {

// The path with the links of its longest existing prefix resolved and the missing rest
// appended; empty on failure (a link loop, an unreadable component).
std::string resolveRealpath(std::string_view path);
// Probes the folder with a short-lived file; false when no file can be made there.
bool volumeIsCaseInsensitive(const std::string& folder);
bool validName(std::string_view name);
// The last component of a client file name, without a drive-letter prefix.
std::string clientBase(std::string_view name);

// "/"-separated path pieces: the folder part ("." without one, "/" for a top-level name),
// the last component (trailing slashes ignored; "/" for the root itself) and a join.
std::string parentOf(std::string_view path);
std::string baseName(std::string_view path);
std::string joinPath(std::string_view folder, std::string_view name);
// "/Volumes/<name>" for a path on a mounted volume's tree, else empty.
std::string volumeRoot(std::string_view path);

// The shared folder's root and every rule that depends on it. Immutable once made.
class ShareRoot {
 public:
  // Opens the root once: every later step starts from that descriptor, never from its name.
  // `privateDir` (the application directory, when the root holds it) is never served.
  ShareRoot(std::string root, bool caseInsensitive, const std::string& privateDir = {});

  [[nodiscard]] const std::string& path() const { return root_; }
  [[nodiscard]] bool caseInsensitive() const { return caseInsensitive_; }

  // Absolute path inside the root, or the error "forbidden"; also for the private folder and
  // anything inside it, checked through descriptors.
  [[nodiscard]] Result<std::string> confine(std::string_view clientPath) const;
  [[nodiscard]] bool underRoot(std::string_view path) const;
  // What listings, walks and removals leave out.
  [[nodiscard]] const PrivateFolder& privateFolder() const { return private_; }
  [[nodiscard]] std::string canonPath(std::string_view path) const;
  [[nodiscard]] bool sameDir(const std::string& a, const std::string& b) const;
  [[nodiscard]] bool sameDirOrInside(const std::string& a, const std::string& b) const;

  // The client path as the handlers read it: exactly as sent when that names an entry, else
  // trimmed of white space; leading slashes dropped, then cleaned ("." for the root).
  [[nodiscard]] std::string clientRelative(std::string_view clientPath) const;

  // A confined path opened below the root's descriptor, following no link (beneath.hpp).
  [[nodiscard]] FsResult<UniqueFd> openBeneath(std::string_view resolved, int flags, mode_t mode = 0) const;
  [[nodiscard]] FsResult<UniqueFd> openFolder(std::string_view resolved) const;
  // A regular file for reading that never blocks: EISDIR for a folder, ENODEV for a FIFO,
  // socket or device.
  [[nodiscard]] FsResult<OpenedFile> openRegular(std::string_view resolved) const;
  // The entry a client path names, in its confined folder; the entry itself (a link, say) is
  // never followed. "forbidden" for the root itself, the private folder and anything outside; a folder that
  // cannot be opened is reported inside the result.
  [[nodiscard]] Result<EntryAt> entryAt(std::string_view clientPath) const;
  // Creates a confined folder and its missing parents through descriptors.
  [[nodiscard]] FsResult<UniqueFd> makeFolders(std::string_view resolved, mode_t mode) const;

 private:
  // Components of a confined path below the root ("." for the root itself).
  [[nodiscard]] std::string belowRoot(std::string_view resolved) const;
  // The root, or a folder on the way from it to `resolved`, is the private folder.
  [[nodiscard]] bool reachesPrivate(std::string_view resolved) const;

  std::string root_;
  bool caseInsensitive_;
  std::shared_ptr<const UniqueFd> rootFd_;
  PrivateFolder private_;
};

// The one error confine returns.
const Error& forbiddenError();

}  // namespace corvia::server
