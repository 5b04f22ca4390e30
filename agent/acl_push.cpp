// POST FlaskURL/api/system/users_resync with a client of its own.
#include "agent/acl_push.hpp"

#include "common/http_client.hpp"
#include "common/log.hpp"

namespace corvia::agent {

void handleAclChanged(const Config& cfg) {
  std::string url = cfg.FlaskURL;
  while (url.ends_with('/')) url.pop_back();
  url += "/api/system/users_resync";
  agentLog("ACL", "acl_changed received, POST " + url);
  HttpClient client;
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}};
  request.timeout = kAclResyncLimit;
  const auto response = client.perform(request);
  if (!response) return agentLog("ACL", "Flask resync request failed: " + response.error().message);
  // Success is exactly 200: a 204 falls through to the next line.
  if (response->status == 200) return agentLog("ACL", "Flask resync OK");
  agentLog("ACL", "Flask resync returned HTTP " + std::to_string(response->status));
}

}  // namespace corvia::agent
