// Account linking, onboarding and update check: the page's calls to the service, made with
// the device identity so that the page never holds it.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/files.hpp"
#include "common/http_client.hpp"
#include "common/json.hpp"
#include "launcher/server/handlers.hpp"
#include "launcher/server/http/reply.hpp"

namespace corvia::server {
namespace {

using std::chrono::seconds;

constexpr seconds kMintCodeLimit{15};
constexpr seconds kClaimCheckLimit{6};
constexpr seconds kVersionLimit{10};
// The service's answers are small documents; anything longer is refused rather than held
// in memory or passed on cut short.
constexpr std::size_t kMaxServiceBody = 65536;
constexpr std::string_view kDismissedFlag = "onboard_dismissed";

struct DeviceCreds {
  std::string id;
  std::string secret;
};

DeviceCreds deviceCreds(const std::filesystem::path& appDir) {
  return {readTrim(appDir / "device.id"), readTrim(appDir / "device.key")};
}

// The origin's host name without port or IPv6 brackets, as the page's error names it.
std::string hostName(std::string_view origin) {
  if (const auto scheme = origin.find("://"); scheme != std::string_view::npos) origin.remove_prefix(scheme + 3);
  origin = origin.substr(0, origin.find_first_of("/?#"));
  if (const auto at = origin.rfind('@'); at != std::string_view::npos) origin.remove_prefix(at + 1);
  if (origin.starts_with('[')) return std::string(origin.substr(1, origin.find(']') - 1));
  return std::string(origin.substr(0, origin.rfind(':')));
}

// One exchange on a client of its own; a body longer than kMaxServiceBody fails it.
Result<HttpResponse> askService(HttpRequest request) {
  std::string body;
  request.onBody = [&body](std::string_view piece) {
    if (piece.size() > kMaxServiceBody - body.size()) return false;
    body.append(piece);
    return true;
  };
  HttpClient client;
  auto response = client.perform(request);
  if (response) response->body = std::move(body);
  return response;
}

// The secret goes to the service origin only: a redirect is answered, never followed,
// so that it cannot carry the body to another host.
Result<HttpResponse> postCreds(const ServerContext& context, std::string_view path, const DeviceCreds& creds,
                               seconds limit) {
  HttpRequest request;
  request.method = "POST";
  request.url = context.serviceOrigin + std::string(path);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = dumpJSON(OrderedJSON{{"device_id", creds.id}, {"device_secret", creds.secret}});
  request.timeout = limit;
  request.followRedirects = false;
  return askService(std::move(request));
}

std::string textField(const JSON& object, std::string_view key) {
  const auto field = object.find(key);
  return field != object.end() && field->is_string() ? field->get<std::string>() : std::string();
}

bool trueField(const JSON& object, std::string_view key) {
  const auto field = object.find(key);
  return field != object.end() && field->is_boolean() && field->get<bool>();
}

// The service's "detail", or "HTTP <status>" when it gave none.
std::string failureDetail(const HttpResponse& response) {
  const auto parsed = parseJSON(response.body);
  std::string detail = parsed && parsed->is_object() ? textField(*parsed, "detail") : std::string();
  return detail.empty() ? "HTTP " + std::to_string(response.status) : detail;
}

bool isDeviceClaimed(const ServerContext& context) {
  const auto creds = deviceCreds(context.appDir);
  if (creds.id.empty() || creds.secret.empty()) return false;
  const auto response = postCreds(context, "/api/desktop/register", creds, kClaimCheckLimit);
  if (!response || response->status != 200) return false;
  const auto parsed = parseJSON(response->body);
  return parsed && parsed->is_object() && trueField(*parsed, "claimed");
}

void writeDismissed(const ServerContext& context) {
  (void)writeFile(context.appDir / kDismissedFlag, "1", 0600);
}

bool bodyAllowed(int status) { return status != 204 && status != 304; }

void passThrough(Exchange& exchange, int status, std::string_view body) {
  writeBody(exchange, ResponseHead{status, {{"Content-Type", "application/json"}}},
            bodyAllowed(status) ? body : std::string_view());
}

}  // namespace

void handleLinkCode(Exchange& exchange, const ServerContext& context) {
  const auto creds = deviceCreds(context.appDir);
  if (creds.id.empty() || creds.secret.empty()) {
    writeJSONError(exchange, 400, "This PC is not set up yet.");
    return;
  }
  const auto response = postCreds(context, "/api/desktop/mint_code", creds, kMintCodeLimit);
  if (!response) {
    writeJSONError(exchange, 503, "No connection to " + hostName(context.serviceOrigin));
    return;
  }
  const int status = static_cast<int>(response->status);
  if (status < 400) {
    passThrough(exchange, status, response->body);
  } else if (status == 409) {
    writeJSON(exchange, status, JSON{{"claimed", true}, {"error", failureDetail(*response)}});
  } else {
    writeJSONError(exchange, status, failureDetail(*response));
  }
}

void handleOnboard(Exchange& exchange, const ServerContext& context) {
  std::error_code ec;
  bool show = !std::filesystem::exists(context.appDir / kDismissedFlag, ec);
  if (show && isDeviceClaimed(context)) {
    writeDismissed(context);
    show = false;
  }
  writeJSON(exchange, 200, JSON{{"show", show}});
}

void handleOnboardDismiss(Exchange& exchange, const ServerContext& context) {
  writeDismissed(context);
  writeJSON(exchange, 200, JSON{{"ok", true}});
}

void handleUpdateCheck(Exchange& exchange, const ServerContext& context) {
  HttpRequest request;
  request.url = context.serviceOrigin + "/api/desktop/version";
  request.headers = {{"Accept", "application/json"}};
  request.timeout = kVersionLimit;
  const auto response = askService(std::move(request));
  if (!response || response->status > 399) {
    writeJSON(exchange, 503, JSON::object());
    return;
  }
  passThrough(exchange, 200, response->body);
}

}  // namespace corvia::server
