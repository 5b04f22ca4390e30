// Request execution against the local web application: buffered and piped requests, the
// identity headers, and the sessions endpoint the proxy answers itself.
#include "agent/http_proxy.hpp"
#include "agent/proxy_stream.hpp"
#include "agent/task_runner.hpp"
#include "agent/webrtc.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace corvia::agent {
namespace {

using Clock = std::chrono::steady_clock;

// Executions of one session at once; each holds a worker of the shared request runner and an
// upstream connection, so that a few sessions cannot take every worker.
constexpr int kMaxTasks = 32;
// Given to every upstream request in perform, buffered or piped.
constexpr auto kUpstreamLimit = std::chrono::hours(4);

void log(const std::string& message) { agentLog("Proxy", message); }

// An empty method means GET.
bool isMethod(std::string_view text) { return text.empty() || isHttpToken(text); }

bool hasControlCharacter(std::string_view text) {
  // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 text, would be negative
  // there and count as below 0x20.
  return std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

}  // namespace

void HttpProxy::startTask(const Channel& channel, const std::string& id, std::function<void()> work) {
  // fetch_add returns the count before this task: the 32nd sees 31 and may run, the 33rd sees 32
  // and is refused. The count is raised even for a refused task, so both the refusal and a failed
  // post come down to the fetch_sub below.
  if (tasks_.fetch_add(1) < kMaxTasks) {
    // The task holds the proxy through `self`, so the proxy cannot be destroyed while the work
    // runs or waits in the queue.
    const bool posted = requestTasks().post([self = shared_from_this(), work = std::move(work)] {
      // Counted down however the work ends; the runner catches what it throws.
      const std::shared_ptr<void> done(nullptr, [&](void*) { self->tasks_.fetch_sub(1); });
      work();
    });
    if (posted) return;
    log("no worker for a request req=" + shortId(id));
  }
  tasks_.fetch_sub(1);
  {
    // The request is marked as ended under the lock, which is released again before the ending is
    // sent.
    const std::lock_guard lock(mu_);
    (void)endRequest(id, 503, "Service Unavailable");
  }
  sendEnding(id, Ending{channel, 503, "Service Unavailable"});
}

// Registers a control under the id so that others can reach the running request through cancels_;
// untrack removes it again.
std::shared_ptr<RequestControl> HttpProxy::track(const std::string& id) {
  auto control = std::make_shared<RequestControl>();
  const std::lock_guard lock(mu_);
  // Ended while its task was on its way: the execution sees the failure at once.
  if (ended_.contains(id)) control->fail(503);
  cancels_.insert_or_assign(id, control);
  return control;
}

// `alsoPending` is for piped requests, whose entry in pending_ is not taken out by executePipe;
// execute has removed its own by the time it calls this.
void HttpProxy::untrack(const std::string& id, bool alsoPending) {
  const std::lock_guard lock(mu_);
  cancels_.erase(id);
  dlStripeReq_.erase(id);
  if (alsoPending) pending_.erase(id);
}

void HttpProxy::execute(const Channel& channel, const std::string& id) {
  std::optional<PendingReq> taken;
  auto control = std::make_shared<RequestControl>();
  {
    // The request leaves pending_ and enters cancels_ under one lock, so that whoever looks for it
    // under mu_ finds it in one of the two at any moment.
    const std::lock_guard lock(mu_);
    if (auto found = pending_.find(id); found != pending_.end()) {
      taken = std::move(found->second);
      pending_.erase(found);
      cancels_.insert_or_assign(id, control);
    }
  }
  // The id has no pending request, for example because it was already taken or removed.
  if (!taken) return sendError(channel, id, 400, "Bad Request");
  PendingReq& request = *taken;
  // "@host/..." after the base URL would name another host.
  if (!request.path.starts_with("/")) {
    sendError(channel, id, 400, "Bad Request");
  } else if (!isMethod(request.method) || hasControlCharacter(request.path)) {
    sendError(channel, id, 500, "Internal Error");
  } else {
    HttpRequest upstream{.method = request.method.empty() ? "GET" : request.method,
                         .url = baseURL_ + request.path,
                         .headers = upstreamHeaders(request.headers, false, identity()),
                         .body = std::move(request.body)};
    perform(channel, id, std::move(upstream), request.path, *control, false);
  }
  // The request is over; anything still holding a token of this control sees the stop.
  control->stop.request_stop();
  untrack(id, false);
}

// `early` holds body bytes that come before those in the pipe. The request is passed by value, so
// its entry in pending_ stays until untrack at the end.
void HttpProxy::executePipe(const Channel& channel, const std::string& id, PendingReq request, std::string early) {
  const auto control = track(id);
  const auto stop = control->stop.get_token();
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
    // Hands out `early` first, then reads the pipe: with 10 early bytes and room for 4 the calls
    // give 4, 4 and 2, and the next one goes to the pipe. The locals are captured by reference,
    // which holds because perform returns only after the client's call has.
    upstream.bodySource = [&](std::span<char> into) -> Result<std::size_t> {
      if (earlyTaken < early.size()) {
        const std::size_t count = std::min(into.size(), early.size() - earlyTaken);
        std::copy_n(early.data() + earlyTaken, count, into.data());
        earlyTaken += count;
        return count;
      }
      return pipe->read(into, stop);
    };
    perform(channel, id, std::move(upstream), request.path, *control, true);
    pipe->closeReader();
  }
  control->stop.request_stop();
  untrack(id, true);
}

// Runs one upstream request to its end and sends at most one kind of answer: the response stream
// once headers have come, otherwise nothing for a cancelled request or a single error.
void HttpProxy::perform(const Channel& channel, const std::string& id, HttpRequest request, const std::string& path,
                        const RequestControl& control, bool piped) {
  std::unique_ptr<ResponseStream> stream;
  bool answered = false;
  const auto start = Clock::now();
  const std::string method = request.method;
  request.timeout = kUpstreamLimit;
  request.stop = control.stop.get_token();
  request.onHeaders = [&](const HttpResponse& response) {
    // Set before beginResponse, so that a response it declines with null still counts as answered
    // and no error is sent after it.
    answered = true;
    if (piped) {
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      log("PIPE UPLOAD DONE " + std::to_string(response.status) + " " + path + " " + formatFixed(seconds, 1) +
          "s req=" + shortId(id));
    }
    stream = beginResponse(channel, id, response, method, path, control);
    return stream != nullptr;
  };
  // Uses the stream unchecked and relies on the client delivering body pieces only after onHeaders
  // has returned true.
  request.onBody = [&](std::string_view piece) { return stream->body(piece); };
  const auto result = client_.perform(request);
  if (answered) {
    if (stream) stream->finish(control.cancelled());
    return;
  }
  // Checked before the failure status: a cancelled request gets a log line and no error response.
  if (control.cancelled()) {
    return log(piped ? "Pipe upload cancelled req=" + shortId(id) : "Request cancelled before response req=" + shortId(id));
  }
  if (piped) log("Pipe upload error req=" + shortId(id) + ": " + (result ? std::string("no response") : result.error().message));
  // A recorded failure names the status to send, 413 or another with the text "Service
  // Unavailable"; without one the upstream gave no answer and the browser gets 502.
  if (const long failure = control.failure.load(); failure != 0) {
    return sendError(channel, id, failure, failure == 413 ? "Request Entity Too Large" : "Service Unavailable");
  }
  sendError(channel, id, 502, "Bad Gateway");
}

void HttpProxy::handleSessionsEndpoint(const Channel& channel, const std::string& id, const std::string& url) {
  const Channel reply = getDataDC(channel);
  SessionDirectory* directory = handler_.load();
  if (url.starts_with("/api/system/sessions/disconnect")) {
    const auto target = disconnectTarget(url);
    // A missing id, an empty one and one that CloseSession turns down for this sender get the same
    // 404, so the reply does not tell whether another user's session exists.
    if (target && !target->empty() && directory->CloseSession(*target, senderEmail())) {
      return sendJSONResponse(reply, id, 200, JSON{{"ok", true}});
    }
    return sendJSONResponse(reply, id, 404, JSON{{"ok", false}, {"error", "session not found"}});
  }
  JSON sessions = JSON::array();
  for (const auto& info : directory->ListSessions(senderEmail())) sessions.push_back(toJSON(info));
  sendJSONResponse(reply, id, 200, JSON{{"sessions", sessions}, {"max_sessions", 5}});
}

}  // namespace corvia::agent
