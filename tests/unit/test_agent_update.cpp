// The updater's decisions: version order, where archive entries land, backup and executable
// names, the download URL and its outcomes, and what a lock left at start does without a backup.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/update_archive.hpp"
#include "agent/update_files.hpp"
#include "agent/update_flow.hpp"
#include "agent/update_recovery.hpp"
#include "agent/update_service.hpp"
#include "agent/update_settings.hpp"
#include "common/files.hpp"
#include "tests/unit/scoped_env.hpp"
#include "tests/unit/temp_dir.hpp"
#include "tests/unit/test_http_server.hpp"

namespace corvia::agent {
namespace {

using fixtures::ScopedEnv;
using fixtures::TempDir;

// Checks the decisions an update rests on, mostly as tables of inputs and expected results:
// whether an offer is newer, where an archive entry may land, and which URL is fetched. The
// download runs against a loopback server, and lock recovery against a temporary directory, so
// both can be judged by the files they leave behind. Credentials are followed through URLs and
// error texts, because they travel in the query string.
TEST(UpdateVersion, ComparesPartByPartAsNumbers) {
  struct Case {
    std::string installed;
    std::string offered;
    bool newer;
  };
  // Parts compare by value, so 10 beats 9 and 006 equals 6, and a missing part counts as zero, so
  // 1.2 equals 1.2.0. A pre-release sorts below its release. The 20-digit parts don't fit in 64
  // bits and must still be ordered correctly. An offer that isn't a valid version is never newer,
  // even than 0.0.0.
  const std::vector<Case> cases = {
      {"1.9.0", "1.10.0", true},     {"1.10.0", "1.9.0", false},  {"1.2.9", "1.2.10", true},
      {"1.2.006", "1.2.006", false}, {"1.2.006", "1.2.007", true}, {"1.2.6", "1.2.006", false},
      {"0.0.0", "0.0.1", true},      {"1.2", "1.2.0", false},      {"1.2", "1.2.1", true},
      {"1.3.0-rc1", "1.3.0", true},  {"1.3.0", "1.3.0-rc1", false}, {"1.3.0-rc1", "1.3.0-rc2", true},
      {"99999999999999999999.0", "100000000000000000000.0", true},
      {"garbage", "0.0.1", true},  // an unreadable record counts as nothing installed
      {"0.0.0", "", false},          {"0.0.0", "2.0/../../x", false}, {"0.0.0", "..", false},
      {"0.0.0", "1..2", false},      {"0.0.0", "1.2 ", false},
  };
  for (const auto& [installed, offered, newer] : cases) {
    EXPECT_EQ(versionLess(installed, offered), newer) << installed << " < " << offered;
  }
  EXPECT_TRUE(isVersion("1.2.006"));
  EXPECT_TRUE(isVersion("2.0.0+build_7"));
  // Separators of either kind are refused; a version becomes a path segment of the download URL.
  EXPECT_FALSE(isVersion("2.0/x"));
  EXPECT_FALSE(isVersion("2.0\\x"));
}

TEST(UpdateArchive, EntryNamesStayBelowTheDestination) {
  // Both slash styles separate parts, and leading ones are dropped, which makes absolute names
  // relative. A .. removes the part before it: a/../b goes from a to nothing to b. In a/../../x
  // the second .. has nothing left to remove, so the entry is refused, as is a name that ends up
  // empty.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"flask/app.py", "flask/app.py"},
      {"flask\\static\\app.js", "flask/static/app.js"},
      {"/etc/x", "etc/x"},
      {"\\\\server\\share\\x", "server/share/x"},
      {"./a//b/./c", "a/b/c"},
      {"a/../b", "b"},
      {"dir/", "dir"},
      {"../../etc/x", std::nullopt},
      {"..\\evil", std::nullopt},
      {"a/../../x", std::nullopt},
      {"a/..", std::nullopt},
      {"", std::nullopt},
      {"./", std::nullopt},
      {"/", std::nullopt},
      {"..", std::nullopt},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(confineEntryName(name), expected) << name;
}

TEST(UpdateFiles, BackupNamesCarryTheZeroPaddedLocalTime) {
  // std::tm counts years from 1900 and months from 0, hence the two subtractions.
  const auto at = [](int year, int month, int day, int hour, int minute, int second) {
    std::tm when{};
    when.tm_year = year - 1900;
    when.tm_mon = month - 1;
    when.tm_mday = day;
    when.tm_hour = hour;
    when.tm_min = minute;
    when.tm_sec = second;
    return when;
  };
  EXPECT_EQ(backupName(at(2024, 1, 31, 23, 59, 59)), "backup_20240131_235959");
  EXPECT_EQ(backupName(at(2024, 2, 2, 3, 4, 5)), "backup_20240202_030405");
}

TEST(UpdateSettings, OwnExecutableIsThePathTheProcessWasStartedAs) {
  TempDir bin;
  const auto tool = bin / "corvos_agent";
  ASSERT_TRUE(writeFile(tool, "#!/bin/sh\n", 0755));
  // PATH holds just the temporary directory, so an agent installed on the machine can't be found
  // by accident.
  const ScopedEnv path("PATH", bin.path().string());
  const std::filesystem::path start = "/srv/start";
  EXPECT_EQ(startedExecutable("/usr/local/bin/corvos_agent", start), "/usr/local/bin/corvos_agent");
  // A name containing a slash is resolved against the start directory and not looked up in PATH.
  EXPECT_EQ(startedExecutable("./corvos_agent", start), "/srv/start/corvos_agent");
  EXPECT_EQ(startedExecutable("bin/corvos_agent", start), "/srv/start/bin/corvos_agent");
  // A bare name is searched for in PATH, as a shell would do, and not in the start directory.
  EXPECT_EQ(startedExecutable("corvos_agent", start), tool);
  EXPECT_EQ(startedExecutable("missing_agent", start), "");
  EXPECT_EQ(startedExecutable("", start), "");
  // Without a start directory a relative name can't be resolved, and the result is empty rather
  // than a guess.
  EXPECT_EQ(startedExecutable("./corvos_agent", ""), "");
}

TEST(UpdateService, DownloadURLCarriesEscapedCredentialsOnlyToTheService) {
  const Config cfg{.VPSURL = "http://svc", .DeviceID = "pc-1", .DeviceSecret = "a&b+c/d e=", .FlaskURL = {},
                   .TURNSecret = {}};
  // In a&b+c/d e= the & becomes %26, + becomes %2B, / becomes %2F, the space becomes + and =
  // becomes %3D.
  const std::string credentials = "device_id=pc-1&device_secret=a%26b%2Bc%2Fd+e%3D";
  EXPECT_EQ(firmwareURL(cfg, "2.0.0", ""), "http://svc/api/firmware/download/2.0.0?" + credentials);
  EXPECT_EQ(firmwareURL(cfg, "2.0.0", "/files/r.zip"), "http://svc/files/r.zip?" + credentials);
  // The path already has a query, so the credentials are joined with & instead of a second
  // question mark.
  EXPECT_EQ(firmwareURL(cfg, "2.0.0", "/files/r.zip?v=2"), "http://svc/files/r.zip?v=2&" + credentials);
  // An absolute URL is used as it stands, so another host never receives the device secret.
  EXPECT_EQ(firmwareURL(cfg, "2.0.0", "https://cdn.example/r.zip?sig=1"), "https://cdn.example/r.zip?sig=1");
  EXPECT_EQ(withoutQuery(firmwareURL(cfg, "2.0.0", "")), "http://svc/api/firmware/download/2.0.0");
}

// Every outcome of the download, against a server on loopback: the archive kept only when it
// arrived whole, the refusal's first 512 bytes, and no error text carrying the secret.
TEST(UpdateService, DownloadKeepsOnlyAWholeArchiveAndNeverShowsTheSecret) {
  TempDir dir;
  const std::string refusal(600, 'r');
  fixtures::TestServer server([&](const fixtures::SeenRequest& seen, int fd) -> std::string {
    if (seen.target.starts_with("/refused")) return fixtures::reply(404, refusal);
    // The /cut reply promises 100 bytes and sends 10. Shutting down the write side then ends the
    // stream, so the client sees a short body instead of waiting for the rest.
    if (!seen.target.starts_with("/cut")) return fixtures::reply(200, "zip bytes");
    (void)fixtures::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b");
    ::shutdown(fd, SHUT_WR);
    return {};
  });
  const std::string origin = server.url("");
  const std::string secret = "a&b+c/d e=";
  UpdateService service(Config{.VPSURL = origin, .DeviceID = "pc-1", .DeviceSecret = secret, .FlaskURL = {},
                               .TURNSecret = {}});

  const auto saved = service.downloadFirmware("2.0.0", "", dir.path());
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(saved->parent_path(), dir.path());
  EXPECT_TRUE(saved->filename().string().starts_with("corvos_fw_") && saved->extension() == ".zip") << *saved;
  EXPECT_EQ(readFile(*saved).value_or(""), "zip bytes");
  // Removed so that the count at the end covers just what the failed downloads leave.
  std::filesystem::remove(*saved);

  // Takes a port that was just in use and lets the server go out of scope, so a connection to it
  // should be refused.
  const int closed = [] {
    fixtures::TestServer gone([](const fixtures::SeenRequest&, int) { return std::string(); });
    return std::stoi(gone.url("").substr(std::string("http://127.0.0.1:").size()));
  }();
  struct Case {
    std::string url;
    std::filesystem::path tempDir;
    std::string error;  // prefix
  };
  // In order: a refusal with its body cut to 512 bytes, a truncated body, a temporary directory
  // that doesn't exist, and a dead port. The last URL carries the raw secret in its query, and the
  // expected text shows that URL without the query.
  const std::vector<Case> cases = {
      {"/refused", dir.path(), "status 404: " + refusal.substr(0, 512)},
      {"/cut", dir.path(), "write: Get \"" + origin + "/cut\": "},
      {"/whole", dir / "missing", "write: open " + (dir / "missing").string() + "/corvos_fw_"},
      {"http://127.0.0.1:" + std::to_string(closed) + "/x?device_secret=" + secret, dir.path(),
       "GET: Get \"http://127.0.0.1:" + std::to_string(closed) + "/x\": "},
  };
  for (const auto& [url, tempDir, error] : cases) {
    const auto failed = service.downloadFirmware("2.0.0", url, tempDir);
    ASSERT_FALSE(failed) << url;
    // Only the start is compared, since what follows is a system message or a generated file name.
    EXPECT_TRUE(failed.error().message.starts_with(error)) << failed.error().message;
    EXPECT_EQ(failed.error().message.find("a&b"), std::string::npos) << failed.error().message;
    // The secret could leak raw or in its query-escaped form, so both spellings are looked for.
    EXPECT_EQ(failed.error().message.find("a%26b"), std::string::npos) << failed.error().message;
  }
  // No partial archive may remain after a failure, not even from /cut, where some bytes did
  // arrive.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 0);
}

// A lock left at start with no backup, or one that does not decode: nothing is restored or
// restarted, and only the readable lock goes.
TEST(UpdateRecovery, LockWithoutBackupIsDroppedAndAnUnreadableOneStays) {
  TempDir dir;
  UpdateSettings settings{.lockPath = dir / "update.lock", .flaskDir = dir / "flask", .backupRoot = dir.path(),
                          .tempDir = dir.path(), .credentials = CredentialDir(dir / "creds"), .ownExecutable = {}};
  ASSERT_TRUE(makeDirs(settings.flaskDir, 0755));
  ASSERT_TRUE(writeFile(settings.flaskDir / "app.py", "old", 0644));

  // The empty last argument records that no backup had been made when the lock was written.
  ASSERT_TRUE(writeLock(settings.lockPath, "2.0.0", ""));
  const auto lock = readLock(settings.lockPath);
  ASSERT_TRUE(lock) << lock.error().message;
  EXPECT_EQ(lock->Version, "2.0.0");
  EXPECT_EQ(lock->BackupDir, "");
  // The time itself varies from run to run, so its length is checked: 20 characters, which leaves
  // no room for a fraction.
  EXPECT_EQ(lock->StartedAt.size(), std::string("2024-01-31T23:59:59Z").size());
  checkUpdateLock(settings);
  EXPECT_FALSE(std::filesystem::exists(settings.lockPath));
  EXPECT_EQ(readFile(settings.flaskDir / "app.py").value_or(""), "old");

  // A truncated object, a version of the wrong type and a root that isn't an object.
  for (const std::string text : {"{\"version\": \"2.0", "{\"version\": 2}", "[]"}) {
    ASSERT_TRUE(writeFile(settings.lockPath, text, 0644));
    checkUpdateLock(settings);
    // The lock must keep its exact bytes, so it is neither deleted nor rewritten.
    EXPECT_EQ(readFile(settings.lockPath).value_or(""), text);
  }
  EXPECT_EQ(readFile(settings.flaskDir / "app.py").value_or(""), "old");
}

}  // namespace
}  // namespace corvia::agent
