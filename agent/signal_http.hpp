// Signalling over the service's HTTP endpoints: the send fallback and the polling transport.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config.hpp"
#include "agent/signal_message.hpp"
#include "common/http_client.hpp"

namespace corvia::agent {

// Every call to the service's JSON endpoints goes through one client: a fresh connection per
// request, proxies from the environment, 30 s for the whole exchange.
HttpClientOptions serviceClientOptions();
inline constexpr std::chrono::seconds kServiceCallLimit{30};
// Poll replies carry a few offers; anything near this size is not the service talking.
inline constexpr std::size_t kServiceReplyLimit = 16 * 1024 * 1024;

class ServiceClient {
 public:
  ServiceClient(Config config, HttpClient& client) : config_(std::move(config)), client_(client) {}

  // POST of VPSURL + path with a JSON body.
  Result<HttpResponse> postJSON(std::string_view path, std::string body, std::stop_token stop = {});
  // Success only on status 201.
  Status sendSignalHTTP(std::string_view type, std::string_view reqId, const JSON& payload);
  Result<std::vector<SignalMessage>> poll(std::stop_token stop = {});

 private:
  Config config_;
  HttpClient& client_;
};

using MessageHandler = std::function<void(const SignalMessage&)>;

// Polls for `span`: the next poll at once after messages, 1 s after an empty poll, 2 s after a
// failed one. The deadline is checked before each poll, so one in flight completes and its
// messages are handled. Returns early when `stop` is requested.
void pollLoopTimed(ServiceClient& service, std::chrono::milliseconds span, const MessageHandler& handle,
                   std::stop_token stop = {});

}  // namespace corvia::agent
