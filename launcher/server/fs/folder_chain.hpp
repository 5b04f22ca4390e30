// Nested folders held from the top down, of any depth, with a bounded number of descriptors.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <utility>
#include <vector>

#include "common/handles.hpp"

namespace corvia::server {

// The way down a tree as a walk descends it, each folder with the walker's own `Frame`. Only
// the deepest folders stay open: a tree made to be deep must exhaust neither descriptors nor
// the stack. A folder further up is reopened through ".." of the one below when the walk
// climbs back, and must then be the very folder entered (device and inode), so a folder moved
// meanwhile never leads the walk elsewhere.
template <class Frame>
class FolderChain {
 public:
  static constexpr std::size_t kOpenFolders = 16;

  // `folder` becomes the deepest; false (and nothing entered) when it cannot be examined.
  bool enter(UniqueFd folder, Frame frame) {
    struct stat info {};
    if (!folder || ::fstat(folder.get(), &info) != 0) return false;
    levels_.push_back({info.st_dev, info.st_ino, std::move(folder), std::move(frame)});
    if (levels_.size() > kOpenFolders) levels_[levels_.size() - kOpenFolders - 1].fd.reset();
    return true;
  }

  // Back up to the folder above the deepest (or to nothing, from the first). False, with the
  // chain unchanged, when that folder cannot be regained: it was moved or removed meanwhile.
  bool leave() {
    if (levels_.size() > 1) {
      Level& above = levels_[levels_.size() - 2];
      if (!above.fd) {
        UniqueFd up(::openat(levels_.back().fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat info {};
        if (!up || ::fstat(up.get(), &info) != 0 || info.st_dev != above.device || info.st_ino != above.inode) {
          return false;
        }
        above.fd = std::move(up);
      }
    }
    levels_.pop_back();
    return true;
  }

  [[nodiscard]] bool empty() const { return levels_.empty(); }
  [[nodiscard]] std::size_t depth() const { return levels_.size(); }
  // The deepest folder, always open.
  [[nodiscard]] int fd() const { return levels_.back().fd.get(); }
  [[nodiscard]] Frame& frame() { return levels_.back().frame; }
  [[nodiscard]] const Frame& frameAt(std::size_t level) const { return levels_[level].frame; }

 private:
  struct Level {
    dev_t device;
    ino_t inode;
    UniqueFd fd;
    Frame frame;
  };
  std::vector<Level> levels_;
};

}  // namespace corvia::server
