// Path confinement and naming rules against a real tree with links inside and outside the root,
// and the private folder (the application directory) that no path, walk or removal reaches.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "launcher/server/fs/listing.hpp"
#include "launcher/server/fs/paths.hpp"
#include "launcher/server/fs/remove_tree.hpp"
#include "launcher/server/fs/tree_walk.hpp"

namespace corvia::server {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// base/outside, base/share-evil and the root base/share with its links.
class PathsTree : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable string, which holds the
    // real name afterwards.
    std::string pattern = (fs::temp_directory_path() / "paths-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // The temporary directory may itself be reached through a link, and the expected results are
    // resolved paths, so the base has to be resolved first.
    base_ = fs::canonical(pattern).string();
    root_ = base_ + "/share";
    // "share-evil" begins with the root's own name, so a plain prefix comparison would wrongly
    // admit it.
    for (const char* dir : {"outside", "share-evil", "share/a/b", "share/new", "share/inside"}) {
      fs::create_directories(base_ + "/" + dir);
    }
    touch(base_ + "/outside/secret.txt");
    touch(root_ + "/a/file.txt");
    // Relative targets start from the folder that holds the link: "../../outside" in share/inside
    // leads to base/outside. "up" leaves the root, from where "up/share" comes back in. "loop" and
    // the ping and pong pair never resolve.
    link(base_ + "/outside", "inside/escape");
    link("../../outside", "inside/escape-rel");
    link("../../share-evil", "inside/sibling");
    link("../a", "inside/alias");
    link("..", "up");
    link(base_ + "/outside/secret.txt", "out-file");
    link("loop", "loop");
    link("pong", "ping");
    link("ping", "pong");
    link("missing-target", "dangling");
  }
  // remove_all deletes links themselves without following them, so the loops and outside targets
  // do no harm here.
  void TearDown() override { fs::remove_all(base_); }

  static void touch(const std::string& path) { std::ofstream(path).put('x'); }
  // Creating a symbolic link does not check its target, which is why loops and dangling links can
  // be made in any order.
  void link(const std::string& target, const std::string& name) const {
    fs::create_symlink(target, root_ + "/" + name);
  }
  // An empty path gives the root without a trailing slash, the form in which confine returns it.
  [[nodiscard]] std::string inRoot(const std::string& relative) const {
    return relative.empty() ? root_ : root_ + "/" + relative;
  }

  std::string base_;
  std::string root_;
};

TEST(VolumeRoot, NamesTheMountedVolumeOfAPath) {
  // The name right after "/Volumes/" is needed, and only at the start of the path. An empty name,
  // as in "/Volumes//x", gives an empty result.
  const std::vector<std::pair<std::string, std::string>> volumes = {
      {"/Volumes/Disk/Corvia", "/Volumes/Disk"}, {"/Volumes/Disk", "/Volumes/Disk"}, {"/Volumes/", ""},
      {"/Volumes//x", ""}, {"/Users/me/Volumes/Disk", ""}, {"/Volumes", ""}, {"", ""}};
  for (const auto& [path, root] : volumes) EXPECT_EQ(volumeRoot(path), root) << path;
}

TEST_F(PathsTree, ConfineAdmitsOnlyPathsInsideTheRoot) {
  struct Case {
    std::string clientPath;
    std::optional<std::string> inside;  // relative to the root; none when refused
  };
  // What counts is where the path ends after links are resolved: "up/share/a" leaves the root and
  // returns, so it is admitted as "a". Missing tails are allowed, so "inside/alias/x/y" becomes
  // "a/x/y" and "dangling" stays itself. A backslash is an ordinary character, which makes
  // "a\..\..\x" a single name. Blanks around the path are trimmed and a leading slash means the
  // root.
  const std::vector<Case> cases = {
      {"", ""},
      {"/", ""},
      {" / ", ""},
      {".", ""},
      {"a/..", ""},
      {"a/b", "a/b"},
      {"/a/b", "a/b"},
      {"//a//b/", "a/b"},
      {"\t a/b \n", "a/b"},
      {"a\\..\\..\\x", "a\\..\\..\\x"},
      {"../outside", std::nullopt},
      {"a/../../outside", std::nullopt},
      {"../share-evil", std::nullopt},
      {"inside/escape", std::nullopt},
      {"inside/escape/secret.txt", std::nullopt},
      {"inside/escape/new-file", std::nullopt},
      {"inside/escape-rel", std::nullopt},
      {"inside/sibling", std::nullopt},
      {"up", std::nullopt},
      {"up/outside", std::nullopt},
      {"up/share/a", "a"},
      {"out-file", std::nullopt},
      {"inside/alias", "a"},
      {"inside/alias/b", "a/b"},
      {"new/folder/name", "new/folder/name"},
      {"inside/alias/x/y", "a/x/y"},
      {"dangling", "dangling"},
      {"loop", std::nullopt},
      {"ping/x", std::nullopt},
      {"a/file.txt/x", std::nullopt},
      {"a\0b"s, std::nullopt},
  };
  const ShareRoot root(root_, false);
  for (const auto& [clientPath, inside] : cases) {
    SCOPED_TRACE(testing::PrintToString(clientPath));
    const auto confined = root.confine(clientPath);
    if (inside) {
      ASSERT_TRUE(confined.has_value()) << confined.error().message;
      EXPECT_EQ(*confined, inRoot(*inside));
    } else {
      ASSERT_FALSE(confined.has_value()) << *confined;
      // All refusals carry the same error, so the answer does not tell an outside target from a
      // loop or a NUL byte.
      EXPECT_EQ(confined.error(), forbiddenError());
      EXPECT_EQ(confined.error().message, "forbidden");
    }
  }
}

TEST_F(PathsTree, ResolveRealpathResolvesTheExistingPrefixOnly) {
  // The link is resolved to base/outside, and the missing "x/y" is added as it stands.
  EXPECT_EQ(resolveRealpath(root_ + "/inside/escape/x/y"), base_ + "/outside/x/y");
  // Dots are removed from the text before links are followed: "inside/alias/.." becomes "inside".
  // Following the link first would give the root's own "new/z" instead.
  EXPECT_EQ(resolveRealpath(root_ + "/inside/alias/../new/./z"), root_ + "/inside/new/z");
  // An empty string means failure, here for links that never end and below for a path that goes
  // through a regular file.
  EXPECT_EQ(resolveRealpath(root_ + "/ping"), "");
  EXPECT_EQ(resolveRealpath(root_ + "/a/file.txt/x"), "");
}

TEST(ShareRoot, UnderRootComparesCanonicalForms) {
  struct Case {
    std::string root;
    bool caseInsensitive;
    std::string path;
    bool under;
  };
  // Only whole components match, so "ShareX" and "DataX" are refused, and ".." is removed before
  // the comparison. The "/System/Volumes/Data" prefix may stand on either side, as macOS can name
  // the same folder both ways.
  const std::vector<Case> cases = {
      {"/Users/a/Share", true, "/users/A/share/x", true},
      {"/Users/a/Share", false, "/users/A/share/x", false},
      {"/Users/a/Share", false, "/Users/a/Share", true},
      {"/Users/a/Share", false, "/Users/a/ShareX", false},
      {"/Users/a/Share", false, "/Users/a", false},
      {"/Users/a/Share", false, "/Users/a/Share/../x", false},
      {"/System/Volumes/Data/Users/a/Share", false, "/Users/a/Share/x", true},
      {"/Users/a/Share", false, "/System/Volumes/Data/Users/a/Share/x", true},
      {"/Users/a/Share", false, "/System/Volumes/DataX/Users/a/Share/x", false},
  };
  for (const auto& [root, caseInsensitive, path, under] : cases) {
    EXPECT_EQ(ShareRoot(root, caseInsensitive).underRoot(path), under) << root << " " << path;
  }
}

TEST(ShareRoot, CanonPathMapsTheDataVolumeAndFoldsCase) {
  const ShareRoot sensitive("/r", false);
  const ShareRoot insensitive("/r", true);
  // The data volume itself must become "/", not an empty string.
  EXPECT_EQ(sensitive.canonPath("/System/Volumes/Data"), "/");
  EXPECT_EQ(sensitive.canonPath("/System/Volumes/Data/Users/a"), "/Users/a");
  EXPECT_EQ(sensitive.canonPath("/System/Volumes/Database/x"), "/System/Volumes/Database/x");
  EXPECT_EQ(sensitive.canonPath("/Users/A/./B/"), "/Users/A/B");
  // With the flag set, the prefix is dropped and the rest is put in lower case, so spellings that
  // differ only in case compare equal.
  EXPECT_EQ(insensitive.canonPath("/System/Volumes/Data/Users/A/./B/"), "/users/a/b");
}

TEST(ValidName, RefusesReservedAndMalformedNames) {
  // A device name is refused in any case and with any extension, as in "com1.a.b", but only as the
  // complete part before the first dot; "console", "com0" and "lpt10" pass. A dot or blank at the
  // end is refused, while a blank at the start is fine.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},         {" ", false},       {".", false},        {"..", false},
      {" .. ", false},     {"a/b", false},     {"a:b", false},      {"a\0b"s, false},
      {"CON", false},      {"con.txt", false}, {"Lpt9.log", false}, {"nul.", false},
      {"com1.a.b", false}, {"name.", false},   {"name ", false},    {"console", true},
      {"com0", true},      {"lpt10", true},    {"conx.txt", true},  {"a\\b", true},
      {".hidden", true},   {"x*y", true},      {"<a|b>?\"", true},  {" lead", true},
      {"con.a\nb", true},
  };
  for (const auto& [name, valid] : cases) {
    EXPECT_EQ(validName(name), valid) << testing::PrintToString(name);
  }
}

TEST(ClientBase, KeepsTheLastComponentWithoutADrive) {
  // Both kinds of slash separate components, and a drive letter with its colon is dropped. In ":c"
  // no letter stands before the colon, so it stays.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C:\\Users\\a\\report.pdf", "report.pdf"},
      {"C:report.pdf", "report.pdf"},
      {"dir/sub/x.txt", "x.txt"},
      {"D:", ""},
      {"x", "x"},
      {"a/b\\:c", ":c"},
  };
  for (const auto& [name, base] : cases) {
    EXPECT_EQ(clientBase(name), base) << name;
  }
  // A bare drive leaves an empty name, which validName has to refuse so that it never becomes a
  // file.
  EXPECT_FALSE(validName(clientBase("D:")));
}

TEST_F(PathsTree, KeepBothChoosesTheFirstFreeNumberedName) {
  struct Case {
    std::vector<std::string> taken;
    std::string wanted;
    std::string chosen;
  };
  // The number goes before the last extension only, so "archive.tar.gz" becomes "archive.tar
  // (1).gz". All of ".env" counts as extension, which puts the number in front. A number already
  // in the name is not raised but gets another one after it.
  const std::vector<Case> cases = {
      {{}, "free.txt", "free.txt"},
      {{"photo.jpg"}, "photo.jpg", "photo (1).jpg"},
      {{"archive.tar.gz"}, "archive.tar.gz", "archive.tar (1).gz"},
      {{"README"}, "README", "README (1)"},
      {{".env"}, ".env", " (1).env"},
      {{"photo (1).jpg"}, "photo (1).jpg", "photo (1) (1).jpg"},
      {{"a.txt", "a (1).txt"}, "a.txt", "a (2).txt"},
  };
  // keepBoth looks names up in this open folder, so the descriptor must stay open for the whole
  // loop.
  const UniqueFd folder(::open(inRoot("new").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const auto& [taken, wanted, chosen] : cases) {
    for (const auto& name : taken) touch(inRoot("new/" + name));
    EXPECT_EQ(keepBoth(folder.get(), wanted), chosen) << wanted;
    // The folder is emptied after each case, so names from one case cannot count as taken in the
    // next.
    for (const auto& name : taken) fs::remove(inRoot("new/" + name));
  }
  // A dangling link still occupies its name.
  const UniqueFd root(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_EQ(keepBoth(root.get(), "dangling"), "dangling (1)");
}

TEST_F(PathsTree, CaseProbeOnACaseSensitiveVolumeLeavesNothingBehind) {
  // This expects the temporary directory to be on a case-sensitive volume.
  EXPECT_FALSE(volumeIsCaseInsensitive(root_ + "/new"));
  EXPECT_TRUE(fs::is_empty(root_ + "/new"));
  // A folder that cannot be probed counts as case-sensitive.
  EXPECT_FALSE(volumeIsCaseInsensitive(root_ + "/no-such-folder"));
}

TEST_F(PathsTree, SameDirFollowsLinksAndFallsBackToCanonicalText) {
  struct Case {
    std::string a;
    std::string b;
    bool caseInsensitive;
    bool same;
    bool sameOrInside;
  };
  const std::string missing = base_ + "/missing";
  // Folders that exist are compared by what they are, so the alias equals "a". Missing ones are
  // compared as cleaned text: "x/../a" equals "a/", but "ab" is not inside "a". The case flag
  // matters for that text. The relation runs one way, with the first path the inner one.
  const std::vector<Case> cases = {
      {inRoot("a"), inRoot("inside/alias"), false, true, true},
      {inRoot("a/b"), inRoot("a"), false, false, true},
      {inRoot("a"), inRoot("new"), false, false, false},
      {missing + "/a/b", missing + "/a", false, false, true},
      {missing + "/ab", missing + "/a", false, false, false},
      {missing + "/x/../a", missing + "/a/", false, true, true},
      {missing + "/A", missing + "/a", true, true, true},
      {missing + "/A/b", missing + "/a", true, false, true},
      {missing + "/A", missing + "/a", false, false, false},
  };
  for (const auto& [a, b, caseInsensitive, same, sameOrInside] : cases) {
    const ShareRoot root(root_, caseInsensitive);
    EXPECT_EQ(root.sameDir(a, b), same) << a << " " << b;
    EXPECT_EQ(root.sameDirOrInside(a, b), sameOrInside) << a << " " << b;
  }
}

TEST_F(PathsTree, OpeningBelowTheRootNeverFollowsALink) {
  const UniqueFd root(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct Case {
    std::string relative;
    bool opens;
  };
  // A link is refused at any position, even "inside/alias/file.txt", whose target lies inside the
  // root. Callers therefore need a path that is already resolved, like the one confine returns.
  // The root itself opens as ".".
  const std::vector<Case> cases = {
      {"a/file.txt", true},   {"a/b", true},        {".", true},
      {"inside/alias/file.txt", false}, {"inside/escape/secret.txt", false},
      {"out-file", false},    {"loop", false},      {"up/share/a/file.txt", false},
      {"a/missing", false},   {"a/file.txt/x", false},
  };
  // Both ways of opening have to give the same answer for every case, so that either can stand in
  // for the other.
  for (const auto& opener : {openBelow, openBelowByWalk}) {
    for (const auto& [relative, opens] : cases) {
      EXPECT_EQ(opener(root.get(), relative, O_RDONLY, 0).has_value(), opens) << relative;
    }
  }
}

TEST_F(PathsTree, ShareRootOpensConfinedPathsAndEntriesAsThemselves) {
  const ShareRoot share(root_, false);
  ASSERT_TRUE(share.openRegular(inRoot("a/file.txt")));
  EXPECT_EQ(share.openRegular(inRoot("a")).error(), EISDIR);
  // An ordinary read-only open of a FIFO waits for a writer, so openRegular must refuse it without
  // blocking; otherwise this test would hang.
  ASSERT_EQ(::mkfifo(inRoot("a/pipe").c_str(), 0600), 0);
  EXPECT_EQ(share.openRegular(inRoot("a/pipe")).error(), ENODEV);

  // A link is named as itself, in the folder that holds it, whatever it points to.
  for (const char* name : {"inside/escape", "loop", "up"}) {
    // Only the folder holding the name is resolved, not the name itself. That is why "loop" and
    // "up" give entries here although confine refuses them.
    const auto entry = share.entryAt(name);
    ASSERT_TRUE(entry) << name;
    EXPECT_TRUE(entry->folder) << name;
    EXPECT_EQ(entry->path(), inRoot(name));
  }
  // The root has no holding folder inside the share, so it is not an entry, even when spelled
  // "a/..".
  EXPECT_FALSE(share.entryAt(""));
  EXPECT_FALSE(share.entryAt("a/.."));
  EXPECT_FALSE(share.entryAt("inside/escape/secret.txt"));
  // With the holding folder missing, an entry is still returned, and the reason is in its
  // folderError. Callers have to look at that before using the folder.
  EXPECT_EQ(share.entryAt("new/x/y")->folderError, ENOENT);

  // Both missing levels, "x" and "y", are created by one call.
  const auto made = share.makeFolders(inRoot("new/x/y"), 0755);
  ASSERT_TRUE(made);
  EXPECT_TRUE(fs::is_directory(inRoot("new/x/y")));
}

TEST_F(PathsTree, ExactClientPathWinsWhenItNamesAnEntry) {
  const ShareRoot share(root_, false);
  // The blank at the end is part of the file's name. Trimming first would make this file
  // unreachable.
  touch(inRoot("a/notes.txt "));
  EXPECT_EQ(share.clientRelative("a/notes.txt "), "a/notes.txt ");
  // No entry has the name with blanks, so the trimmed form is used.
  EXPECT_EQ(share.clientRelative(" a/file.txt "), "a/file.txt");
  // The root comes back as ".", not as an empty string, which is the form openBelow accepts for
  // it.
  EXPECT_EQ(share.clientRelative(" / "), ".");
  EXPECT_EQ(share.clientRelative("//a//b/"), "a/b");
}

TEST_F(PathsTree, ThePrivateFolderIsRefusedByItsIdentityWhateverNamesIt) {
  touch(inRoot("a/b/device.key"));
  const ShareRoot share(root_, false, inRoot("a/b"));
  struct Case {
    std::string clientPath;
    bool allowed;
  };
  // The link "inside/alias" leads to "a", so the folder is refused on that way too. A missing path
  // below it is refused as well, because an existing ancestor is the private folder.
  const std::vector<Case> cases = {
      {"a", true},           {"a/file.txt", true},       {"new/x", true},          {"", true},
      {"a/b", false},        {"a/b/", false},            {"a/b/device.key", false}, {"a/b/missing/x", false},
      {"a/./b", false},      {"inside/alias/b", false},  {"inside/alias/b/device.key", false},
  };
  for (const auto& [clientPath, allowed] : cases) {
    EXPECT_EQ(share.confine(clientPath).has_value(), allowed) << clientPath;
  }
  EXPECT_FALSE(share.entryAt("a/b")) << "the folder itself cannot be renamed, moved or removed";
  EXPECT_FALSE(share.entryAt("a/b/device.key"));
  EXPECT_TRUE(share.entryAt("a/file.txt"));

  const UniqueFd a(::open(inRoot("a").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const auto entries = readVisibleEntries(a.get(), share.privateFolder());
  ASSERT_TRUE(entries);
  std::vector<std::string> listed;
  for (const auto& entry : *entries) listed.push_back(entry.name);
  // The folder "a" also holds "b", which is left out of the listing without causing an error.
  EXPECT_EQ(listed, std::vector<std::string>{"file.txt"});
  std::vector<std::string> walked;
  // Records each relative path the walk reports. Neither "b" nor the key inside it may appear.
  const auto note = [&](int, const std::string&, const std::string& relative, const struct stat&) {
    walked.push_back(relative);
    return true;
  };
  walkTree(a.get(), share.privateFolder(), note);
  EXPECT_EQ(walked, std::vector<std::string>{"file.txt"});

  // By identity, not by name: renamed, it is still refused, and removing what holds it spares it.
  fs::rename(inRoot("a"), inRoot("renamed"));
  // The share was created before the rename and still recognises the folder at its new path.
  EXPECT_FALSE(share.confine("renamed/b/device.key"));
  const UniqueFd root(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The removal reports failure because "renamed" still holds the private folder, but it is not
  // undone: file.txt is already gone.
  EXPECT_FALSE(removeEntryAt(root.get(), "renamed", inRoot("renamed"), share.privateFolder()));
  EXPECT_TRUE(fs::exists(inRoot("renamed/b/device.key")));
  EXPECT_FALSE(fs::exists(inRoot("renamed/file.txt")));

  // When the root and the private folder are the same, even the empty path, otherwise admitted, is
  // refused.
  EXPECT_FALSE(ShareRoot(root_, false, root_).confine("")) << "sharing the folder itself shares nothing";
}

}  // namespace
}  // namespace corvia::server
