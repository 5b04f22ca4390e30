// File helpers on a temporary folder: content, modes and Go-shaped errors.
#include "common/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace corvia {
namespace {

namespace fs = std::filesystem;

// Exercises the read, write, append and folder helpers on a temporary folder made for each test,
// checking content, permission bits and the exact error text. The umask decides the modes of new
// files and belongs to the whole process, so SetUp fixes it at 022 and TearDown puts the earlier
// one back.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "corvia-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    previousMask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(previousMask_);
    fs::remove_all(dir_);
  }

  static mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // The mask drops the file type bits and keeps the permissions together with setuid, setgid and
    // sticky.
    return info.st_mode & 07777;
  }

  fs::path dir_;
  mode_t previousMask_ = 0;
};

TEST_F(FilesTest, ReadTrimTrimsContentAndIsEmptyOnError) {
  // Besides ASCII blanks, the tail holds a no-break space, which is not a single byte in UTF-8.
  ASSERT_TRUE(writeFile(dir_ / "device.id", "\n  pc-0A1B2C3D4E5F \u00A0\r\n", 0644));
  EXPECT_EQ(readTrim(dir_ / "device.id"), "pc-0A1B2C3D4E5F");
  EXPECT_EQ(readTrim(dir_ / "missing"), "");
  // A folder cannot be read as a file, and the caller gets the same empty string as for a missing
  // one.
  EXPECT_EQ(readTrim(dir_), "");
}

TEST_F(FilesTest, ReadFileErrorsNameOperationAndPath) {
  const auto missing = readFile(dir_ / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "open " + (dir_ / "missing").string() + ": no such file or directory");

  // Opening a folder for reading succeeds and the read then fails, so the message names "read"
  // where the missing file gave "open".
  const auto folder = readFile(dir_);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message, "read " + dir_.string() + ": is a directory");
}

TEST_F(FilesTest, WriteFileReplacesContentAndNarrowsMode) {
  const auto path = dir_ / "device.key";
  {
    std::ofstream(path) << "a much longer earlier content\n";
  }
  // The mode passed to open counts only when a file is created, so narrowing this existing 0666
  // file takes a separate step.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  ASSERT_TRUE(writeFile(path, "secret\n", 0600));
  EXPECT_EQ(readFile(path).value_or(""), "secret\n");
  EXPECT_EQ(modeOf(path), 0600u);

  // Exactly the mode asked for, even where the umask would narrow it.
  ::umask(077);
  ASSERT_TRUE(writeFile(dir_ / "new", "x", 0644));
  EXPECT_EQ(modeOf(dir_ / "new"), 0644u);

  const auto failed = writeFile(dir_ / "no" / "such", "x", 0644);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "open " + (dir_ / "no" / "such").string() + ": no such file or directory");
}

TEST_F(FilesTest, AppendFileCreatesThenAppends) {
  const auto path = dir_ / "log";
  ASSERT_TRUE(appendFile(path, "one\n", 0644));
  // The file exists by now, so 0600 has no effect and the mode stays at the 0644 of the first
  // call.
  ASSERT_TRUE(appendFile(path, "two\n", 0600));
  EXPECT_EQ(readFile(path).value_or(""), "one\ntwo\n");
  EXPECT_EQ(modeOf(path), 0644u);
}

TEST_F(FilesTest, MakeDirsCreatesParentsAndAcceptsExisting) {
  const auto deep = dir_ / "a" / "b" / "c";
  ASSERT_TRUE(makeDirs(deep, 0700));
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_EQ(modeOf(dir_ / "a"), 0700u);
  EXPECT_EQ(modeOf(deep), 0700u);
  EXPECT_TRUE(makeDirs(deep, 0700));
  // The empty last part gives the path a trailing slash, which must not stop "d" from being
  // created.
  EXPECT_TRUE(makeDirs(dir_ / "a" / "d" / "", 0755));
  EXPECT_TRUE(fs::is_directory(dir_ / "a" / "d"));

  // As Go's os.MkdirAll: the file in the way is named, also when it is an ancestor.
  ASSERT_TRUE(writeFile(dir_ / "file", "", 0644));
  for (const auto& blocked : {dir_ / "file", dir_ / "file" / "sub"}) {
    const auto failed = makeDirs(blocked, 0755);
    ASSERT_FALSE(failed) << blocked;
    EXPECT_EQ(failed.error().message, "mkdir " + (dir_ / "file").string() + ": not a directory");
  }
}

// The expected texts start in lower case, whereas the platform's own begin with a capital.
TEST(ErrnoText, LowersOnlyAnInitialWordLikeGo) {
  EXPECT_EQ(errnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(errnoText(EACCES), "permission denied");
  EXPECT_EQ(errnoText(ECONNREFUSED), "connection refused");
}

}  // namespace
}  // namespace corvia
