// Request execution against the local web application: buffered and piped requests, the
// identity headers, and the sessions endpoint the proxy answers itself.
#include <system_error>

#include "agent/http_proxy.hpp"
#include "agent/proxy_stream.hpp"
#include "agent/webrtc.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace corvia::agent {
namespace {

using Clock = std::chrono::steady_clock;

// Executions of one session at once; each holds a thread and an upstream connection.
constexpr int kMaxTasks = 256;
constexpr auto kUpstreamLimit = std::chrono::hours(4);

void log(const std::string& message) { agentLog("Proxy", message); }

// An empty method means GET.
bool isMethod(std::string_view text) { return text.empty() || isHttpToken(text); }

bool hasControlCharacter(std::string_view text) {
  return std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

}  // namespace

void HttpProxy::startTask(const Channel& channel, const std::string& id, std::function<void()> work) {
  if (tasks_.fetch_add(1) < kMaxTasks) {
    try {
      std::thread([self = shared_from_this(), work = std::move(work)] {
        work();
        self->tasks_.fetch_sub(1);
      }).detach();
      return;
    } catch (const std::system_error& error) {
      log(std::string("cannot start a request task: ") + error.what());
    }
  }
  tasks_.fetch_sub(1);
  std::shared_ptr<BytePipe> pipe;
  {
    const std::lock_guard lock(mu_);
    if (auto found = pending_.find(id); found != pending_.end()) {
      pipe = found->second.pipe;
      pending_.erase(found);
    }
  }
  if (pipe) pipe->closeReader();
  sendError(channel, id, 503, "Service Unavailable");
}

std::shared_ptr<std::stop_source> HttpProxy::track(const std::string& id) {
  auto cancel = std::make_shared<std::stop_source>();
  const std::lock_guard lock(mu_);
  cancels_.insert_or_assign(id, cancel);
  return cancel;
}

void HttpProxy::untrack(const std::string& id, bool alsoPending) {
  const std::lock_guard lock(mu_);
  cancels_.erase(id);
  if (alsoPending) pending_.erase(id);
}

void HttpProxy::execute(const Channel& channel, const std::string& id) {
  std::optional<PendingReq> taken;
  {
    const std::lock_guard lock(mu_);
    if (auto found = pending_.find(id); found != pending_.end()) {
      taken = std::move(found->second);
      pending_.erase(found);
    }
  }
  if (!taken) return sendError(channel, id, 400, "Bad Request");
  const auto cancel = track(id);
  PendingReq& request = *taken;
  // "@host/..." after the base URL would name another host.
  if (!request.path.starts_with("/")) {
    sendError(channel, id, 400, "Bad Request");
  } else if (!isMethod(request.method) || hasControlCharacter(request.path)) {
    sendError(channel, id, 500, "Internal Error");
  } else if (request.bodyTooLarge) {
    sendError(channel, id, 413, "Request Entity Too Large");
  } else {
    HttpRequest upstream{.method = request.method.empty() ? "GET" : request.method,
                         .url = baseURL_ + request.path,
                         .headers = upstreamHeaders(request.headers, false, identity()),
                         .body = std::move(request.body)};
    perform(channel, id, std::move(upstream), request.path, cancel->get_token(), false);
  }
  cancel->request_stop();
  untrack(id, false);
}

void HttpProxy::executePipe(const Channel& channel, const std::string& id, const PendingReq& request,
                            std::string early) {
  const auto cancel = track(id);
  const auto stop = cancel->get_token();
  const auto pipe = request.pipe;
  if (!request.path.starts_with("/") || !isMethod(request.method) || hasControlCharacter(request.path)) {
    pipe->closeReader();
    sendError(channel, id, request.path.starts_with("/") ? 500 : 400,
              request.path.starts_with("/") ? "Internal Error" : "Bad Request");
  } else {
    std::size_t earlyTaken = 0;
    HttpRequest upstream{.method = request.method.empty() ? "GET" : request.method,
                         .url = baseURL_ + request.path,
                         .headers = upstreamHeaders(request.headers, true, identity())};
    upstream.bodySource = [&](std::span<char> into) -> Result<std::size_t> {
      if (earlyTaken < early.size()) {
        const std::size_t count = std::min(into.size(), early.size() - earlyTaken);
        std::copy_n(early.data() + earlyTaken, count, into.data());
        earlyTaken += count;
        return count;
      }
      return pipe->read(into, stop);
    };
    perform(channel, id, std::move(upstream), request.path, stop, true);
    pipe->closeReader();
  }
  cancel->request_stop();
  untrack(id, true);
}

void HttpProxy::perform(const Channel& channel, const std::string& id, HttpRequest request, const std::string& path,
                        const std::stop_token& stop, bool piped) {
  std::unique_ptr<ResponseStream> stream;
  bool answered = false;
  const auto start = Clock::now();
  const std::string method = request.method;
  request.timeout = kUpstreamLimit;
  request.stop = stop;
  request.onHeaders = [&](const HttpResponse& response) {
    answered = true;
    if (piped) {
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      log("PIPE UPLOAD DONE " + std::to_string(response.status) + " " + path + " " + formatFixed(seconds, 1) +
          "s req=" + shortId(id));
    }
    stream = beginResponse(channel, id, response, method, path, stop);
    return stream != nullptr;
  };
  request.onBody = [&](std::string_view piece) { return stream->body(piece); };
  const auto result = client_.perform(request);
  if (answered) {
    if (stream) stream->finish(stop.stop_requested());
    return;
  }
  if (stop.stop_requested()) {
    return log(piped ? "Pipe upload cancelled req=" + shortId(id) : "Request cancelled before response req=" + shortId(id));
  }
  if (piped) log("Pipe upload error req=" + shortId(id) + ": " + (result ? std::string("no response") : result.error().message));
  sendError(channel, id, 502, "Bad Gateway");
}

void HttpProxy::handleSessionsEndpoint(const Channel& channel, const std::string& id, const std::string& url) {
  const Channel reply = getDataDC(channel);
  SessionDirectory* directory = handler_.load();
  if (url.starts_with("/api/system/sessions/disconnect")) {
    const auto target = disconnectTarget(url);
    if (target && !target->empty() && directory->CloseSession(*target)) {
      return sendJSONResponse(reply, id, 200, JSON{{"ok", true}});
    }
    return sendJSONResponse(reply, id, 404, JSON{{"ok", false}, {"error", "session not found"}});
  }
  JSON sessions = JSON::array();
  for (const auto& info : directory->ListSessions()) sessions.push_back(toJSON(info));
  sendJSONResponse(reply, id, 200, JSON{{"sessions", sessions}, {"max_sessions", 5}});
}

}  // namespace corvia::agent
