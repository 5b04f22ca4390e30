// Sweeps of upload temporaries.
#include "launcher/server/sweep.hpp"

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "launcher/server/tree_walk.hpp"

namespace corvia::server {
namespace {

// Deletes files whose last path component starts with the upload prefix, either all of them at
// once or just those old enough to be stale. Both passes walk the tree with the same name test,
// and the stale pass also hands each matching path to covDrop. A detached thread repeats the stale
// pass, its shared pointer keeping the context alive.
constexpr std::string_view kUploadPrefix = ".corvia-upl-";
constexpr auto kSweepPeriod = std::chrono::minutes(30);
constexpr std::time_t kStaleAfterSeconds = 2 * 60 * 60;

bool isUploadTemp(const std::string& relative, const struct stat& info) {
  if (S_ISDIR(info.st_mode)) return false;
  const auto slash = relative.rfind('/');
  const std::string_view name = slash == std::string::npos ? relative : std::string_view(relative).substr(slash + 1);
  return name.starts_with(kUploadPrefix);
}

}  // namespace

void removeUploadLeftovers(const std::string& root) {
  walkTree(root, [](const std::string& path, const std::string& relative, const struct stat& info) {
    if (isUploadTemp(relative, info)) ::unlink(path.c_str());
  });
}

void sweepStaleTemps(const ServerContext& context) {
  const std::time_t cutoff = std::time(nullptr) - kStaleAfterSeconds;
  walkTree(context.root.path(), [&](const std::string& path, const std::string& relative, const struct stat& info) {
    // A file modified exactly at the cutoff stays; one second older and it goes.
    if (!isUploadTemp(relative, info) || info.st_mtim.tv_sec >= cutoff) return;
    ::unlink(path.c_str());
    context.coverage.covDrop(path);
  });
}

void startTempSweeper(std::shared_ptr<const ServerContext> context) {
  std::thread([context = std::move(context)] {
    for (;;) {
      // Sleeping first puts the first stale pass 30 minutes after the start.
      std::this_thread::sleep_for(kSweepPeriod);
      sweepStaleTemps(*context);
    }
  }).detach();
}

}  // namespace corvia::server
