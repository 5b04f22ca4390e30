// The device identity files.
#include "launcher/identity.hpp"

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/text.hpp"

namespace corvia::launcher {

// Loads the device id and secret and replaces each one separately, so a missing key does not
// change an id that is still good. An id passes by its "pc-" prefix alone, a secret by not being
// empty.
Identity ensureIdentity(const std::filesystem::path& dir) {
  (void)makeDirs(dir, 0755);
  Identity identity{readTrim(dir / "device.id"), readTrim(dir / "device.key")};
  if (!identity.deviceId.starts_with("pc-")) {
    identity.deviceId = "pc-" + toUpperASCII(randHex(6));
    (void)writeFile(dir / "device.id", identity.deviceId, 0600);
  }
  if (identity.secret.empty()) {
    identity.secret = randHex(32);
    (void)writeFile(dir / "device.key", identity.secret, 0600);
  }
  return identity;
}

}  // namespace corvia::launcher
