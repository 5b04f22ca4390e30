// Sweeps of upload temporaries.
#include "launcher/server/uploads/sweep.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "launcher/server/fs/tree_walk.hpp"

namespace corvia::server {
namespace {

// Deletes upload temporaries below the root, either regardless of age or only once they are stale.
// Both sweeps open the root, give up quietly if that fails, and pass walkTree a visitor that
// unlinks matches by name within the folder descriptor it receives. A background thread repeats
// the age-limited sweep.
constexpr auto kSweepPeriod = std::chrono::minutes(30);
constexpr std::time_t kStaleAfterSeconds = 2 * 60 * 60;

bool isUploadTemp(const std::string& name, const struct stat& info) {
  return !S_ISDIR(info.st_mode) && name.starts_with(kUploadTempPrefix);
}

}  // namespace

void removeUploadLeftovers(const ServerContext& context) {
  const auto rootFd = context.root.openFolder(context.root.path());
  if (!rootFd) return;
  walkTree(rootFd->get(), context.root.privateFolder(), [](int folderFd, const std::string& name, const std::string&, const struct stat& info) {
    if (isUploadTemp(name, info)) ::unlinkat(folderFd, name.c_str(), 0);
    return true;
  });
}

void sweepStaleTemps(const ServerContext& context) {
  const std::time_t cutoff = std::time(nullptr) - kStaleAfterSeconds;
  const auto rootFd = context.root.openFolder(context.root.path());
  if (!rootFd) return;
  const auto sweep = [&](int folderFd, const std::string& name, const std::string& relative, const struct stat& info) {
    // Writing to a file renews its modification time, so an upload still receiving data stays
    // above the cutoff.
    if (isUploadTemp(name, info) && info.st_mtim.tv_sec < cutoff) {
      ::unlinkat(folderFd, name.c_str(), 0);
      // The key has to equal the absolute path under which the upload handlers recorded the
      // coverage, so it is rebuilt from the root and the relative path.
      context.coverage.covDrop(joinPath(context.root.path(), relative));
    }
    return true;
  };
  walkTree(rootFd->get(), context.root.privateFolder(), sweep);
}

void startTempSweeper(std::shared_ptr<const ServerContext> context) {
  // The detached thread owns a share of the context, which therefore outlives the caller's own
  // pointer.
  std::thread([context = std::move(context)] {
    for (;;) {
      std::this_thread::sleep_for(kSweepPeriod);
      sweepStaleTemps(*context);
    }
  }).detach();
}

}  // namespace corvia::server
