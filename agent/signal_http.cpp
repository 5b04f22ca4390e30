// HTTP send and poll against the service.
#include "agent/signal_http.hpp"

#include "agent/stop_wait.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace corvia::agent {
namespace {

constexpr auto kAfterEmptyPoll = std::chrono::seconds(1);
// The log line in pollLoopTimed spells out this delay as "2s"; change both together.
constexpr auto kAfterFailedPoll = std::chrono::seconds(2);

Error statusError(const HttpResponse& response) {
  return Error("status " + std::to_string(response.status) + ": " + response.body);
}

}  // namespace

HttpClientOptions serviceClientOptions() {
  return HttpClientOptions{.keepAlive = false, .http11Only = false, .proxyFromEnvironment = true,
                           .maxIdleConnections = 0, .connectTimeout = std::chrono::milliseconds(0)};
}

Result<HttpResponse> ServiceClient::postJSON(std::string_view path, std::string body, std::stop_token stop) {
  HttpRequest request;
  request.method = "POST";
  // No separator is added between the two parts, so callers pass a path with its leading slash.
  request.url = config_.VPSURL + std::string(path);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = std::move(body);
  request.timeout = kServiceCallLimit;
  request.maxBody = kServiceReplyLimit;
  request.stop = std::move(stop);
  return client_.perform(request);
}

// A transport failure comes back prefixed with "http", while a refusal carries the status and
// reply body, so the two can be told apart in logs.
Status ServiceClient::sendSignalHTTP(std::string_view type, std::string_view reqId, const JSON& payload) {
  const auto response = postJSON("/api/signal/send", httpSendBody(config_, type, reqId, payload));
  if (!response) return std::unexpected(response.error().wrap("http"));
  if (response->status != 201) return std::unexpected(statusError(*response));
  agentLog("Signal", "Sent via HTTP type=" + goQuote(type) + " (req_id=" + goQuote(reqId) + ")");
  return {};
}

// An undecodable reply is an error marked "decode", not an empty list, so pollLoopTimed gives it
// the longer delay.
Result<std::vector<SignalMessage>> ServiceClient::poll(std::stop_token stop) {
  const auto response = postJSON("/api/signal/poll", pollBody(config_), std::move(stop));
  if (!response) return std::unexpected(response.error().wrap("http"));
  if (response->status != 200) return std::unexpected(statusError(*response));
  auto messages = decodePollResponse(response->body);
  if (!messages) return std::unexpected(messages.error().wrap("decode"));
  return messages;
}

void pollLoopTimed(ServiceClient& service, std::chrono::milliseconds span, const MessageHandler& handle,
                   std::stop_token stop) {
  // The steady clock keeps the span unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + span;
  agentLog("Poll", "HTTP fallback for " + goDuration(span));
  while (std::chrono::steady_clock::now() < deadline && !stop.stop_requested()) {
    auto messages = service.poll(stop);
    if (!messages) {
      agentLog("Poll", "Error: " + messages.error().message + " \u2014 retrying in 2s");
      // The wait is not cut to the deadline: with a 5 s span and polls that fail at once, they run
      // at about 0, 2 and 4 s and the loop ends near 6 s.
      waitUnlessStopped(stop, kAfterFailedPoll);
      continue;
    }
    // Handlers run on this thread in the order received, so a slow one delays the next poll. A
    // stop requested midway takes effect after the whole batch is handled.
    for (const auto& message : *messages) handle(message);
    if (messages->empty()) waitUnlessStopped(stop, kAfterEmptyPoll);
  }
}

}  // namespace corvia::agent
