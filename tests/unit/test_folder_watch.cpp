// Folder signatures and the cache that shares them between event streams.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/handles.hpp"
#include "launcher/server/fs/folder_watch.hpp"
#include "temp_dir.hpp"

namespace corvia::server {
namespace {

namespace fs = std::filesystem;
using fixtures::TempDir;
using namespace std::chrono_literals;

// Covers two layers: folderSignature, which sums up a folder's direct entries, and FolderWatch,
// which keeps signatures per folder for reuse and limits how many it holds. The signature tests
// use real folders with times set by hand, so that a difference comes from the change under test.
// The cache tests replace the computation with a counted one, so the number of runs shows whether
// a signature was reused. The fixture also replaces the clock, which moves only through advance().
void writeFile(const fs::path& path, std::string_view text) { std::ofstream(path) << text; }

void setMtime(const fs::path& path, std::int64_t seconds) {
  // The first entry is the access time and the second the modification time.
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A folder that cannot be opened gives kFolderGone here, without a call to folderSignature.
FolderSignature signatureOf(const fs::path& folder) {
  const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd ? folderSignature(fd.get(), PrivateFolder{}) : kFolderGone;
}

// A folder of `count` files named "f00000"... with fixed times, and one subfolder "sub".
void fillFolder(const fs::path& folder, int count) {
  fs::create_directories(folder / "sub");
  writeFile(folder / "sub" / "inner.txt", "v1");
  for (int i = 0; i < count; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%05d", i);
    writeFile(folder / name, "abc");
    // Each file gets its own time, so f00001 stands at 1'000'001.
    setMtime(folder / name, 1'000'000 + i);
  }
  // This has to come last, because creating inner.txt changes the modification time of "sub".
  setMtime(folder / "sub", 999);
}

TEST(FolderSignature, FollowsDirectEntriesOnly) {
  // The change runs between two signatures of one folder, and the flag says whether they must
  // differ.
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
    bool changes;
  };
  const Case cases[] = {
      {"nothing", [](const fs::path&) {}, false},
      {"a file added", [](const fs::path& f) { writeFile(f / "new.txt", ""); }, true},
      {"a file removed", [](const fs::path& f) { fs::remove(f / "f00001"); }, true},
      {"a file renamed", [](const fs::path& f) { fs::rename(f / "f00001", f / "g00001"); }, true},
      {"a file touched", [](const fs::path& f) { setMtime(f / "f00001", 5); }, true},
      {"a file resized, time kept",
       [](const fs::path& f) {
         // Resizing from 3 to 10 bytes also moves the file's time, so it is set back to 1'000'001
         // and the size alone differs.
         fs::resize_file(f / "f00001", 10);
         setMtime(f / "f00001", 1'000'001);
       },
       true},
      {"the first of many entries touched", [](const fs::path& f) { setMtime(f / "f00000", 5); }, true},
      {"a hidden file added", [](const fs::path& f) { writeFile(f / ".hidden", ""); }, false},
      {"the folder icon file added", [](const fs::path& f) { writeFile(f / "Icon\r", ""); }, false},
      {"a file inside a subfolder rewritten",
       [](const fs::path& f) {
         // Rewriting a file in place adds no entry to "sub", and setting the time to 999 again
         // rules out a difference there.
         writeFile(f / "sub" / "inner.txt", "v2 is longer");
         setMtime(f / "sub", 999);
       },
       false},
  };
  for (const auto& [what, change, changes] : cases) {
    // A new folder for each case keeps the changes from adding up.
    TempDir dir;
    // Enough entries that the digest runs over several blocks.
    fillFolder(dir.path(), 3000);
    const FolderSignature before = signatureOf(dir.path());
    change(dir.path());
    EXPECT_EQ(signatureOf(dir.path()) != before, changes) << what;
  }
}

TEST(FolderSignature, SameEntriesGiveTheSameSignatureWhateverTheOrderMade) {
  TempDir dir;
  for (const char* folder : {"one", "two"}) fs::create_directory(dir / folder);
  // The files are created in the orders b, a, c and c, b, a but agree in name, size and time, so
  // neither the listing order nor the folder's own name may enter the signature.
  for (const char* name : {"b", "a", "c"}) writeFile(dir / "one" / name, name);
  for (const char* name : {"c", "b", "a"}) writeFile(dir / "two" / name, name);
  for (const char* name : {"a", "b", "c"}) {
    setMtime(dir / "one" / name, 7);
    setMtime(dir / "two" / name, 7);
  }
  EXPECT_EQ(signatureOf(dir / "one"), signatureOf(dir / "two"));
}

TEST(FolderSignature, EmptyFolderIsNotGone) {
  TempDir dir;
  fs::create_directory(dir / "empty");
  EXPECT_FALSE(signatureOf(dir / "empty").gone);
  EXPECT_EQ(signatureOf(dir / "missing"), kFolderGone);
}

// A clock the test moves by hand, and a computation that counts its runs per folder.
class WatchFixture : public ::testing::Test {
 protected:
  // The settings' clock captures this fixture, so the returned cache must not outlive it.
  FolderWatch watch(std::chrono::milliseconds reuse, std::size_t capacity = 512) {
    FolderWatchSettings settings;
    settings.reuse = reuse;
    settings.idle = 5s;
    settings.capacity = capacity;
    settings.now = [this] { return now_.load(); };
    return FolderWatch(std::move(settings));
  }

  FolderSignature ask(FolderWatch& watch, const std::string& folder) {
    return watch.signature(folder, [this](const std::string& name) {
      const std::scoped_lock lock(mutex_);
      // The nth run for a folder returns n as its first digest word, so the count and the
      // signature move together.
      return FolderSignature{false, {static_cast<std::uint64_t>(++runs_[name]), 0}};
    });
  }

  int runs(const std::string& folder) {
    const std::scoped_lock lock(mutex_);
    return runs_[folder];
  }

  void advance(std::chrono::milliseconds step) { now_ = now_.load() + step; }

  std::atomic<FolderWatchSettings::Clock::time_point> now_{FolderWatchSettings::Clock::time_point{} + 1h};
  std::mutex mutex_;
  std::map<std::string, int> runs_;
};

// The limit is exclusive: at 599 ms the signature is reused, at 600 ms it is computed again. The
// ask at 599 ms does not extend its life, or the one at 600 ms would find it 1 ms old.
TEST_F(WatchFixture, ReusesASignatureForLessThanTheReuseTime) {
  FolderWatch cache = watch(600ms);
  ask(cache, "/a");
  advance(599ms);
  ask(cache, "/a");
  EXPECT_EQ(runs("/a"), 1);
  advance(1ms);
  ask(cache, "/a");
  EXPECT_EQ(runs("/a"), 2);
  ask(cache, "/b");
  EXPECT_EQ(runs("/b"), 1) << "each folder has its own signature";
}

TEST(FolderWatch, AskersDuringAComputationWaitForIt) {
  constexpr int kAskers = 8;
  std::mutex mutex;
  std::condition_variable changed;
  int entered = 0;  // askers that have reached the cache
  int runs = 0;
  FolderWatchSettings settings;
  settings.reuse = 0ms;  // nothing finished is reused: only sharing the running computation helps
  // The clock hook doubles as an arrival counter. The wait below tests for equality with kAskers,
  // so it relies on one clock reading per asker up to that point.
  settings.now = [&] {
    const std::scoped_lock lock(mutex);
    ++entered;
    changed.notify_all();
    return FolderWatchSettings::Clock::now();
  };
  FolderWatch cache(std::move(settings));
  const auto compute = [&](const std::string&) {
    {
      // The lock must be released before cache.size() below: the clock hook takes the same mutex
      // from within the cache, and holding it across that call could deadlock.
      std::unique_lock lock(mutex);
      ++runs;
      // Holds the first computation open until all eight askers have arrived; the time limit turns
      // a hang into a failure.
      EXPECT_TRUE(changed.wait_for(lock, 30s, [&] { return entered == kAskers; })) << "askers stuck";
    }
    // Passing through the cache's lock: the last asker has seen this computation running.
    (void)cache.size();
    return FolderSignature{false, {42, 0}};
  };
  std::vector<FolderSignature> seen(kAskers);
  {
    // The threads join at the end of this block, so runs and seen can be read afterwards without
    // the lock. Each thread writes its own element of seen.
    std::vector<std::jthread> askers;
    for (int i = 0; i < kAskers; ++i) {
      askers.emplace_back([&, i] { seen[static_cast<std::size_t>(i)] = cache.signature("/a", compute); });
    }
  }
  EXPECT_EQ(runs, 1);
  for (const auto& signature : seen) EXPECT_EQ(signature, (FolderSignature{false, {42, 0}}));
}

TEST_F(WatchFixture, ForgetsIdleFoldersAndStaysWithinCapacity) {
  FolderWatch cache = watch(1h, 3);
  for (const char* folder : {"/a", "/b", "/c"}) {
    ask(cache, folder);
    advance(1ms);
  }
  // With asks at 0, 1 and 2 ms and room for three, "/d" at 3 ms pushes out "/a".
  ask(cache, "/d");
  EXPECT_EQ(cache.size(), 3U);
  ask(cache, "/b");
  EXPECT_EQ(runs("/b"), 1) << "a recently asked folder stays";
  ask(cache, "/a");
  EXPECT_EQ(runs("/a"), 2) << "the least recently asked folder made room";

  // The folders still held were last asked at 3 ms, so they are now exactly 5 s idle, which
  // already counts as too long, although their signatures could be reused for an hour.
  advance(5s);
  ask(cache, "/e");
  EXPECT_EQ(cache.size(), 1U);
}

}  // namespace
}  // namespace corvia::server
