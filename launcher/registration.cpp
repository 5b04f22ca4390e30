// Device registration with the service.
#include "launcher/registration.hpp"

#include "common/http_client.hpp"
#include "common/json.hpp"

namespace corvia::launcher {

// Posts the device id and secret as JSON with a 15-second timeout. A failed exchange returns the
// client's own error, and a refusal becomes an error naming the status, such as "register HTTP
// 503". The reply's body is not looked at.
Status registerDevice(const std::string& origin, const Identity& identity) {
  HttpClient client;
  HttpRequest request;
  request.method = "POST";
  request.url = origin + "/api/desktop/register";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = dumpJSON(OrderedJSON{{"device_id", identity.deviceId}, {"device_secret", identity.secret}});
  request.timeout = std::chrono::seconds(15);
  auto response = client.perform(request);
  if (!response) return std::unexpected(response.error());
  if (response->status >= 400) return fail("register HTTP " + std::to_string(response->status));
  return {};
}

}  // namespace corvia::launcher
