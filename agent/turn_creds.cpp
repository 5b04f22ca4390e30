// TURN credential generation, the cache file, the service fetch and the renewal task.
#include "agent/turn_creds.hpp"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <utility>

#include "agent/stop_wait.hpp"
#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace corvia::agent {
namespace {

using namespace std::chrono;

// Limits, in bytes, how much of a refused reply's body goes into the error message.
constexpr std::size_t kErrorBodyExcerpt = 256;
// An absurd "ttl" is cut to a century so the expiry stays within the clock's range.
constexpr long long kMaxTTL = 100LL * 365 * 24 * 3600;

// Parses exactly `width` decimal digits at `pos`; none when any is not a digit.
std::optional<int> digitsAt(std::string_view text, std::size_t pos, std::size_t width) {
  // The bounds check lets parseRFC3339 probe fixed positions in text of any length.
  if (pos + width > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// The zone of an RFC 3339 time, "Z" or "+hh:mm" / "-hh:mm", as its offset from UTC.
std::optional<minutes> zoneOffset(std::string_view zone) {
  if (zone == "Z") return minutes{0};
  // The exact size also rejects trailing text after the zone. "+05:30" gives 330 minutes, "-08:00"
  // gives -480.
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return std::nullopt;
  const auto hour = digitsAt(zone, 1, 2), minute = digitsAt(zone, 4, 2);
  if (!hour || !minute || *hour > 23 || *minute > 59) return std::nullopt;
  const minutes offset = hours(*hour) + minutes(*minute);
  return zone[0] == '-' ? -offset : offset;
}

// For values from 0 to 99, as formatRFC3339Nano passes them: 5 gives "05".
std::string twoDigits(long value) { return (value < 10 ? "0" : "") + std::to_string(value); }

// The fraction of a second without trailing zeros, with its dot; empty for whole seconds.
std::string fractionText(nanoseconds fraction) {
  // Zero leaves early, so the trimming below finds a digit to keep. The fraction must lie under
  // one second, or the padding length would wrap around. Example: 50,000,000 ns is padded to
  // "050000000", trimmed to "05" and returned as ".05".
  if (fraction.count() == 0) return {};
  std::string digits = std::to_string(fraction.count());
  digits.insert(0, 9 - digits.size(), '0');
  digits.erase(digits.find_last_not_of('0') + 1);
  return "." + digits;
}

std::unexpected<Error> typeError(const JSON& value, std::string_view into) {
  return fail(std::string("json: cannot unmarshal ") + value.type_name() + " into " + std::string(into));
}

// A string member of a JSON object; absent and null leave it empty.
Result<std::string> stringField(const JSON& object, const char* key) {
  // Expects an object, which decodeObject has ensured for its callers here.
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::string();
  if (!found->is_string()) return typeError(*found, key);
  return found->get<std::string>();
}

// An integer member of a JSON object; absent and null read as 0.
Result<long long> integerField(const JSON& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return 0;
  // Numbers with a fraction or exponent are parsed as floating point and refused, so even 3600.0
  // is a type error.
  if (!found->is_number_integer()) return typeError(*found, key);
  if (found->is_number_unsigned()) {
    // Clipped while still unsigned: a value above the signed range would turn negative in the cast
    // and be taken for a missing lifetime.
    return static_cast<long long>(std::min<std::uint64_t>(found->get<std::uint64_t>(), kMaxTTL));
  }
  return found->get<long long>();
}

Result<JSON> decodeObject(std::string_view text) {
  auto value = parseJSON(text);
  if (!value) return value;
  if (!value->is_object()) return typeError(*value, "object");
  return value;
}

}  // namespace

// The TURN REST scheme: the username carries its own expiry, and the password is an HMAC over that
// username, so a server holding the same secret can check both without a lookup. At Unix time
// 1700000000 with a lifetime of 3600 s, device "dev1" gets the username "1700003600:dev1".
TURNUser generateTURNCredentials(std::string_view secret, std::string_view deviceID, seconds lifetime,
                                 SystemTime now) {
  const auto expiry = duration_cast<seconds>(now.time_since_epoch() + lifetime).count();
  std::string username = std::to_string(expiry) + ":" + std::string(deviceID);
  // Signs the complete username, so this has to come before it is moved into the result.
  std::string credential = base64Encode(hmacSHA1(secret, username));
  return {std::move(username), std::move(credential)};
}

std::string formatRFC3339Nano(SystemTime when) {
  // floor rounds towards the past, so the remainder is never negative, even before 1970, as
  // fractionText requires.
  const auto whole = floor<seconds>(when);
  const std::time_t clock = system_clock::to_time_t(whole);
  std::tm local{};
  ::localtime_r(&clock, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = text + fractionText(when - whole);
  if (local.tm_gmtoff == 0) return out + "Z";
  // Works on the magnitude so that division and remainder stay positive: -12600 s becomes 210
  // minutes and prints as "-03:30".
  const long offsetMinutes = (local.tm_gmtoff < 0 ? -local.tm_gmtoff : local.tm_gmtoff) / 60;
  return out + (local.tm_gmtoff < 0 ? "-" : "+") + twoDigits(offsetMinutes / 60) + ":" + twoDigits(offsetMinutes % 60);
}

// Strict about form: fixed positions, a capital "T", a capital "Z" or a numeric offset, and no
// surrounding text.
Result<SystemTime> parseRFC3339(std::string_view text) {
  const auto bad = [&] { return fail("parsing time " + goQuote(text) + ": not RFC 3339"); };
  const auto year = digitsAt(text, 0, 4), month = digitsAt(text, 5, 2), day = digitsAt(text, 8, 2);
  const auto hour = digitsAt(text, 11, 2), minute = digitsAt(text, 14, 2), second = digitsAt(text, 17, 2);
  // The digit checks come first for a reason: the seconds end at position 19, so once they are
  // found the separators can be indexed without leaving the text.
  if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' || text[7] != '-' ||
      text[10] != 'T' || text[13] != ':' || text[16] != ':') {
    return bad();
  }
  const year_month_day date{std::chrono::year(*year), std::chrono::month(*month), std::chrono::day(*day)};
  // date.ok() refuses days that the month lacks, such as 30 February. A leap second written as 60
  // is refused too.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return bad();
  std::size_t pos = 19;
  nanoseconds fraction{0};
  if (pos < text.size() && text[pos] == '.') {
    std::size_t digits = 0;
    for (++pos; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, ++digits) {
      // Digits past the ninth are skipped but still counted, so a longer fraction is truncated to
      // nanoseconds and not rejected.
      if (digits < 9) fraction = fraction * 10 + nanoseconds(text[pos] - '0');
    }
    if (digits == 0) return bad();
    // Scales a short fraction up: ".5" is read as 5 and multiplied by ten eight times, giving
    // 500,000,000 ns.
    for (; digits < 9; ++digits) fraction *= 10;
  }
  const auto offset = zoneOffset(text.substr(pos));
  if (!offset) return bad();
  const auto local = sys_days(date) + hours(*hour) + minutes(*minute) + seconds(*second) + fraction;
  // Subtracting the offset gives UTC: 12:00 at "+05:30" is 06:30. The cast then fits the result to
  // the system clock's resolution.
  return time_point_cast<system_clock::duration>(local - *offset);
}

std::string encodeTURNCreds(const TURNCreds& creds) {
  OrderedJSON record;
  record["username"] = creds.Username;
  record["credential"] = creds.Credential;
  record["expiry"] = formatRFC3339Nano(creds.Expiry);
  return dumpJSON(record);
}

// A missing expiry fails, since the empty string does not parse as a time. A missing username
// passes as empty, and loadTURNCredsCache turns such a record away.
Result<TURNCreds> decodeTURNCreds(std::string_view text) {
  const auto record = decodeObject(text);
  if (!record) return std::unexpected(record.error());
  auto username = stringField(*record, "username");
  auto credential = stringField(*record, "credential");
  auto expiryText = stringField(*record, "expiry");
  if (!username) return std::unexpected(username.error());
  if (!credential) return std::unexpected(credential.error());
  if (!expiryText) return std::unexpected(expiryText.error());
  const auto expiry = parseRFC3339(*expiryText);
  if (!expiry) return std::unexpected(expiry.error());
  return TURNCreds{std::move(*username), std::move(*credential), *expiry};
}

nanoseconds renewalDelay(SystemTime expiry, SystemTime now) {
  // Nearly or fully expired credentials make the difference small or negative; the lower bound
  // then keeps the renewal loop from spinning.
  return std::max<nanoseconds>(expiry - now - kTURNRenewalLead, kTURNMinRenewalWait);
}

TURNCredStore::TURNCredStore(CredentialDir dir, Clock now) : dir_(std::move(dir)), now_(std::move(now)) {}

// Hands out a shared snapshot of a const record, so a caller can go on reading it while publish()
// replaces it.
std::shared_ptr<const TURNCreds> TURNCredStore::current() const {
  const std::lock_guard lock(currentMutex_);
  return current_;
}

void TURNCredStore::publish(TURNCreds creds) {
  // Built before the lock is taken, so readers wait only for the pointer swap.
  auto fresh = std::make_shared<const TURNCreds>(std::move(creds));
  const std::lock_guard lock(currentMutex_);
  current_ = std::move(fresh);
}

// Issued credentials come first, then ones generated from the configured secret; nullopt means
// that neither is available.
std::optional<TURNUser> TURNCredStore::currentTURNCreds(const Config& cfg) const {
  const auto now = now_();
  // The clock is read once above, so the validity check and a generated expiry rest on the same
  // moment.
  if (const auto issued = current(); issued && issued->Expiry - now > kTURNMinValidity) {
    return TURNUser{issued->Username, issued->Credential};
  }
  if (cfg.TURNSecret.empty()) return std::nullopt;
  return generateTURNCredentials(cfg.TURNSecret, cfg.DeviceID, kLocalTURNLifetime, now);
}

// The cache is only a head start: a file that is missing, unreadable as a record or too close to
// expiry is passed over without a log line, and current_ stays as it was.
void TURNCredStore::loadTURNCredsCache() {
  const auto text = readFile(dir_.getCredentialPath(kTURNCacheFile));
  if (!text) return;
  auto creds = decodeTURNCreds(*text);
  if (!creds || creds->Username.empty()) return;
  const auto remaining = creds->Expiry - now_();
  // The counterpart of the test in currentTURNCreds: credentials with exactly kTURNMinValidity
  // left are turned down in both places.
  if (remaining <= kTURNMinValidity) return;
  publish(std::move(*creds));
  // Half a minute rounds up, as Go's Duration.Round does (std::chrono::round rounds half to even).
  const auto wholeMinutes = floor<minutes>(remaining + 30s);
  agentLog("TURN", "loaded cached credentials (expire in " + goDuration(wholeMinutes) + ")");
}

void TURNCredStore::saveTURNCredsCache(const TURNCreds& creds) const {
  const std::string record = encodeTURNCreds(creds);
  (void)makeDirs(dir_.path(), 0700);
  const auto path = dir_.getCredentialPath(kTURNCacheFile);
  // A failed write is logged and not returned, because the credentials are already published in
  // memory and remain usable. Mode 0600 keeps the file to its owner.
  if (auto written = overwriteFile(path, record, 0600); !written) {
    agentLog("TURN", "WARNING: cannot write cred cache " + path.string() + ": " + written.error().message);
  }
}

// Nothing is published or written until the whole reply has been checked, so a failure leaves the
// earlier credentials in place.
Status TURNCredStore::fetchTURNCreds(const Config& cfg, const PostJSON& postJSON) {
  OrderedJSON request;
  request["device_id"] = cfg.DeviceID;
  request["device_secret"] = cfg.DeviceSecret;
  const auto response = postJSON(kTURNCredentialsPath, dumpJSON(request));
  if (!response) return std::unexpected(response.error());
  if (response->status != 200) {
    return fail("status " + std::to_string(response->status) + ": " + response->body.substr(0, kErrorBodyExcerpt));
  }
  const auto reply = decodeObject(response->body);
  if (!reply) return std::unexpected(reply.error());
  auto username = stringField(*reply, "username");
  auto credential = stringField(*reply, "credential");
  const auto ttl = integerField(*reply, "ttl");
  if (!username) return std::unexpected(username.error());
  if (!credential) return std::unexpected(credential.error());
  if (!ttl) return std::unexpected(ttl.error());
  // An absent or null "ttl" was read as 0 and is refused here, together with negative ones.
  if (username->empty() || credential->empty() || *ttl <= 0) return fail("malformed creds response");

  // The lifetime counts from the arrival of the reply, as the clock is read after the exchange.
  const TURNCreds creds{std::move(*username), std::move(*credential), now_() + seconds(std::min(*ttl, kMaxTTL))};
  // Published before the file is written, so readers need not wait for the disk. A copy is passed
  // because the save and the log line still use the record.
  publish(creds);
  saveTURNCredsCache(creds);
  agentLog("TURN", "creds fetched from VPS (user=" + creds.Username + ", ttl=" + std::to_string(*ttl / 3600) + "h)");
  return {};
}

void TURNCredStore::turnCredsRefreshLoop(std::stop_token stop, const Config& cfg, const PostJSON& postJSON) {
  // Cached credentials can serve callers while the first fetch is under way; that fetch is made
  // whether or not the cache was usable.
  loadTURNCredsCache();
  nanoseconds wait{};
  // The stop request is looked at only in the wait, so a fetch in progress completes first, and
  // one fetch is made even if the stop came early.
  do {
    if (auto fetched = fetchTURNCreds(cfg, postJSON); !fetched) {
      agentLog("TURN", "fetch failed: " + fetched.error().message + " — using fallback ladder, retry in 5m");
      wait = kTURNRetryWait;
    } else {
      // current() is not null here: fetchTURNCreds publishes before it reports success.
      wait = renewalDelay(current()->Expiry, now_());
    }
  } while (waitUnlessStopped(stop, wait));
}

}  // namespace corvia::agent
