// Removal of a tree over folder descriptors (openat, fdopendir, unlinkat), one level at a time
// without recursion, so neither the stack nor the open descriptors grow with the tree's depth.
#include "launcher/server/fs/remove_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>
#include <string_view>

#include "common/files.hpp"
#include "common/handles.hpp"
#include "launcher/server/fs/folder_chain.hpp"

namespace corvia::server {
namespace {

Error pathError(std::string_view operation, const std::string& path, int err) {
  return Error(std::string(operation) + " " + path + ": " + errnoText(err));
}

struct Frame {
  std::string name;               // the folder's name in the one above
  std::set<std::string> refused;  // entries that could not be removed: not tried again
};

enum class Entry { gone, untouched, folder };

class TreeRemoval {
 public:
  TreeRemoval(int parentFd, std::string path, const PrivateFolder& kept)
      : parentFd_(parentFd), path_(std::move(path)), kept_(kept) {}

  Status run(const std::string& name) {
    if (const int err = enter(parentFd_, name); err != 0) {
      if (err == ENOENT) return {};
      return std::unexpected(pathError("openat", path_, err));
    }
    for (;;) {
      if (const auto folder = sweep()) {
        if (const int err = enter(chain_.fd(), *folder); err != 0 && err != ENOENT) {
          refuse(*folder, pathError("openat", pathOf(*folder), err));
        }
        continue;
      }
      // The deepest folder holds nothing more that can go: remove it from the one above.
      const std::string done = chain_.frame().name;
      if (!chain_.leave()) return std::unexpected(Error("openat " + folderPath() + "/..: folder moved during removal"));
      const int above = chain_.empty() ? parentFd_ : chain_.fd();
      if (::unlinkat(above, done.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        const int err = errno;
        const Error error = pathError("unlinkat", chain_.empty() ? path_ : pathOf(done), err);
        if (chain_.empty()) return std::unexpected(firstError_.value_or(error));
        refuse(done, error);
      } else if (chain_.empty()) {
        return {};
      }
    }
  }

 private:
  // Enters the folder `name` inside `folderFd`, refusing a link in its place; 0 or the errno.
  int enter(int folderFd, const std::string& name) {
    UniqueFd fd(::openat(folderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || !chain_.enter(std::move(fd), Frame{name, {}})) return errno;
    return 0;
  }

  // Removes what can go at once in the deepest folder; the name of a subfolder to empty first,
  // or none when nothing more can go. Unlinking during readdir may make some file systems skip
  // entries, so the folder is read afresh while a reading removes something.
  std::optional<std::string> sweep() {
    for (;;) {
      auto dir = readFolder(chain_.fd());
      if (!dir) {
        note(pathError("openat", folderPath(), dir.error()));
        return std::nullopt;
      }
      bool removed = false;
      for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir->get());
        if (entry == nullptr) {
          if (errno != 0) note(pathError("readdirent", folderPath(), errno));
          break;
        }
        std::string name = entry->d_name;
        if (name == "." || name == ".." || chain_.frame().refused.contains(name)) continue;
        switch (removeEntry(name)) {
          case Entry::gone:
            removed = true;
            break;
          case Entry::folder:
            return name;
          case Entry::untouched:
            break;
        }
      }
      if (!removed) return std::nullopt;
    }
  }

  // unlinkat never follows a link, so a link (or a file) goes in one step; only a folder
  // refuses (EISDIR on Linux, EPERM elsewhere) and is emptied first.
  Entry removeEntry(const std::string& name) {
    const int folderFd = chain_.fd();
    if (::unlinkat(folderFd, name.c_str(), 0) == 0) return Entry::gone;
    if (errno == ENOENT) return Entry::untouched;
    const int err = errno;
    struct stat info {};
    if (::fstatat(folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      const int statErr = errno;
      if (statErr != ENOENT) refuse(name, pathError("fstatat", pathOf(name), statErr));
      return Entry::untouched;
    }
    if (!S_ISDIR(info.st_mode)) {
      refuse(name, pathError("unlinkat", pathOf(name), err));
    } else if (kept_.is(info)) {
      refuse(name, pathError("unlinkat", pathOf(name), EACCES));
    } else {
      return Entry::folder;
    }
    return Entry::untouched;
  }

  void refuse(const std::string& name, Error error) {
    chain_.frame().refused.insert(name);
    note(std::move(error));
  }

  void note(Error error) {
    if (!firstError_) firstError_ = std::move(error);
  }

  // Absolute paths, for error texts only: the removal itself never goes by path.
  [[nodiscard]] std::string folderPath() const {
    std::string path = path_;
    for (std::size_t level = 1; level < chain_.depth(); ++level) path += "/" + chain_.frameAt(level).name;
    return path;
  }
  [[nodiscard]] std::string pathOf(const std::string& name) const { return folderPath() + "/" + name; }

  int parentFd_;
  std::string path_;
  const PrivateFolder& kept_;
  FolderChain<Frame> chain_;
  std::optional<Error> firstError_;
};

}  // namespace

Status removeEntryAt(int parentFd, const std::string& name, const std::string& path, const PrivateFolder& kept) {
  if (::unlinkat(parentFd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  const int err = errno;
  struct stat info {};
  if (::fstatat(parentFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(pathError("fstatat", path, errno));
  }
  if (!S_ISDIR(info.st_mode)) return std::unexpected(pathError("unlinkat", path, err));
  if (kept.is(info)) return std::unexpected(pathError("unlinkat", path, EACCES));
  return TreeRemoval(parentFd, path, kept).run(name);
}

}  // namespace corvia::server
