// Link-safe removal and non-replacing renames of the file operations, on a temporary folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "common/handles.hpp"
#include "launcher/server/fs/beneath.hpp"
#include "launcher/server/fs/remove_tree.hpp"

namespace corvia::server {
namespace {

namespace fs = std::filesystem;

// Runs removeEntryAt and renameNoReplaceAt on a fresh temporary folder for each test. The
// operations act inside root, while outside holds what links point to and has to come through
// unchanged. Tests build entries, call the operation with a descriptor of root, and compare tree()
// listings with the expected names.
class SafeFsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "corvia-fileops-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the mutable string, and base_ can be taken
    // from it only afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    root_ = base_ / "root";
    outside_ = base_ / "outside";
    fs::create_directories(root_ / "kept");
    fs::create_directories(outside_ / "inner");
    write(outside_ / "secret.txt", "s");
    write(outside_ / "inner" / "x", "x");
    write(root_ / "kept" / "k", "k");
  }
  void TearDown() override { fs::remove_all(base_); }

  static void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

  // Everything below the folder, links listed and never entered.
  static std::set<std::string> tree(const fs::path& folder) {
    // Relative names in a sorted set make two listings comparable whatever order the directory
    // yields.
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      names.insert(fs::relative(entry.path(), folder).string());
    }
    return names;
  }

  Status removeInRoot(const std::string& name) {
    const UniqueFd folder(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_TRUE(folder);
    return removeEntryAt(folder.get(), name, (root_ / name).string(), PrivateFolder{});
  }

  fs::path base_;
  fs::path root_;
  fs::path outside_;
};

TEST_F(SafeFsTest, FolderGoesWithItsLinksButNotWhatTheyPointTo) {
  const auto victim = root_ / "victim";
  fs::create_directories(victim / "sub" / "deep");
  write(victim / "a", "a");
  write(victim / "sub" / "deep" / "c", "c");
  fs::create_directory_symlink(outside_, victim / "out");
  fs::create_symlink(outside_ / "secret.txt", victim / "sub" / "outfile");
  // A relative target resolves from the folder holding the link: from root/victim/sub,
  // "../../kept" is root/kept.
  fs::create_directory_symlink("../../kept", victim / "sub" / "in");
  const auto outsideBefore = tree(outside_);

  ASSERT_TRUE(removeInRoot("victim"));
  // symlink_status looks at the entry itself; a plain exists would also report false for a
  // dangling link left behind.
  EXPECT_FALSE(fs::exists(fs::symlink_status(victim)));
  EXPECT_EQ(tree(outside_), outsideBefore);
  EXPECT_EQ(tree(root_), (std::set<std::string>{"kept", "kept/k"}));
}

TEST_F(SafeFsTest, EntryThatIsALinkGoesAsALink) {
  // A folder and a file outside, a folder inside, a target that does not exist, and the link
  // itself, which cannot be resolved at all.
  const fs::path targets[] = {outside_, outside_ / "secret.txt", root_ / "kept", base_ / "missing", root_ / "loop"};
  for (const auto& target : targets) {
    SCOPED_TRACE(target.string());
    fs::create_symlink(target, root_ / "loop");
    const auto outsideBefore = tree(outside_);
    ASSERT_TRUE(removeInRoot("loop"));
    EXPECT_EQ(tree(outside_), outsideBefore);
    EXPECT_EQ(tree(root_), (std::set<std::string>{"kept", "kept/k"}));
  }
}

TEST_F(SafeFsTest, LargeFolderIsEmptiedCompletely) {
  const auto big = root_ / "big";
  for (int folder = 0; folder < 4; ++folder) {
    const auto sub = big / std::to_string(folder);
    fs::create_directories(sub);
    // Four folders of 1500 files: if deleting while listing skipped an entry, its folder would
    // stay non-empty and could not be removed.
    for (int file = 0; file < 1500; ++file) write(sub / std::to_string(file), "");
  }
  ASSERT_TRUE(removeInRoot("big"));
  EXPECT_FALSE(fs::exists(big));
}

TEST_F(SafeFsTest, EntryAlreadyGoneIsSuccess) { EXPECT_TRUE(removeInRoot("missing")); }

TEST_F(SafeFsTest, RenameNeverReplacesAnEntry) {
  write(root_ / "a", "a");
  write(root_ / "b", "b");
  fs::create_directory(root_ / "empty");
  const UniqueFd root(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const auto rename = [&](const std::string& from, const std::string& to) {
    return renameNoReplaceAt(root.get(), from, root.get(), to);
  };
  EXPECT_EQ(rename("a", "b"), EEXIST);
  // A plain rename may replace an empty folder with another folder, so this case shows that the
  // stricter rule holds for folders too.
  EXPECT_EQ(rename("kept", "empty"), EEXIST);
  EXPECT_EQ(rename("a", "free"), 0);
  // The entry has already moved, and the missing source is reported even though the target name is
  // taken.
  EXPECT_EQ(rename("a", "free"), ENOENT);
  EXPECT_EQ(tree(root_), (std::set<std::string>{"b", "empty", "free", "kept", "kept/k"}));
}

}  // namespace
}  // namespace corvia::server
