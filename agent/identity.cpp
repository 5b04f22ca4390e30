// Device id from the hardware addresses, the device secret, and the version record.
#include "agent/identity.hpp"

#include <array>
#include <cstdlib>
#include <ctime>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace corvia::agent {
namespace {

// In order of rank: getDeviceID tries each name against the whole interface list before it moves
// to the next name.
constexpr std::array<std::string_view, 4> kPreferredInterfaces = {"wlan0", "eth0", "en0", "wlan1"};
// Searched for anywhere in the lower-cased name, so new entries must be lower case. "vEthernet"
// becomes "vethernet" and matches "veth".
constexpr std::array<std::string_view, 8> kVirtualNameParts = {"vbox",   "virtualbox", "vmnet", "vmware",
                                                                "docker", "veth",       "br-",   "virbr"};
// Host-only networks of VirtualBox and of Hyper-V/WSL.
constexpr std::array<std::string_view, 2> kVirtualNetworks = {"192.168.56.", "172.31.176."};
// Counted in raw bytes: 32 of them become 64 hexadecimal digits. kMinSecretLength below counts
// characters of the saved text instead.
constexpr std::size_t kSecretBytes = 32;
constexpr std::size_t kMinSecretLength = 32;
constexpr std::string_view kNoVersion = "0.0.0";

// Takes the raw address bytes, not their printed form, and writes the high half of each byte
// first: the bytes b8 27 eb 01 02 03 give "rpi-B827EB010203".
std::string idFromHardwareAddress(std::string_view address) {
  std::string id = "rpi-";
  for (const char byte : address) {
    static constexpr std::string_view kDigits = "0123456789ABCDEF";
    // Plain char may be signed, and a byte such as 0xB8 would then be negative and index outside
    // the digit table. As unsigned it gives 11 and 8, so "B8".
    const auto value = static_cast<unsigned char>(byte);
    id += kDigits[value >> 4];
    id += kDigits[value & 0x0F];
  }
  return id;
}

bool isVirtual(const NetInterface& interface) {
  const std::string name = toLowerASCII(interface.name);
  for (const auto part : kVirtualNameParts) {
    if (name.find(part) != std::string::npos) return true;
  }
  for (const auto& address : interface.addresses) {
    for (const auto network : kVirtualNetworks) {
      // The networks end in a dot, so this text comparison matches whole octets only.
      if (address.starts_with(network)) return true;
    }
  }
  return false;
}

// RFC 3339 in UTC with whole seconds, as "2006-01-02T15:04:05Z".
}  // namespace

CredentialDir CredentialDir::fromEnvironment() {
  const char* dir = std::getenv("CORVOS_CONFIG_DIR");
  return CredentialDir(dir != nullptr && *dir != '\0' ? dir : std::string(kDefaultCredentialDir));
}

// A missing file, an unreadable one and an id of another form all give the empty string, which
// makes start-up derive a new id.
std::string readSavedDeviceID(const CredentialDir& dir) {
  auto text = readFile(dir.getCredentialPath("device.id"));
  if (!text) return {};
  std::string id = trimSpace(*text);
  return id.starts_with("rpi-") || id.starts_with("pc-") ? id : std::string();
}

// The result of makeDirs is dropped on purpose: if the directory is missing, the write below fails
// as well and that failure is logged.
void saveDeviceID(const CredentialDir& dir, const std::string& id) {
  (void)makeDirs(dir.path(), 0700);
  const auto path = dir.getCredentialPath("device.id");
  if (auto written = overwriteFile(path, id + "\n", 0644); !written) {
    agentLog("Main", "WARNING: cannot write " + path.string() + ": " + written.error().message);
  }
}

Result<std::string> getDeviceID(const std::vector<NetInterface>& interfaces) {
  // The names form the outer loop, so rank beats list order: with eth0 listed before wlan0, wlan0
  // still gives the id. Changing this order would change the id of a device that has none saved.
  for (const auto preferred : kPreferredInterfaces) {
    for (const auto& interface : interfaces) {
      if (interface.name == preferred && !interface.hardwareAddress.empty()) {
        return idFromHardwareAddress(interface.hardwareAddress);
      }
    }
  }
  const NetInterface* fallback = nullptr;
  for (const auto& interface : interfaces) {
    if (interface.loopback || interface.hardwareAddress.empty()) continue;
    if (!isVirtual(interface)) return idFromHardwareAddress(interface.hardwareAddress);
    // Remembers just the first virtual interface, and the loop goes on because a real one may
    // still follow.
    if (fallback == nullptr) fallback = &interface;
  }
  if (fallback != nullptr) return idFromHardwareAddress(fallback->hardwareAddress);
  return fail("no network interface with MAC address found");
}

Result<std::string> getDeviceID() {
  auto interfaces = listInterfaces();
  if (!interfaces) return std::unexpected(interfaces.error());
  return getDeviceID(*interfaces);
}

Result<std::string> getOrCreateDeviceSecret(const CredentialDir& dir) {
  const auto path = dir.getCredentialPath("device.key");
  if (auto saved = readFile(path)) {
    // The length is measured after trimming, so the newline written with the secret does not
    // count. A shorter secret is replaced, not extended.
    if (std::string secret = trimSpace(*saved); secret.size() >= kMinSecretLength) return secret;
  }
  // randomBytes never returns weak bytes: without the system's source the process ends.
  const std::string secret = hexEncode(randomBytes(kSecretBytes));
  // Failing to store the secret fails the whole call; a secret used but not kept would be a
  // different one at the next start.
  if (auto made = makeDirs(dir.path(), 0700); !made) {
    return fail("failed to create " + dir.path().string() + ": " + made.error().message);
  }
  // Always owner-only, also when a shorter secret was kept in a file others could read.
  if (auto written = writeFile(path, secret + "\n", 0600); !written) {
    return fail("failed to write " + path.string() + ": " + written.error().message);
  }
  agentLog("Main", "Generated new DEVICE_SECRET, saved to " + path.string());
  return secret;
}

std::string readVersion(const CredentialDir& dir) {
  const auto text = readFile(dir.getCredentialPath("version.json"));
  if (!text) return std::string(kNoVersion);
  const auto parsed = parseJSON(*text);
  if (!parsed || !parsed->is_object()) return std::string(kNoVersion);
  const auto found = parsed->find("version");
  // The order matters: the end test guards the dereference, and the type test guards get, which
  // throws for a value that is not a string.
  if (found == parsed->end() || !found->is_string() || found->get<std::string>().empty()) {
    return std::string(kNoVersion);
  }
  return found->get<std::string>();
}

Status writeVersion(const CredentialDir& dir, std::string_view version) {
  const OrderedJSON info{{"version", version}, {"updated_at", rfc3339(std::chrono::system_clock::now())}};
  // The directory comes first because the file is written into it; either failure is returned to
  // the caller, unlike in saveDeviceID.
  if (auto made = makeDirs(dir.path(), 0755); !made) return made;
  return overwriteFile(dir.getCredentialPath("version.json"), info.dump(2), 0644);
}

}  // namespace corvia::agent
