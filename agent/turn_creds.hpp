// TURN credentials: the service-issued one (renewed before expiry and cached in "turn.json"),
// and the fallback ladder that answers which credentials a new peer connection uses.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "agent/config.hpp"
#include "agent/identity.hpp"
#include "agent/post_json.hpp"
#include "common/error.hpp"

namespace corvia::agent {

using SystemTime = std::chrono::system_clock::time_point;

inline constexpr std::string_view kTURNCredentialsPath = "/api/device/turn/credentials";
inline constexpr std::string_view kTURNCacheFile = "turn.json";
// A credential with this much validity left or less is neither handed out nor loaded.
inline constexpr std::chrono::minutes kTURNMinValidity{5};
inline constexpr std::chrono::hours kLocalTURNLifetime{6};
inline constexpr std::chrono::hours kTURNRenewalLead{1};
inline constexpr std::chrono::seconds kTURNMinRenewalWait{60};
inline constexpr std::chrono::minutes kTURNRetryWait{5};

// What the TURN server is given: a user name and its password.
struct TURNUser {
  std::string username;
  std::string credential;  // never logged
  friend bool operator==(const TURNUser&, const TURNUser&) = default;
};

// A service-issued credential; also the record of the cache file.
struct TURNCreds {
  std::string Username;
  std::string Credential;  // never logged
  SystemTime Expiry;
};

// The coturn --use-auth-secret scheme: user "<expiry unix seconds>:<device id>", password
// Base64(HMAC-SHA1(secret, user)).
TURNUser generateTURNCredentials(std::string_view secret, std::string_view deviceID, std::chrono::seconds lifetime,
                                 SystemTime now = std::chrono::system_clock::now());

// "2006-01-02T15:04:05.999999999+07:00" in the local zone ("Z" when it is UTC), trailing zeros
// of the fraction dropped.
std::string formatRFC3339Nano(SystemTime when);
Result<SystemTime> parseRFC3339(std::string_view text);

std::string encodeTURNCreds(const TURNCreds& creds);
Result<TURNCreds> decodeTURNCreds(std::string_view text);

// How long after a successful fetch the next one is due: an hour before expiry, at least 60 s.
std::chrono::nanoseconds renewalDelay(SystemTime expiry, SystemTime now);

// The current service-issued credential, its cache file and its renewal. One per agent; safe
// to ask from any thread while the refresh task runs.
class TURNCredStore {
 public:
  using Clock = std::function<SystemTime()>;

  explicit TURNCredStore(CredentialDir dir, Clock now = [] { return std::chrono::system_clock::now(); });

  // The fallback ladder, afresh on every call: the service's credential while it is valid for
  // more than 5 minutes, else a locally made one when the config has a TURN secret, else none.
  [[nodiscard]] std::optional<TURNUser> currentTURNCreds(const Config& cfg) const;

  void loadTURNCredsCache();
  void saveTURNCredsCache(const TURNCreds& creds) const;
  Status fetchTURNCreds(const Config& cfg, const PostJSON& postJSON);
  // Loads the cache once, then fetches and renews until a stop is requested.
  void turnCredsRefreshLoop(std::stop_token stop, const Config& cfg, const PostJSON& postJSON);

 private:
  [[nodiscard]] std::shared_ptr<const TURNCreds> current() const;
  void publish(TURNCreds creds);

  CredentialDir dir_;
  Clock now_;
  mutable std::mutex currentMutex_;
  std::shared_ptr<const TURNCreds> current_;  // replaced whole, never changed in place
};

}  // namespace corvia::agent
