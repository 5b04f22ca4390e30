// TURN credentials: local generation, the cache file, the service fetch, renewal timing and
// the fallback ladder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "agent/turn_creds.hpp"
#include "common/files.hpp"
#include "tests/unit/fake_service.hpp"
#include "tests/unit/temp_dir.hpp"

namespace corvia::agent {
namespace {

using namespace std::chrono_literals;
using fixtures::FakeService;
using fixtures::reply;
using fixtures::TempDir;

// Drives the TURN credential code from password generation to the renewal thread, with time frozen
// at this instant unless a test moves its clock. A fake service stands in for the network, and
// each store works in a temporary directory. Credentials enter a store by a fetch or from the
// cache file and are read back through the ladder, which prefers them while they have more than
// five minutes left and otherwise generates a local pair if a secret is set. Log text is captured
// from stderr, to check both what is reported and that secrets stay out.
const SystemTime kNow{1'700'000'000s};

// An empty turnSecret removes the local step from the ladder, so a test that passes "" sees
// service or cached credentials, or nothing.
Config configWithSecret(std::string turnSecret) {
  return {"http://127.0.0.1:1", "rpi-B827EB01020A", "device-secret-value", "http://127.0.0.1:5000",
          std::move(turnSecret)};
}

// Sets TZ for one test and restores it afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    // The value is copied into a string because the pointer from getenv may stop being valid once
    // setenv changes the variable.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // An unset TZ differs from an empty one, so the variable is removed when there was none before.
  // The C library keeps its own zone state, hence the tzset after the change.
  ~ScopedTimeZone() {
    if (saved_) ::setenv("TZ", saved_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // Empty when TZ was not set at construction.
  std::optional<std::string> saved_;
};

TEST(GenerateTURNCredentials, MatchesTheTimeLimitedSecretScheme) {
  // Expected password computed separately: base64(HMAC-SHA1("coturn-shared-secret", user)).
  const auto user = generateTURNCredentials("coturn-shared-secret", "rpi-B827EB01020A", 6h, kNow);
  // The number is the expiry in Unix seconds: 1700000000 plus 6 * 3600 gives 1700021600.
  EXPECT_EQ(user.username, "1700021600:rpi-B827EB01020A");
  EXPECT_EQ(user.credential, "sZgKFudVO+GzrAeYYXKaamtrB0C=");
}

TEST(RFC3339, FormatsInTheLocalZoneAndParsesBack) {
  struct Case {
    const char* zone;
    SystemTime when;
    std::string text;
  };
  // POSIX zone strings count hours west of Greenwich as positive, so XST-02 is two hours east and
  // prints +02:00, while XST+05:30 prints -05:30. Fractions lose their trailing zeros: 500ms
  // becomes .5, and a whole second has no fraction at all.
  const std::vector<Case> cases = {
      {"UTC", kNow, "2023-11-14T22:13:20Z"},
      {"UTC", kNow + 500ms, "2023-11-14T22:13:20.5Z"},
      {"UTC", kNow + 123456789ns, "2023-11-14T22:13:20.123456789Z"},
      {"XST-02", kNow + 1us, "2023-11-15T00:13:20.000001+02:00"},
      {"XST+05:30", kNow, "2023-11-14T16:43:20-05:30"},
  };
  for (const auto& [zone, when, text] : cases) {
    // Scoped to the loop body, so each zone is undone before the next one is set.
    const ScopedTimeZone scoped(zone);
    EXPECT_EQ(formatRFC3339Nano(when), text) << zone;
    // The epoch serves as the fallback, so a refused text shows up as a mismatch instead of an
    // access to an empty result.
    EXPECT_EQ(parseRFC3339(text).value_or(SystemTime{}), when) << text;
  }
}

TEST(RFC3339, RefusesMalformedTimes) {
  // Besides missing parts, the list covers dates that fit the pattern but don't exist, such as 30
  // February, and hour 24, a point with no digits after it, an offset without its colon and
  // trailing text.
  for (const char* text : {"", "2023-11-14", "2023-11-14T22:13:20", "2023-11-14 22:13:20Z", "2023-13-14T22:13:20Z",
                           "2023-02-30T22:13:20Z", "2023-11-14T24:00:00Z", "2023-11-14T22:13:20.Z",
                           "2023-11-14T22:13:20+0200", "2023-11-14T22:13:20Zjunk", "2023-11-14T22:13:2aZ"}) {
    EXPECT_FALSE(parseRFC3339(text)) << text;
  }
  // A tenth fractional digit is accepted, but the result stays at 123456789 nanoseconds.
  EXPECT_EQ(parseRFC3339("2023-11-14T22:13:20.1234567891Z").value_or(SystemTime{}), kNow + 123456789ns);
}

TEST(RenewalDelay, IsAnHourBeforeExpiryButAtLeastAMinute) {
  // 24h of lifetime minus the one-hour lead leaves 23h. The other cases would give minus 30
  // minutes, 30 seconds and minus two hours, and are all raised to the 60-second floor, which
  // keeps a short or expired lifetime from making the loop spin.
  EXPECT_EQ(renewalDelay(kNow + 86400s, kNow), 23h);
  EXPECT_EQ(renewalDelay(kNow + 1800s, kNow), 60s);
  EXPECT_EQ(renewalDelay(kNow + 1h + 30s, kNow), 60s);
  EXPECT_EQ(renewalDelay(kNow - 1h, kNow), 60s);
}

// A store over a temporary credential directory with a clock the test moves.
class TURNStoreTest : public ::testing::Test {
 protected:
  std::filesystem::path cacheDir() const { return dir_ / "creds"; }
  std::filesystem::path cachePath() const { return cacheDir() / "turn.json"; }
  // Returns void because the ASSERT macros need it. A failed ASSERT leaves just this helper, and
  // the calling test carries on.
  void writeCache(const TURNCreds& creds) {
    ASSERT_TRUE(makeDirs(cacheDir(), 0700));
    ASSERT_TRUE(writeFile(cachePath(), encodeTURNCreds(creds), 0600));
  }
  std::string loadCapturingLog() {
    testing::internal::CaptureStderr();
    store_.loadTURNCredsCache();
    return testing::internal::GetCapturedStderr();
  }
  // The log is the return value, so the outcome of the fetch goes out through result.
  std::string fetchCapturingLog(const Config& cfg, FakeService& service, Status* result) {
    testing::internal::CaptureStderr();
    *result = store_.fetchTURNCreds(cfg, service.post());
    return testing::internal::GetCapturedStderr();
  }

  // Declared before store_ because members are built in declaration order and store_ takes its
  // path from dir_. Destruction runs in reverse, so the directory outlives the store.
  TempDir dir_;
  SystemTime now_ = kNow;
  // The clock captures this and reads now_ at each call, so assigning now_ moves time for a store
  // that already exists.
  TURNCredStore store_{CredentialDir(dir_ / "creds"), [this] { return now_; }};
};

TEST_F(TURNStoreTest, LadderPrefersValidServiceCredsThenLocalThenNone) {
  const Config withSecret = configWithSecret("coturn-shared-secret");
  const Config noSecret = configWithSecret("");
  EXPECT_EQ(store_.currentTURNCreds(noSecret), std::nullopt);
  EXPECT_EQ(store_.currentTURNCreds(withSecret),
            generateTURNCredentials("coturn-shared-secret", withSecret.DeviceID, 6h, kNow));

  // With a ttl of 1800 the credentials expire at kNow + 30min, so they are handed out until just
  // before kNow + 25min.
  FakeService service(reply(200, R"({"username":"svc-user","credential":"svc-pass","ttl":1800})"));
  ASSERT_TRUE(store_.fetchTURNCreds(noSecret, service.post()));
  const TURNUser issued{"svc-user", "svc-pass"};
  EXPECT_EQ(store_.currentTURNCreds(noSecret), issued);
  // Having a local secret doesn't matter while the issued credentials are still good.
  EXPECT_EQ(store_.currentTURNCreds(withSecret), issued);

  now_ = kNow + 25min - 1s;  // a second more than 5 minutes left
  EXPECT_EQ(store_.currentTURNCreds(withSecret), issued);
  now_ = kNow + 25min;  // exactly 5 minutes left: no longer handed out
  EXPECT_EQ(store_.currentTURNCreds(noSecret), std::nullopt);
  const auto local = store_.currentTURNCreds(withSecret);
  ASSERT_TRUE(local);
  // The local expiry counts from the moved clock: 1700000000 + 1500 + 21600 = 1700023100. Only
  // this prefix is checked, as the password scheme has its own test.
  EXPECT_TRUE(local->username.starts_with(std::to_string(1'700'000'000 + 1500 + 6 * 3600) + ":")) << local->username;
}

TEST_F(TURNStoreTest, FetchRejectsFailuresAndMalformedReplies) {
  // Longer than the 256 bytes of a refusal body that an error message may quote, so the cut is
  // visible.
  const std::string longBody(300, 'x');
  struct Case {
    Result<HttpResponse> answer;
    std::string error;
  };
  const std::vector<Case> cases = {
      {fail(R"(Post "http://127.0.0.1:1/api/device/turn/credentials": refused)"),
       R"(Post "http://127.0.0.1:1/api/device/turn/credentials": refused)"},
      {reply(403, "forbidden"), "status 403: forbidden"},
      {reply(500, longBody), "status 500: " + longBody.substr(0, 256)},
      {reply(200, R"({"username":"u","credential":"c","ttl":0})"), "malformed creds response"},
      {reply(200, R"({"username":"u","credential":"c","ttl":-60})"), "malformed creds response"},
      {reply(200, R"({"username":"u","credential":"","ttl":3600})"), "malformed creds response"},
      {reply(200, R"({"username":"","credential":"c","ttl":3600})"), "malformed creds response"},
      {reply(200, R"({"credential":"c","ttl":3600})"), "malformed creds response"},
  };
  const Config cfg = configWithSecret("");
  for (const auto& [answer, error] : cases) {
    FakeService service(answer);
    const auto fetched = store_.fetchTURNCreds(cfg, service.post());
    ASSERT_FALSE(fetched) << error;
    // A transport error must pass through unchanged, with no prefix added.
    EXPECT_EQ(fetched.error().message, error);
  }
  // These bodies fail in decoding, where the message text isn't fixed, so the test asks just for a
  // failure. A ttl given as a string is not converted.
  for (const char* body : {"not json", R"(["u","c",3600])", R"({"username":"u","credential":"c","ttl":"3600"})"}) {
    FakeService service(reply(200, body));
    EXPECT_FALSE(store_.fetchTURNCreds(cfg, service.post())) << body;
  }
  // All the fetches above used the same store, so this shows that no failed one left credentials
  // in memory or on disk.
  EXPECT_EQ(store_.currentTURNCreds(cfg), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(cachePath()));
}

TEST_F(TURNStoreTest, FetchPostsIdentityPublishesCachesAndLogsWithoutSecrets) {
  FakeService service(reply(200, R"({"username":"1700086400:rpi-B827EB01020A","credential":"pw+/=","ttl":86400})"));
  Status fetched;
  const std::string log = fetchCapturingLog(configWithSecret("turn-secret-value"), service, &fetched);
  ASSERT_TRUE(fetched) << fetched.error().message;

  const auto calls = service.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/api/device/turn/credentials");
  EXPECT_EQ(calls[0].body, R"({"device_id":"rpi-B827EB01020A","device_secret":"device-secret-value"})");
  // The user name may be logged, but the password and both secrets may not. The ttl is shown in
  // hours: 86400 / 3600 = 24.
  EXPECT_NE(log.find("[TURN] creds fetched from VPS (user=1700086400:rpi-B827EB01020A, ttl=24h)"), std::string::npos)
      << log;
  for (const char* secret : {"pw+/=", "device-secret-value", "turn-secret-value"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }

  const auto cached = readFile(cachePath());
  ASSERT_TRUE(cached);
  const auto record = decodeTURNCreds(*cached);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Username, "1700086400:rpi-B827EB01020A");
  EXPECT_EQ(record->Credential, "pw+/=");
  // Expiry is the injected clock plus the ttl, and it survives the trip through the text form in
  // the file exactly.
  EXPECT_EQ(record->Expiry, kNow + 24h);
  // Fixes the key order of the file. The comparison stops at the opening quote of the expiry
  // because its text depends on the local zone.
  EXPECT_TRUE(cached->starts_with(R"({"username":"1700086400:rpi-B827EB01020A","credential":"pw+/=","expiry":")"));
  // The mask keeps the permission bits and drops the file type. The test sets no modes itself, so
  // both come from the code under test.
  struct stat info{};
  ASSERT_EQ(::stat(cachePath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(cacheDir().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// Half an hour is reported as 0h, not in minutes and not rounded up to 1h.
TEST_F(TURNStoreTest, ShortTTLIsLoggedAsZeroHours) {
  FakeService service(reply(200, R"({"username":"u","credential":"c","ttl":1800})"));
  Status fetched;
  const std::string log = fetchCapturingLog(configWithSecret(""), service, &fetched);
  ASSERT_TRUE(fetched);
  EXPECT_NE(log.find("(user=u, ttl=0h)"), std::string::npos) << log;
}

TEST_F(TURNStoreTest, UnwritableCacheIsWarnedAboutAndCredsStayInMemory) {
  // A regular file occupies the directory's path, so the cache can't be written even when the
  // tests run as root, which would ignore permission bits.
  ASSERT_TRUE(writeFile(dir_ / "creds", "a file where the directory belongs", 0600));
  FakeService service(reply(200, R"({"username":"u","credential":"c","ttl":7200})"));
  Status fetched;
  const std::string log = fetchCapturingLog(configWithSecret(""), service, &fetched);
  ASSERT_TRUE(fetched);
  EXPECT_NE(log.find("[TURN] WARNING: cannot write cred cache " + cachePath().string() + ": "), std::string::npos)
      << log;
  // A cache failure costs persistence across restarts, not the credentials themselves.
  EXPECT_EQ(store_.currentTURNCreds(configWithSecret("")), (TURNUser{"u", "c"}));
}

TEST_F(TURNStoreTest, LoadsOnlyAValidCacheWithMoreThanFiveMinutesLeft) {
  const Config cfg = configWithSecret("");
  struct Case {
    std::string what;
    std::optional<TURNCreds> cache;  // none: no file
    std::string rawText;             // written instead when set
    bool loaded;
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, "", false},
      {"undecodable", std::nullopt, "{not json", false},
      {"bad expiry", std::nullopt, R"({"username":"u","credential":"c","expiry":"tomorrow"})", false},
      {"empty user name", TURNCreds{"", "c", kNow + 1h}, "", false},
      {"4 minutes left", TURNCreds{"u", "c", kNow + 4min}, "", false},
      {"exactly 5 minutes left", TURNCreds{"u", "c", kNow + 5min}, "", false},
      {"10 minutes left", TURNCreds{"u", "c", kNow + 10min}, "", true},
  };
  for (const auto& [what, cache, rawText, loaded] : cases) {
    // Clears the file of the previous case, which would otherwise make "no file" depend on its
    // position in the list.
    std::filesystem::remove_all(cacheDir());
    if (cache) writeCache(*cache);
    if (!rawText.empty()) {
      ASSERT_TRUE(makeDirs(cacheDir(), 0700));
      ASSERT_TRUE(writeFile(cachePath(), rawText, 0600));
    }
    // A new store for each case, since credentials loaded by one would still be in memory for the
    // next.
    TURNCredStore fresh(CredentialDir(cacheDir()), [this] { return now_; });
    testing::internal::CaptureStderr();
    fresh.loadTURNCredsCache();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(fresh.currentTURNCreds(cfg).has_value(), loaded) << what;
    // Checked in both directions: a load is announced, and a cache that is missing, broken or too
    // old is passed over silently.
    EXPECT_EQ(log.find("[TURN]") != std::string::npos, loaded) << what << ": " << log;
  }
}

TEST_F(TURNStoreTest, LoadedCacheIsLoggedWithWholeMinutesAndUsedUntilFiveMinutesLeft) {
  writeCache({"cached-user", "cached-pass", kNow + 6h + 30s});  // half a minute rounds up
  const std::string log = loadCapturingLog();
  EXPECT_NE(log.find("[TURN] loaded cached credentials (expire in 6h1m0s)"), std::string::npos) << log;
  EXPECT_EQ(log.find("cached-pass"), std::string::npos);
  EXPECT_EQ(store_.currentTURNCreds(configWithSecret("")), (TURNUser{"cached-user", "cached-pass"}));
  // 6h 0m 30s minus 5h 55m 30s is exactly five minutes, which is already too little.
  now_ = kNow + 5h + 55min + 30s;
  EXPECT_EQ(store_.currentTURNCreds(configWithSecret("")), std::nullopt);
}

TEST_F(TURNStoreTest, RefreshLoopLoadsTheCacheFirstLogsFailuresAndStops) {
  writeCache({"cached-user", "cached-pass", kNow + 10min});
  const Config cfg = configWithSecret("");
  std::optional<TURNUser> seenAtFirstFetch;
  FakeService service(fail("dial: connection refused"));
  const PostJSON recordingPost = [&](std::string_view path, std::string_view body) {
    // Runs on the loop's thread and keeps the first observation. The test reads it after the join,
    // so it needs no lock.
    if (!seenAtFirstFetch) seenAtFirstFetch = store_.currentTURNCreds(cfg);
    return service.post()(path, body);
  };
  // Capture starts before the thread and ends after the join, so the whole log of the loop falls
  // inside it.
  testing::internal::CaptureStderr();
  {
    std::jthread task([&](std::stop_token stop) { store_.turnCredsRefreshLoop(stop, cfg, recordingPost); });
    // Waiting for the call keeps the stop request from reaching the loop before it has fetched.
    EXPECT_TRUE(service.waitForCalls(1));
  }  // stop and join: the 5-minute retry wait must end now
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(seenAtFirstFetch, (TURNUser{"cached-user", "cached-pass"}));
  // A second call would mean that the stop had cut the wait short and set off another attempt
  // instead of ending the loop.
  EXPECT_EQ(service.calls().size(), 1u);
  EXPECT_NE(log.find("[TURN] fetch failed: dial: connection refused — using fallback ladder, retry in 5m"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace corvia::agent
