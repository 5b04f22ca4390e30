// Desktop integration logic without a desktop: menu, login item, dialog texts, bundle paths,
// the folder icon's resource fork and Finder flags, and the relaunch loop.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/files.hpp"
#include "common/text.hpp"
#include "launcher/desktop/applescript.hpp"
#include "launcher/desktop/bundle.hpp"
#include "launcher/desktop/folder_icon.hpp"
#include "launcher/desktop/login_item.hpp"
#include "launcher/desktop/menu.hpp"
#include "launcher/desktop/relaunch.hpp"
#include "tests/unit/temp_dir.hpp"

namespace corvia::launcher::desktop {
namespace {

namespace fs = std::filesystem;

// --- menu -----------------------------------------------------------------------------------

struct MenuWorld {
  bool paused = false;
  bool login = false;
  std::vector<std::string> calls;

  // The callbacks capture this, so the world must outlive the menu and must not be moved. Those
  // that switch something record the call and then change the state, so the next query through
  // isPaused or loginItemEnabled sees the new value.
  MenuServices services() {
    return {
        .isPaused = [this] { return paused; },
        .pauseAgent = [this](bool on) { calls.push_back(on ? "pause" : "resume"); paused = on; },
        .loginItemEnabled = [this] { return login; },
        .setLoginItem = [this](bool on) { calls.push_back(on ? "login on" : "login off"); login = on; },
        .openFolder = [this] { calls.push_back("open"); },
        .reveal = [this] { calls.push_back("reveal"); },
        .killAgent = [this] { calls.push_back("kill"); },
    };
  }
};

TEST(TrayMenu, EntriesFollowSharingAndLoginState) {
  MenuWorld world;
  TrayMenu menu(world.services(), "Show in Finder", "Reveal the Corvia folder in Finder");
  auto entries = menu.entries();
  // Stops the test on a wrong count, since the loop and the checks of entry 6 index the vector
  // directly.
  ASSERT_EQ(entries.size(), 8u);
  // The tuple fields are action, title, tooltip, disabled and checkbox, in the order in which the
  // loop unpacks them. The checked state depends on the world and is tested separately.
  const std::vector<std::tuple<MenuAction, std::string, std::string, bool, bool>> expected = {
      {MenuAction::status, "Status: On", "", true, false},
      {MenuAction::toggle, "Turn Off", "Stop sharing this folder", false, false},
      {MenuAction::separator, "", "", false, false},
      {MenuAction::openFolder, "Open folder", "Open this folder in your browser", false, false},
      {MenuAction::reveal, "Show in Finder", "Reveal the Corvia folder in Finder", false, false},
      {MenuAction::separator, "", "", false, false},
      {MenuAction::login, "Open at Login", "Start Corvia Files when you log in", false, true},
      {MenuAction::quit, "Quit", "Stop Corvia Files", false, false},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& [action, title, tooltip, disabled, checkbox] = expected[i];
    EXPECT_EQ(entries[i].action, action) << i;
    EXPECT_EQ(entries[i].title, title) << i;
    EXPECT_EQ(entries[i].tooltip, tooltip) << i;
    EXPECT_EQ(entries[i].disabled, disabled) << i;
    EXPECT_EQ(entries[i].checkbox, checkbox) << i;
  }
  EXPECT_FALSE(entries[6].checked);
  EXPECT_EQ(menu.tooltip(), "Corvia Files - On");

  world.paused = true;
  world.login = true;
  // The entries are built from the state at the time of the call, so they must be fetched again
  // after a change.
  entries = menu.entries();
  EXPECT_EQ(entries[0].title, "Status: Off");
  EXPECT_EQ(entries[1].title, "Turn On");
  EXPECT_TRUE(entries[6].checked);
  EXPECT_EQ(menu.tooltip(), "Corvia Files - Off");
}

TEST(TrayMenu, ActionsReachTheirServices) {
  MenuWorld world;
  TrayMenu menu(world.services(), "Show in Files", "");
  // Toggle and login each appear twice because the direction comes from the current state: the
  // first toggle pauses and the second, finding the agent paused, resumes. The status entry
  // returns true but reaches no service.
  for (const auto action : {MenuAction::toggle, MenuAction::toggle, MenuAction::openFolder, MenuAction::reveal,
                            MenuAction::login, MenuAction::login, MenuAction::status}) {
    EXPECT_TRUE(menu.activate(action));
  }
  // Quit is the one action that returns false, and it does so after stopping the agent, which puts
  // "kill" last in the list.
  EXPECT_FALSE(menu.activate(MenuAction::quit));
  EXPECT_EQ(world.calls, (std::vector<std::string>{"pause", "resume", "open", "reveal", "login on", "login off", "kill"}));
}

// --- login item -----------------------------------------------------------------------------

// A strict reader of the property-list subset the login item uses, flattened to "Key/Sub" or
// "Key/0" paths; nothing on a bare '&' or '<' in a value, as launchd would refuse the file.
class PlistReader {
 public:
  // The reader keeps only a view, so the text must stay alive until read() has returned. One
  // reader serves one read, because parsing consumes the view.
  explicit PlistReader(std::string_view text) : rest_(text) {}

  std::optional<std::map<std::string, std::string>> read() {
    // The XML declaration and the document type are both required, in this order. Each is skipped
    // up to its closing mark without looking at the contents.
    for (const auto& [open, close] : {std::pair{"<?", "?>"}, std::pair{"<!", ">"}}) {
      skipSpace();
      if (!take(open) || !skipPast(close)) return std::nullopt;
    }
    skipSpace();
    // The root value has an empty path, so top-level keys come out without a leading slash.
    if (!take("<plist version=\"1.0\">") || !value("")) return std::nullopt;
    skipSpace();
    if (!take("</plist>")) return std::nullopt;
    skipSpace();
    // Anything but white space after the closing tag makes the whole read fail.
    if (!rest_.empty()) return std::nullopt;
    return values_;
  }

 private:
  // Reads one element and stores its leaves under the path in at, calling itself for arrays and
  // dictionaries. A dictionary KeepAlive holding SuccessfulExit with a false element becomes
  // "KeepAlive/SuccessfulExit" = "false". Any other element type, such as an integer, fails the
  // read.
  bool value(const std::string& at) {
    skipSpace();
    if (take("<true/>")) return put(at, "true");
    if (take("<false/>")) return put(at, "false");
    if (take("<string>")) {
      // The text ends at the first '<', so a raw '<' inside a value makes the check for the
      // closing tag fail.
      const auto text = characters();
      return text && take("</string>") && put(at, *text);
    }
    if (take("<array>")) {
      // The comma operator skips white space before each test for the closing tag. Elements are
      // numbered from 0, and an empty array leaves no entry in the map.
      for (int i = 0; skipSpace(), !take("</array>"); ++i) {
        if (!value(below(at, std::to_string(i)))) return false;
      }
      return true;
    }
    if (take("<dict>")) {
      // Truncated input cannot loop here: with nothing left, the closing tag and then the key tag
      // are both missed, and the read fails.
      while (skipSpace(), !take("</dict>")) {
        if (!take("<key>")) return false;
        const auto key = characters();
        if (!key || !take("</key>") || !value(below(at, *key))) return false;
      }
      return true;
    }
    return false;
  }

  // Text up to the next tag with its entities decoded.
  std::optional<std::string> characters() {
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string text;
    while (!rest_.empty() && rest_.front() != '<') {
      if (rest_.front() != '&') {
        text += rest_.front();
        rest_.remove_prefix(1);
        continue;
      }
      // An entity is replaced once and its result is not scanned again, so "&amp;lt;" gives the
      // text "&lt;" and not '<'. That lets the tests notice missing or doubled escaping.
      const auto* entity = std::ranges::find_if(kEntities, [&](const auto& e) { return rest_.starts_with(e.first); });
      // A bare '&' or an entity outside the table fails the read.
      if (entity == std::end(kEntities)) return std::nullopt;
      text += entity->second;
      rest_.remove_prefix(entity->first.size());
    }
    return text;
  }

  static std::string below(const std::string& at, const std::string& name) { return at.empty() ? name : at + "/" + name; }
  // emplace refuses a path that is already present, so a key repeated within one dictionary fails
  // the read rather than replacing the first value.
  bool put(const std::string& at, std::string text) { return values_.emplace(at, std::move(text)).second; }
  // Consumes the piece only on a match, so callers can try one tag after another at the same
  // position.
  bool take(std::string_view piece) {
    if (!rest_.starts_with(piece)) return false;
    rest_.remove_prefix(piece.size());
    return true;
  }
  bool skipPast(std::string_view piece) {
    const auto at = rest_.find(piece);
    if (at == std::string_view::npos) return false;
    rest_.remove_prefix(at + piece.size());
    return true;
  }
  void skipSpace() {
    while (!rest_.empty() && std::isspace(static_cast<unsigned char>(rest_.front()))) rest_.remove_prefix(1);
  }

  std::string_view rest_;
  std::map<std::string, std::string> values_;
};

std::optional<std::map<std::string, std::string>> readPlist(std::string_view text) { return PlistReader(text).read(); }

TEST(LoginItem, PlistParsesWithTheKeysLaunchdNeeds) {
  const auto plist = readPlist(loginPlistText("com.corvia.files", "/Applications/Corvia Files.app/Contents/MacOS/l",
                                              "/Users/me/Library/Application Support/Corvia"));
  ASSERT_TRUE(plist);
  // Comparing the whole map also catches additional keys. The two log paths are derived from the
  // third argument, the application directory.
  EXPECT_EQ(*plist, (std::map<std::string, std::string>{
                        {"Label", "com.corvia.files"},
                        {"ProgramArguments/0", "/Applications/Corvia Files.app/Contents/MacOS/l"},
                        {"ProgramArguments/1", "--login"},
                        {"RunAtLoad", "true"},
                        {"KeepAlive/SuccessfulExit", "false"},
                        {"ProcessType", "Interactive"},
                        {"EnvironmentVariables/PATH", "/usr/bin:/bin:/usr/sbin:/sbin"},
                        {"EnvironmentVariables/CORVIA_LAUNCHED_BY", "launchd"},
                        {"StandardOutPath", "/Users/me/Library/Application Support/Corvia/launchd.out.log"},
                        {"StandardErrorPath", "/Users/me/Library/Application Support/Corvia/launchd.err.log"},
                    }));
}

TEST(LoginItem, PlistFieldsKeepEveryCharacter) {
  struct Case {
    std::string label;
    std::string exe;
    std::string appDir;
  };
  // The last row already contains text that looks like entities. The writer has to escape its '&'
  // again, so that "/x/&amp;/l" comes back as those same characters and not as "/x/&/l".
  const std::vector<Case> cases = {
      {"com.corvia.files", "/Apps/R&D <new>/Corvia Files.app/Contents/MacOS/l", "/Users/a&b/Library/Application Support/Corvia"},
      {"a&b<c>d", R"(/x/"q" 'a'/l)", "/y/two\nlines"},
      {"com.corvia.files", "/x/&amp;/l", "/&lt;"},
  };
  for (const auto& c : cases) {
    const auto plist = readPlist(loginPlistText(c.label, c.exe, c.appDir));
    ASSERT_TRUE(plist) << c.exe;
    EXPECT_EQ(plist->at("Label"), c.label);
    EXPECT_EQ(plist->at("ProgramArguments/0"), c.exe);
    EXPECT_EQ(plist->at("StandardOutPath"), c.appDir + "/launchd.out.log");
    EXPECT_EQ(plist->at("StandardErrorPath"), c.appDir + "/launchd.err.log");
  }
  // The reader accepts any encoding that decodes to the same text, so this check fixes the exact
  // escaped form. FakeLoginHost::pathMarker builds the same form to find a path in an item.
  EXPECT_NE(loginPlistText("a&b", "/Apps/R&D <new>/l", "/d").find("<string>/Apps/R&amp;D &lt;new&gt;/l</string>"),
            std::string::npos);
}

// The autostart entry's lines as key and value, after its group header; nothing on a line that
// is neither, such as a line end left raw in a value.
std::optional<std::map<std::string, std::string>> readDesktopEntry(std::string_view text) {
  std::map<std::string, std::string> entries;
  std::istringstream lines{std::string(text)};
  std::string line;
  if (!std::getline(lines, line) || line != "[Desktop Entry]") return std::nullopt;
  while (std::getline(lines, line)) {
    // The first '=' splits the line, so a value may itself contain that character.
    const auto equals = line.find('=');
    if (equals == std::string::npos || equals == 0) return std::nullopt;
    // A key that appears twice fails the read.
    if (!entries.emplace(line.substr(0, equals), line.substr(equals + 1)).second) return std::nullopt;
  }
  return entries;
}

TEST(LoginItem, AutostartEntryParsesWithTheKeysDesktopsNeed) {
  // The second path holds a space and a line end. Written raw, the line end would split Exec in
  // two, and the rest, "line/l" --login, has no '=' and would be refused.
  for (const std::string exe : {"/opt/corvia/launcher", "/home/a b/new\nline/l"}) {
    const auto entry = readDesktopEntry(autostartEntryText(exe));
    ASSERT_TRUE(entry) << exe;
    // The Exec value is taken from autostartExecLine, so this test covers the set of keys and the
    // next one covers the quoting.
    EXPECT_EQ(*entry, (std::map<std::string, std::string>{
                          {"Type", "Application"},
                          {"Name", "Corvia Files"},
                          {"Comment", "Start Corvia Files when you log in"},
                          {"Exec", autostartExecLine(exe).substr(std::string_view("Exec=").size())},
                          {"Terminal", "false"},
                          {"X-GNOME-Autostart-enabled", "true"},
                      }));
  }
}

TEST(LoginItem, AutostartExecQuotesThePath) {
  // Two layers of escaping apply. Quoting puts a backslash before '"', '$', '`' and '\', and the
  // entry format then doubles each backslash: '$' becomes \\$ and a single backslash becomes four.
  // A percent sign is doubled because it starts a field code, and a line end is written as a
  // backslash and the letter n.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/opt/corvia/launcher", R"(Exec="/opt/corvia/launcher" --login)"},
      {"/home/a b/launcher", R"(Exec="/home/a b/launcher" --login)"},
      {R"(/x/"q"/$HOME/`c`/l)", R"(Exec="/x/\\"q\\"/\\$HOME/\\`c\\`/l" --login)"},
      {R"(/x\y/100%/l)", R"(Exec="/x\\\\y/100%%/l" --login)"},
      {"/x\ny/l", R"(Exec="/x\ny/l" --login)"},
  };
  for (const auto& [path, line] : cases) EXPECT_EQ(autostartExecLine(path), line) << path;
}

// Items and the log are real files in the temporary directory, while activation and alerts are
// only recorded. The tests change exe and home between calls to simulate a moved application or a
// missing home directory.
class FakeLoginHost final : public LoginItemHost {
 public:
  explicit FakeLoginHost(const fixtures::TempDir& dir) : dir_(dir) {}
  fs::path appDir() const override { return dir_.path(); }
  // An empty path stands for a missing home directory, which setLoginItem reports as "no home
  // dir".
  fs::path itemPath() const override { return home ? dir_ / "LaunchAgents" / "com.corvia.files.plist" : fs::path(); }
  fs::path executable() const override { return exe; }
  // The namespace qualifier is needed because this member hides the free function of the same
  // name.
  bool translocated() const override { return desktop::translocated(exe); }
  std::string itemText(const fs::path& path) const override { return loginPlistText("com.corvia.files", path, dir_.path()); }
  // The path must be escaped as in the item text, or a path containing '&' would not be found in
  // its own item.
  std::string pathMarker(const fs::path& path) const override { return "<string>" + xmlEscape(path.string()) + "</string>"; }
  void activate(const fs::path& item) override { activated.push_back(item); }
  void alert(std::string_view title, std::string_view message) override { alerts.emplace_back(std::string(title) + "|" + std::string(message)); }

  // A missing log reads as empty text, so comparing with "" also holds when no file was created.
  std::string log() const { return readFile(dir_ / "launcher.log").value_or(""); }
  std::string item() const { return readFile(itemPath()).value_or(""); }

  const fixtures::TempDir& dir_;
  fs::path exe = "/Applications/Corvia Files.app/Contents/MacOS/corvia-files-launcher";
  bool home = true;
  std::vector<fs::path> activated;
  std::vector<std::string> alerts;
};

class LoginItemFlow : public ::testing::Test {
 protected:
  // Must be declared before host_, which keeps a reference to it: members are built in this order
  // and destroyed in reverse.
  fixtures::TempDir dir_;
  FakeLoginHost host_{dir_};
};

TEST_F(LoginItemFlow, StartInstallsAgainAfterTheUserSwitchedItOff) {
  // With no item on disk, the start installs one for the current executable and activates it once.
  startupLoginItem(host_);
  EXPECT_TRUE(loginItemEnabled(host_));
  EXPECT_EQ(host_.item(), host_.itemText(host_.exe));
  struct stat info {};
  ASSERT_EQ(::stat(host_.itemPath().c_str(), &info), 0);
  // The mask drops the file type bits and leaves only the permissions.
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  EXPECT_EQ(host_.activated.size(), 1u);

  ASSERT_TRUE(setLoginItem(host_, false));
  EXPECT_FALSE(loginItemEnabled(host_));
  EXPECT_EQ(host_.activated.size(), 1u) << "switching off does not tell the service manager";

  // Switching the item off leaves no lasting choice behind: the next start finds no item and
  // installs it again, hence two equal lines in the log.
  startupLoginItem(host_);
  EXPECT_TRUE(loginItemEnabled(host_));
  EXPECT_EQ(host_.log(), "login item installed\nlogin item installed\n");
}

TEST_F(LoginItemFlow, MovedApplicationRewritesTheItem) {
  // Switching on through setLoginItem writes no log line, so the empty log below covers both this
  // call and the start after it.
  ASSERT_TRUE(setLoginItem(host_, true));
  startupLoginItem(host_);
  EXPECT_EQ(host_.log(), "") << "an item for this executable is left alone";

  // A new executable path stands for a moved bundle. The item on disk still names the old one,
  // which the next start notices and corrects.
  host_.exe = "/Users/me/Apps/Corvia Files.app/Contents/MacOS/corvia-files-launcher";
  startupLoginItem(host_);
  EXPECT_EQ(host_.item(), host_.itemText(host_.exe));
  // The whole log is compared, so a refresh must not also be logged as an installation.
  EXPECT_EQ(host_.log(), "login item path refreshed -> " + host_.exe.string() + "\n");
}

TEST_F(LoginItemFlow, TranslocatedCopyAlertsAndWritesNothing) {
  host_.exe = "/private/var/folders/x/AppTranslocation/ABC/d/Corvia Files.app/Contents/MacOS/corvia-files-launcher";
  startupLoginItem(host_);
  EXPECT_FALSE(loginItemEnabled(host_));
  // Ensures there is an alert before the next line reads the first one.
  ASSERT_EQ(host_.alerts.size(), 1u);
  EXPECT_TRUE(host_.alerts[0].starts_with("Corvia Files|Move Corvia Files into your Applications folder"));
  EXPECT_EQ(host_.log(), "running translocated; autostart not installed\n");
  // The direct call returns the reason as an error, whereas the start above turns the same
  // condition into an alert and a log line.
  EXPECT_EQ(setLoginItem(host_, true).error().message, "running from an App Translocation mount");
}

TEST_F(LoginItemFlow, ErrorsAreReportedAndLogged) {
  host_.home = false;
  EXPECT_EQ(setLoginItem(host_, true).error().message, "no home dir");
  // Home is restored first, so that the next error can only come from the empty executable path.
  host_.home = true;
  host_.exe.clear();
  EXPECT_EQ(setLoginItem(host_, true).error().message, "cannot find executable path");
  startupLoginItem(host_);
  // Only the start adds a line to the log; the two direct calls before it return their errors
  // without logging.
  EXPECT_EQ(host_.log(), "could not install login item: cannot find executable path\n");
  EXPECT_FALSE(setLoginItem(host_, false)) << "removing a missing item reports it";
}

// --- dialogs and paths ------------------------------------------------------------------------

TEST(AppleScript, UserTextIsEscaped) {
  // A backslash and a quote are each escaped on their own, so the two characters \" become four:
  // \\\".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"}, {R"(a"b)", R"(a\"b)"}, {R"(a\b)", R"(a\\b)"}, {R"(\")", R"(\\\")"}, {"", ""}};
  for (const auto& [text, escaped] : cases) EXPECT_EQ(escAS(text), escaped) << text;
  EXPECT_NE(chooseFolderScript(R"(/Users/x/My "Q" \ F)").find(R"(default location (POSIX file "/Users/x/My \"Q\" \\ F"))"),
            std::string::npos);
  // Line ends stay as they are inside the quoted AppleScript text; only the quote in the title is
  // escaped.
  EXPECT_EQ(alertScript("T\"", "line\nnext"),
            "tell application \"System Events\" to activate\n"
            "display dialog \"line\nnext\" with title \"T\\\"\" buttons {\"OK\"} default button \"OK\" with icon caution");
}

TEST(AppleScript, ChosenFolderIsCleaned) {
  // White space around the output is trimmed, doubled slashes and "." parts are removed, and a
  // closing slash is dropped. The root is the exception and stays "/". Output without a path gives
  // an empty string.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/Users/me/Corvia/\n", "/Users/me/Corvia"}, {"  /a//b/./c/ \n", "/a/b/c"}, {"/\n", "/"}, {"\n", ""}, {"", ""}};
  for (const auto& [output, folder] : cases) EXPECT_EQ(chosenFolder(output), folder) << output;
}

TEST(Bundle, PathsTable) {
  EXPECT_TRUE(translocated("/private/var/folders/AppTranslocation/X/Corvia.app/Contents/MacOS/l"));
  EXPECT_FALSE(translocated("/Applications/Corvia Files.app/Contents/MacOS/l"));

  // The executable must sit exactly in <name>.app/Contents/MacOS. The rows after the first break
  // one part each: the .app ending, MacOS, then Contents. The last two have no bundle around them,
  // and every mismatch gives an empty path.
  const std::vector<std::pair<std::string, std::string>> bundles = {
      {"/Applications/Corvia Files.app/Contents/MacOS/l", "/Applications/Corvia Files.app"},
      {"/Applications/Corvia Files/Contents/MacOS/l", ""},
      {"/Applications/Corvia Files.app/Contents/Resources/l", ""},
      {"/Applications/Corvia Files.app/Other/MacOS/l", ""},
      {"/usr/local/bin/l", ""},
      {"l", ""}};
  for (const auto& [exe, bundle] : bundles) EXPECT_EQ(bundlePath(exe), fs::path(bundle)) << exe;
}

// --- folder icon ----------------------------------------------------------------------------

TEST(FolderIcon, ResourceForkLayout) {
  const std::string icon = "icns-data";  // N = 9
  const std::string fork = resourceFork(icon);
  // The expected bytes are assembled by hand, independently of resourceFork, in the order header,
  // data, map.
  std::string expected;
  // Appends the low bytes of the value, highest first, as the format is big-endian: 269 in 4 bytes
  // becomes 00 00 01 0d.
  const auto be = [&](std::uint32_t value, int bytes) {
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) expected += static_cast<char>((value >> shift) & 0xff);
  };
  // The header gives the data offset 256, the map offset 269 (256 plus a 4-byte length plus 9 icon
  // bytes), the data length 13 and the map length 50.
  be(256, 4), be(260 + 9, 4), be(4 + 9, 4), be(50, 4);
  // Fills the space after the 16-byte header up to offset 256, where the data begins.
  expected.append(240, '\0');
  // Each resource in the data area is preceded by its own length.
  be(9, 4);
  expected += icon;
  // The first 24 bytes of the map are left zero: room for a header copy, a handle, a file
  // reference and the attributes.
  expected.append(24, '\0');
  // Offsets from the start of the map: the type list at 28 and the name list at 50, which is the
  // map's end because there are no names. Counts are stored less one, so 0 means one type.
  be(28, 2), be(50, 2), be(0, 2);
  expected += "icns";
  // One resource, whose reference starts 10 bytes into the type list, after the 2-byte count and
  // the 8-byte type entry. The ID 0xBFB9 is -16455 as a signed number, the one used for custom
  // icons, and 0xFFFF means that it has no name.
  be(0, 2), be(10, 2), be(0xBFB9, 2), be(0xFFFF, 2), be(0, 4), be(0, 4);
  // Header and filler take 256 bytes, the length field 4 and the map 50, which makes 310 plus the
  // icon.
  ASSERT_EQ(expected.size(), 310u + 9);
  EXPECT_EQ(fork, expected);
}

class FakeIconHost final : public FolderIconHost {
 public:
  std::string readAttribute(const fs::path& path, std::string_view name) override {
    // An attribute that was not set reads as an empty string.
    return attributes[path.string() + "#" + std::string(name)];
  }
  bool writeAttribute(const fs::path& path, std::string_view name, std::string_view value) override {
    if (refuseWrites) return false;
    // Counts accepted writes only, which lets a test tell a skipped write from a repeated one.
    ++writes;
    attributes[path.string() + "#" + std::string(name)] = value;
    return true;
  }
  Status writeResourceFork(const fs::path& file, std::string_view bytes) override {
    if (refuseFork) return fail("no resource forks here");
    // The fork goes into a map and not to disk, so the icon file itself stays empty in these
    // tests.
    forks[file.string()] = bytes;
    return {};
  }
  std::uint16_t flags(const fs::path& path) {
    const std::string info = readAttribute(path, kFinderInfo);
    // The flags are bytes 8 and 9, high byte first; a shorter value counts as no flags. The casts
    // to unsigned char keep bytes from 0x80 upwards from turning negative.
    return info.size() < 10 ? 0 : static_cast<std::uint16_t>((static_cast<unsigned char>(info[8]) << 8) | static_cast<unsigned char>(info[9]));
  }

  // Keys are the path, a '#' and the attribute name.
  std::map<std::string, std::string> attributes;
  std::map<std::string, std::string> forks;
  int writes = 0;
  bool refuseWrites = false;
  bool refuseFork = false;
};

TEST(FolderIcon, FinderFlagKeepsOtherBytesAndSkipsWhenSet) {
  FakeIconHost host;
  // Bytes 8 and 9 start as 0x0100, a different flag, and the rest is filler. Setting the icon flag
  // 0x0400 must give 0x0500 and leave the filler untouched.
  std::string info(32, '\x11');
  info[8] = '\x01';
  info[9] = '\x00';
  host.attributes["/f#com.apple.FinderInfo"] = info;
  ASSERT_TRUE(setFinderFlag(host, "/f", kFlagCustomIcon));
  EXPECT_EQ(host.flags("/f"), 0x0500);
  EXPECT_EQ(host.attributes["/f#com.apple.FinderInfo"].substr(10), std::string(22, '\x11'));
  ASSERT_TRUE(setFinderFlag(host, "/f", kFlagCustomIcon));
  EXPECT_EQ(host.writes, 1) << "a flag already set is not written again";

  // A value too short to hold the flags is replaced by 32 zero bytes with the flag set, so "abc"
  // is not kept.
  host.attributes["/short#com.apple.FinderInfo"] = "abc";
  ASSERT_TRUE(setFinderFlag(host, "/short", kFlagInvisible));
  EXPECT_EQ(host.attributes["/short#com.apple.FinderInfo"], std::string("\0\0\0\0\0\0\0\0\x40\0", 10) + std::string(22, '\0'));

  host.refuseWrites = true;
  EXPECT_EQ(setFinderFlag(host, "/g", kFlagInvisible).error().message, "setxattr com.apple.FinderInfo on /g failed");
}

TEST(FolderIcon, AppliedThroughTheHiddenIconFile) {
  fixtures::TempDir dir;
  const fs::path folder = dir / "Corvia";
  fs::create_directory(folder);
  // The carriage return is part of the file name. The old content shows whether the file is really
  // replaced.
  ASSERT_TRUE(writeFile(folder / "Icon\r", "stale", 0600));
  FakeIconHost host;
  applyFolderIcon(host, dir.path(), folder.string(), "ICON");
  const fs::path iconFile = folder / "Icon\r";
  EXPECT_EQ(readFile(iconFile).value_or("x"), "") << "the icon file is recreated empty";
  EXPECT_EQ(host.forks[iconFile.string()], resourceFork("ICON"));
  // The two flags go to different places: the file is hidden, and the folder is told to use a
  // custom icon.
  EXPECT_EQ(host.flags(iconFile), kFlagInvisible);
  EXPECT_EQ(host.flags(folder), kFlagCustomIcon);

  // The icon file from the first run is still there, so this run must remove it when the fork
  // cannot be written.
  host.refuseFork = true;
  applyFolderIcon(host, dir.path(), folder.string(), "ICON");
  EXPECT_FALSE(fs::exists(iconFile)) << "no half-written icon file stays behind";

  host.refuseFork = false;
  host.refuseWrites = true;
  // Both flags were set by the first run and would be skipped as already set. Clearing them forces
  // new writes, which then fail.
  host.attributes.clear();
  applyFolderIcon(host, dir.path(), folder.string(), "ICON");
  // Both lines must appear, so a failure to hide the file does not stop the attempt to flag the
  // folder.
  EXPECT_EQ(readFile(dir / "launcher.log").value_or(""),
            "folder icon: could not hide Icon file: setxattr com.apple.FinderInfo on " + iconFile.string() + " failed\n"
            "folder icon: could not flag folder: setxattr com.apple.FinderInfo on " + folder.string() + " failed\n");

  // A fresh host starts with no forks, so the check below sees only these two calls: a missing
  // folder and an empty icon must each do nothing.
  FakeIconHost untouched;
  applyFolderIcon(untouched, dir.path(), (dir / "missing").string(), "ICON");
  applyFolderIcon(untouched, dir.path(), folder.string(), "");
  EXPECT_TRUE(untouched.forks.empty());
}

// --- relaunch -------------------------------------------------------------------------------

TEST(Relaunch, StartsOnlyWhenNothingServesAndWaitsForIt) {
  struct Case {
    std::vector<bool> up;  // successive answers of serverUp; false after the list ends
    bool relaunchWorks;
    int relaunches;
    int pauses;
  };
  // In the second row the first answer leads to a relaunch, the next two false answers cost one
  // pause each, and the fourth ends the wait. A server that stays down is given up after 40
  // pauses, and a failed relaunch is not waited for at all.
  const std::vector<Case> cases = {
      {{true}, true, 0, 0},
      {{false, false, false, true}, true, 1, 2},
      {{false}, true, 1, 40},
      {{false}, false, 1, 0},
  };
  for (const auto& c : cases) {
    std::size_t checks = 0;
    int relaunches = 0;
    int pauses = 0;
    // The callbacks are the server check, the relaunch and the pause, in that order. Testing the
    // index before reading makes every answer after the end of the list false.
    ensureRunning({[&] { return checks < c.up.size() && c.up[checks++]; },
                   [&] { ++relaunches; return c.relaunchWorks; },
                   [&] { ++pauses; }});
    EXPECT_EQ(relaunches, c.relaunches);
    EXPECT_EQ(pauses, c.pauses);
  }
}

}  // namespace
}  // namespace corvia::launcher::desktop
