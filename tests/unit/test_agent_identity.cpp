// Device id from interfaces, the saved id and secret, and the version record.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "agent/identity.hpp"
#include "common/files.hpp"
#include "tests/unit/temp_dir.hpp"

namespace corvia::agent {
namespace {

using fixtures::TempDir;

// Checks the identity a device keeps between runs: an id derived from its network interfaces, the
// saved id and secret, and the version record. The id rules run on interface lists built by mac
// and nic, and one test reads the real interfaces of the machine. The file tests point a
// CredentialDir at a TempDir, plant or damage files with write, call the reader or writer, and
// then look at the content and at the mode, which modeOf reports and currentUmask helps to
// predict.
std::string mac(std::initializer_list<unsigned char> bytes) { return std::string(bytes.begin(), bytes.end()); }

// The hardware address is raw bytes, not text, and an empty string means the interface has none.
// The third field stays false in every interface built here, so no case relies on it being set.
NetInterface nic(std::string name, std::string hardware, std::vector<std::string> addresses = {},
                 bool loopback = false) {
  return {std::move(name), loopback, false, std::move(hardware), std::move(addresses)};
}

TEST(GetDeviceID, PrefersNamedInterfacesThenRealOnesThenTheFirstVirtual) {
  const std::string a = mac({0xb8, 0x27, 0xeb, 0x01, 0x02, 0x0a});
  // The zero byte is kept, because the string is built from a range rather than a C string: these
  // six bytes give "rpi-0242AC110002".
  const std::string b = mac({0x02, 0x42, 0xac, 0x11, 0x00, 0x02});
  const std::string c = mac({0x0a, 0x00, 0x27, 0x00, 0x00, 0x00});
  struct Case {
    std::string what;
    std::vector<NetInterface> interfaces;
    std::string id;  // empty: fails
  };
  const std::vector<Case> cases = {
      {"wlan0 before eth0, down or not", {nic("eth0", b), nic("wlan0", a)}, "rpi-B827EB01020A"},
      {"preferred name without an address is passed over", {nic("wlan0", ""), nic("eno1", b)}, "rpi-0242AC110002"},
      {"loopback and empty addresses are skipped", {nic("lo", a, {}, true), nic("tun0", ""), nic("eno1", b)},
       "rpi-0242AC110002"},
      {"a real interface wins over an earlier virtual one", {nic("docker0", a), nic("eno1", b)}, "rpi-0242AC110002"},
      {"only virtual ones: the first listed", {nic("docker0", b), nic("vboxnet0", c)}, "rpi-0242AC110002"},
      {"br- anywhere in the name is virtual", {nic("xbr-1", a), nic("eno1", b)}, "rpi-0242AC110002"},
      {"names compare without case", {nic("VMnet8", a), nic("eno1", b)}, "rpi-0242AC110002"},
      {"host-only networks are virtual", {nic("eno2", a, {"192.168.56.1/24"}), nic("eno1", b)}, "rpi-0242AC110002"},
      {"WSL network is virtual", {nic("eth1", a, {"172.31.176.1/20"}), nic("eno1", b)}, "rpi-0242AC110002"},
      {"nothing with an address", {nic("lo", "", {}, true)}, ""},
  };
  for (const auto& [what, interfaces, id] : cases) {
    const auto got = getDeviceID(interfaces);
    if (id.empty()) {
      // Must stop the test on success, since error() may be read only when there is no value.
      ASSERT_FALSE(got) << what;
      EXPECT_EQ(got.error().message, "no network interface with MAC address found");
    } else {
      EXPECT_EQ(got.value_or("(failed)"), id) << what;
    }
  }
}

TEST(GetDeviceID, ReadsThisMachinesInterfaces) {
  const auto interfaces = listInterfaces();
  ASSERT_TRUE(interfaces) << interfaces.error().message;
  const auto loopback = std::ranges::find(*interfaces, std::string("lo"), &NetInterface::name);
  // The iterator is dereferenced below, so a machine without "lo" has to end the test here.
  ASSERT_NE(loopback, interfaces->end());
  EXPECT_TRUE(loopback->loopback);
  EXPECT_TRUE(loopback->hardwareAddress.empty());
  // Addresses carry their prefix length, the same form as the addresses in the table above.
  EXPECT_NE(std::ranges::find(loopback->addresses, std::string("127.0.0.1/8")), loopback->addresses.end());
}

// Opening the stream truncates an existing file but leaves its mode alone. The temporary stream
// closes at the end of the statement, so the text is on disk before the caller goes on.
void write(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

mode_t currentUmask() {
  // The mask can be read only by setting it, so it is put back at once; it belongs to the whole
  // process.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

mode_t modeOf(const std::filesystem::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  // Drops the file type and keeps the permission bits: st_mode 0100644 becomes 0644.
  return info.st_mode & 07777;
}

TEST(SavedDeviceID, AcceptsOnlyTheTwoFormsTrimmed) {
  const TempDir dir;
  const CredentialDir credentials(dir.path());
  // With no file yet the answer is an empty id, the same as for a file whose text is refused.
  EXPECT_EQ(readSavedDeviceID(credentials), "");
  for (const auto& [text, id] : std::vector<std::pair<std::string, std::string>>{
           {"  pc-ABC123\n", "pc-ABC123"}, {"rpi-B827EB01020A", "rpi-B827EB01020A"}, {"PC-ABC123\n", ""},
           {"device\n", ""}}) {
    write(dir / "device.id", text);
    EXPECT_EQ(readSavedDeviceID(credentials), id) << text;
  }
}

TEST(SavedDeviceID, IsWrittenWithALineFeedKeepingAnExistingMode) {
  const TempDir dir;
  const CredentialDir credentials(dir / "creds");
  saveDeviceID(credentials, "pc-1");
  // The modes asked for are 0700 and 0644, and the umask still applies: a umask of 077 turns the
  // file's 0644 into 0600.
  EXPECT_EQ(modeOf(dir / "creds"), 0700u & ~currentUmask());
  EXPECT_EQ(modeOf(dir / "creds" / "device.id"), 0644u & ~currentUmask());
  ::chmod((dir / "creds" / "device.id").c_str(), 0640);
  saveDeviceID(credentials, "pc-2");
  EXPECT_EQ(readFile(dir / "creds" / "device.id").value_or(""), "pc-2\n");
  // The second save replaces the text but leaves the 0640 set in between.
  EXPECT_EQ(modeOf(dir / "creds" / "device.id"), 0640u);
}

TEST(DeviceSecret, KeepsALongEnoughSecretAndReplacesAShortOneOwnerOnly) {
  const TempDir dir;
  const CredentialDir credentials(dir / "creds");
  const auto made = getOrCreateDeviceSecret(credentials);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->size(), 64u);
  EXPECT_EQ(made->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(readFile(dir / "creds" / "device.key").value_or(""), *made + "\n");
  EXPECT_EQ(modeOf(dir / "creds" / "device.key"), 0600u);
  // The second call reads the file back instead of making a new secret, although the file ends in
  // a line feed.
  EXPECT_EQ(getOrCreateDeviceSecret(credentials).value_or(""), *made);

  // Neither hexadecimal nor 64 long, yet it is kept once trimmed: an existing secret is judged by
  // its length, not its alphabet.
  const std::string forty(40, 'Z');
  write(dir / "creds" / "device.key", " " + forty + "\n");
  EXPECT_EQ(getOrCreateDeviceSecret(credentials).value_or(""), forty);

  // One character below 32 and readable by others. The secret must be replaced and the mode
  // tightened to 0600, unlike device.id, which keeps the mode it had.
  write(dir / "creds" / "device.key", std::string(31, 'a'));
  ::chmod((dir / "creds" / "device.key").c_str(), 0644);
  const auto replaced = getOrCreateDeviceSecret(credentials);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->size(), 64u);
  EXPECT_EQ(modeOf(dir / "creds" / "device.key"), 0600u);
}

TEST(Version, RoundTripsAndFallsBackToZero) {
  const TempDir dir;
  const CredentialDir credentials(dir.path());
  EXPECT_EQ(readVersion(credentials), "0.0.0");
  // Broken JSON, the wrong top-level type, an empty version and a version that is a number all
  // read as "0.0.0", the same as no file.
  for (const std::string bad : {"{", "[]", R"({"version": ""})", R"({"version": 3})"}) {
    write(dir / "version.json", bad);
    EXPECT_EQ(readVersion(credentials), "0.0.0") << bad;
  }
  ASSERT_TRUE(writeVersion(credentials, "2.4.1"));
  EXPECT_EQ(readVersion(credentials), "2.4.1");
  const std::string text = readFile(dir / "version.json").value_or("");
  // Pins the exact layout: a two-space indent, version before updated_at, a time ending in Z and
  // no line feed after the closing brace.
  EXPECT_TRUE(text.starts_with("{\n  \"version\": \"2.4.1\",\n  \"updated_at\": \"")) << text;
  EXPECT_TRUE(text.ends_with("Z\"\n}")) << text;
}

}  // namespace
}  // namespace corvia::agent
