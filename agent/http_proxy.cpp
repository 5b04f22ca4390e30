// Request assembly: heads, fragments, frames and ends from any channel in any order; the
// proxy's state, its setters, bulk cancellation and the sweep. Everything here runs on the
// delivering connection's event loop and never waits.
#include "agent/http_proxy.hpp"

#include <malloc.h>

#include <algorithm>
#include <type_traits>
#include <variant>

#include "agent/proxy_sweeper.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace corvia::agent {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxEarlyBytes = 4194304;  // per request id
// A buffered request body is held whole; uploads are piped. Half the session's budget, so that
// a body too large for any session is told apart from a session that holds too much.
constexpr std::size_t kMaxBufferedBody = kSessionMemory / 2;
// What a table entry without bytes of its own costs: the node, the key and the value.
constexpr std::size_t kEntryCost = 256;
constexpr std::size_t kRecentEnds = 1024;
constexpr std::size_t kTrimAfter = 4 * 1024 * 1024;

void log(const std::string& message) { agentLog("Proxy", message); }

}  // namespace

// The constructor is private, which rules out make_shared. The proxy has to be owned by a
// shared_ptr before anything else happens, because the sweeps are scheduled with that pointer and
// the tasks call shared_from_this.
std::shared_ptr<HttpProxy> HttpProxy::create(const std::string& baseURL, const std::string& deviceID,
                                             ProxyTimings timings, std::size_t memoryLimit) {
  std::string base = baseURL;
  while (base.ends_with('/')) base.pop_back();
  auto proxy = std::shared_ptr<HttpProxy>(new HttpProxy(std::move(base), deviceID, timings, memoryLimit));
  scheduleSweeps(proxy, timings.sweepPeriod);
  return proxy;
}

// Members are initialised in the order of their declaration, so memory_ must stay declared before
// chunks_, which is built from it. The reservations made in this file all draw on this one budget,
// which is what makes the limit a limit for the session.
HttpProxy::HttpProxy(std::string baseURL, std::string deviceID, ProxyTimings timings, std::size_t memoryLimit)
    : baseURL_(std::move(baseURL)),
      deviceID_(std::move(deviceID)),
      timings_(timings),
      memory_(std::make_shared<MemoryBudget>(memoryLimit, agentMemory())),
      client_(HttpClientOptions{.keepAlive = true,
                                .proxyFromEnvironment = false,
                                .maxIdleConnections = 8,
                                .redirects = RedirectScope::sameOrigin}),
      chunks_(memory_),
      ended_(kRecentEnds) {}

HttpProxy::~HttpProxy() = default;

// --- setters -----------------------------------------------------------------------------

void HttpProxy::SetHandler(SessionDirectory* directory) { handler_.store(directory); }

void HttpProxy::SetSenderEmail(const std::string& email) {
  const std::lock_guard lock(identityMu_);
  senderEmail_ = email;
}

void HttpProxy::SetSenderName(const std::string& name) {
  const std::lock_guard lock(identityMu_);
  senderName_ = name;
}

void HttpProxy::SetConnType(const std::string& type) {
  const std::lock_guard lock(identityMu_);
  connType_ = type;
}

std::string HttpProxy::senderEmail() const {
  const std::lock_guard lock(identityMu_);
  return senderEmail_;
}

std::string HttpProxy::senderName() const {
  const std::lock_guard lock(identityMu_);
  return senderName_;
}

std::string HttpProxy::connType() const {
  const std::lock_guard lock(identityMu_);
  return connType_;
}

// Copies the three texts under one lock. Calling the three getters in turn could mix values from
// before and after a setter on another thread.
Identity HttpProxy::identity() const {
  const std::lock_guard lock(identityMu_);
  return {senderEmail_, senderName_, connType_};
}

void HttpProxy::SetPC(std::shared_ptr<Peer> pc) {
  const std::unique_lock lock(pcMu_);
  pc_ = std::move(pc);
}

// --- messages ----------------------------------------------------------------------------

void HttpProxy::HandleText(const Channel& channel, const std::string& text) {
  // The type of the parsed message selects the handler at compile time. A message of some other
  // alternative matches no branch and is dropped without a reply.
  std::visit(
      [&](auto&& message) {
        using Kind = std::decay_t<decltype(message)>;
        if constexpr (std::is_same_v<Kind, Fragment>) handleChunk(channel, std::move(message));
        if constexpr (std::is_same_v<Kind, RequestHead>) handleStart(channel, std::move(message));
        if constexpr (std::is_same_v<Kind, RequestEnd>) handleEnd(channel, message.id);
        if constexpr (std::is_same_v<Kind, RequestCancel>) handleCancel(message.id);
      },
      parseProxyMessage(text));
}

// Adds one fragment and, once the message is complete, feeds the joined text back through
// HandleText, so a fragmented head is treated like one sent whole. The lock must end before that
// call: the handlers take mu_ again, and it is not recursive.
void HttpProxy::handleChunk(const Channel& channel, Fragment fragment) {
  const std::string msgId = fragment.msgId;
  std::string refusal;
  std::optional<std::string> whole;
  {
    const std::lock_guard lock(mu_);
    whole = chunks_.add(std::move(fragment), Clock::now(), refusal);
  }
  if (!refusal.empty()) return log("Fragmented message " + shortId(msgId) + " dropped: " + refusal);
  if (whole) HandleText(channel, *whole);
}

// Admits or refuses a request, then hands it on: a piped one starts executing at once, a buffered
// one waits for its end. Refusal comes from a spent budget or from an id already in ended_, whose
// early bytes or end were lost.
void HttpProxy::handleStart(const Channel& channel, RequestHead head) {
  const std::string id = head.id;
  const std::string url = stripDevicePrefix(head.url, deviceID_);
  // Answered by the proxy itself, so nothing is registered or reserved for it. Without a directory
  // the same path goes on like an ordinary request.
  if (handler_.load() != nullptr && url.starts_with("/api/system/sessions")) {
    return handleSessionsEndpoint(channel, id, url);
  }
  const auto now = Clock::now();
  Reservation memory(memory_);
  // The size and the piped flag are both taken before the head's method and headers are moved out
  // below.
  const bool admitted = memory.grow(head.bytes());
  const bool piped = head.piped();
  PendingReq request{.method = std::move(head.method),
                     .path = url,
                     .headers = std::move(head.headers),
                     .body = {},
                     .channel = channel,
                     .createdAt = now,
                     .lastActivityAt = now,
                     .pipe = nullptr,
                     .memory = std::move(memory)};
  {
    const std::lock_guard lock(mu_);
    // A second head for a request registered or running would orphan the first.
    if (pending_.contains(id) || cancels_.contains(id)) return log("Duplicate stream_start ignored req=" + shortId(id));
    if (admitted && !ended_.contains(id)) {
      recordStripeOffer(id, head.stripeChannels);
    } else {
      // The id is remembered so that the refused request's later frames and end are dropped, and
      // what had arrived early is freed.
      ended_.add(id, now);
      bodyBuffer_.erase(id);
      deferredEnd_.erase(id);
      // A null channel marks the refusal, so that the error can be sent after the lock is
      // released.
      request.channel = nullptr;
    }
  }
  if (!request.channel) {
    log("Request refused: the session's memory budget is spent, or its body was lost req=" + shortId(id));
    return sendError(channel, id, 503, "Service Unavailable");
  }
  if (piped) return registerPiped(channel, id, std::move(request));
  registerBuffered(id, std::move(request));
}

// Registers an upload whose body flows through a pipe while its execution runs. The request itself
// goes to the task; the table keeps a small entry with the pipe, through which HandleBinary and
// handleEnd find it.
void HttpProxy::registerPiped(const Channel& channel, const std::string& id, PendingReq request) {
  request.pipe = std::make_shared<BytePipe>(BytePipe::Flow{}, Reservation(memory_), channel);
  const auto pipe = request.pipe;
  std::string early;
  bool endArrived = false;
  {
    const std::lock_guard lock(mu_);
    if (auto held = bodyBuffer_.find(id); held != bodyBuffer_.end()) {
      early = std::move(held->second.bytes);
      // The reservation moves along with the bytes, so they stay charged once, neither freed early
      // nor counted twice.
      request.memory.absorb(std::move(held->second.memory));
      bodyBuffer_.erase(held);
      log("Prepending " + std::to_string(early.size()) + " buffered bytes for req=" + shortId(id));
    }
    // The entry's cost is in the request's reservation, which its execution holds.
    pending_.insert_or_assign(id, PendingReq{.method = {},
                                             .path = {},
                                             .headers = {},
                                             .body = {},
                                             .channel = channel,
                                             .createdAt = request.createdAt,
                                             .lastActivityAt = request.lastActivityAt,
                                             .pipe = pipe,
                                             .memory = Reservation(memory_)});
    // Read under the same lock as the insertion. An end handled before it lies in deferredEnd_,
    // one handled after it finds the entry in pending_, so the end cannot slip between the two.
    endArrived = deferredEnd_.erase(id) > 0;
  }
  const std::string path = request.path;
  // Tasks are copyable functions; what the execution takes over travels behind a pointer.
  auto start = std::make_shared<std::pair<PendingReq, std::string>>(std::move(request), std::move(early));
  log("STREAM UPLOAD started req=" + shortId(id) + " path=" + path);
  // The captured shared pointer keeps the proxy alive until the task is done, even if the session
  // lets go of it meanwhile.
  startTask(channel, id, [self = shared_from_this(), channel, id, start] {
    self->executePipe(channel, id, std::move(start->first), std::move(start->second));
  });
  if (endArrived) {
    log("Applying deferred stream_end (pipe) req=" + shortId(id));
    // The early bytes are not in the pipe: they went to the task as an argument, so closing the
    // writer leaves them untouched.
    pipe->closeWriter();
  }
}

// Registers a request whose body is collected in the table. Execution starts here if the end came
// first, otherwise handleEnd starts it. Early bytes need no check against kMaxBufferedBody, as
// holdEarly keeps them to 4 MiB and that limit is 32 MiB.
void HttpProxy::registerBuffered(const std::string& id, PendingReq request) {
  Channel endChannel;
  std::size_t bodyLength = 0;
  {
    const std::lock_guard lock(mu_);
    if (auto held = bodyBuffer_.find(id); held != bodyBuffer_.end()) {
      request.body = std::move(held->second.bytes);
      request.memory.absorb(std::move(held->second.memory));
      bodyBuffer_.erase(held);
    }
    // Taken now because the request is moved away on the next line.
    bodyLength = request.body.size();
    pending_.insert_or_assign(id, std::move(request));
    if (auto deferred = deferredEnd_.find(id); deferred != deferredEnd_.end()) {
      endChannel = std::move(deferred->second.channel);
      deferredEnd_.erase(deferred);
    }
  }
  // An empty channel means that no end has arrived yet.
  if (!endChannel) return;
  log("Applying deferred stream_end req=" + shortId(id) + " bodyLen=" + std::to_string(bodyLength));
  startTask(endChannel, id, [self = shared_from_this(), endChannel, id] { self->execute(endChannel, id); });
}

// An end finds one of three states. For a registered piped request it closes the writer, as the
// task already runs; for a buffered one it starts the execution; for an unknown id it is kept
// until the head comes. An end for an id in ended_ is ignored.
void HttpProxy::handleEnd(const Channel& channel, const std::string& id) {
  std::shared_ptr<BytePipe> pipe;
  bool registered = false;
  bool deferred = false;
  std::size_t bodyLength = 0;
  {
    const std::lock_guard lock(mu_);
    if (ended_.contains(id)) return;
    if (auto found = pending_.find(id); found != pending_.end()) {
      registered = true;
      pipe = found->second.pipe;
      bodyLength = found->second.body.size();
    } else if (Reservation memory(memory_); memory.grow(kEntryCost + id.size())) {
      // The channel is kept because a buffered request started later by this end is executed with
      // the end's channel, not the head's.
      deferredEnd_.insert_or_assign(id, DeferredEnd{channel, std::move(memory)});
      deferred = true;
    } else {
      ended_.add(id, Clock::now());  // its head, if it comes, is refused instead of waiting
    }
  }
  if (!registered) {
    return log(deferred ? "stream_end DEFERRED (no stream_start yet) req=" + id
                        : "stream_end dropped, the session's memory budget is spent req=" + shortId(id));
  }
  if (pipe) {
    log("stream_end (pipe) req=" + id);
    return pipe->closeWriter();
  }
  log("stream_end req=" + shortId(id) + " pending=true bodyLen=" + std::to_string(bodyLength));
  startTask(channel, id, [self = shared_from_this(), channel, id] { self->execute(channel, id); });
}

// Both tables are searched, since a piped upload can be waiting for frames and running at the same
// time. Stopping without setting a failure is what makes RequestControl::cancelled() true, the
// case in which the browser gets no reply.
void HttpProxy::handleCancel(const std::string& id) {
  std::shared_ptr<BytePipe> pipe;
  {
    const std::lock_guard lock(mu_);
    if (auto found = pending_.find(id); found != pending_.end()) {
      pipe = found->second.pipe;
      pending_.erase(found);
    }
    if (auto cancel = cancels_.find(id); cancel != cancels_.end()) {
      cancel->second->stop.request_stop();
      cancels_.erase(cancel);
      log("CANCELLED req=" + id);
    }
  }
  // Ends the body for whoever is reading the pipe, since no more frames will reach it through the
  // erased entry.
  if (pipe) pipe->closeWriter();
}

// Routes a body frame by the state of its id: dropped if ended, held if the head is not here yet,
// else written to the pipe or appended to the body. Failures are gathered in `ending` and answered
// after the lock is gone.
void HttpProxy::HandleBinary(const std::string& bytes) {
  const auto frame = parseBodyFrame(bytes);
  if (!frame) return;
  const std::string& id = frame->id;
  std::shared_ptr<BytePipe> pipe;
  std::optional<Ending> ending;
  {
    const std::lock_guard lock(mu_);
    if (ended_.contains(id)) return;
    const auto found = pending_.find(id);
    if (found == pending_.end()) return holdEarly(id, frame->payload);
    PendingReq& request = found->second;
    // The sweep measures idleness from this time, so a slow upload survives as long as its frames
    // keep coming.
    request.lastActivityAt = Clock::now();
    if (request.pipe) {
      pipe = request.pipe;
    } else if (request.body.size() + frame->payload.size() > kMaxBufferedBody) {
      // With 31 MiB collected, a 2 MiB frame passes the 32 MiB limit and gives 413, whatever the
      // budget has left. A smaller body that the budget cannot take gives 503 instead.
      ending = endRequest(id, 413, "Request Entity Too Large");
    } else if (!request.memory.grow(frame->payload.size())) {
      ending = endRequest(id, 503, "Service Unavailable");
    } else {
      request.body.append(frame->payload);
    }
  }
  if (pipe) {
    // Written without mu_, on a shared copy of the pipe that stays valid even if the entry is
    // erased meanwhile.
    auto written = pipe->write(frame->payload);
    if (written) return;
    log("Pipe write error req=" + shortId(id) + ": " + written.error().message);
    const std::lock_guard lock(mu_);
    // The lock was released during the write, so the entry may be gone by now; endRequest copes
    // with that. For a piped entry it returns nothing, as the execution sends the reply.
    ending = endRequest(id, 503, "Service Unavailable");
  }
  sendEnding(id, ending);
}

void HttpProxy::holdEarly(const std::string& id, std::string_view payload) {
  auto held = bodyBuffer_.find(id);
  const std::size_t total = (held == bodyBuffer_.end() ? 0 : held->second.bytes.size()) + payload.size();
  if (total > kMaxEarlyBytes) {
    log("bodyBuffer overflow req=" + shortId(id) + " (" + std::to_string(total) + " > " +
        std::to_string(kMaxEarlyBytes) + ") — dropping buffered frames");
    if (held != bodyBuffer_.end()) bodyBuffer_.erase(held);
    return;
  }
  bool admitted = true;
  if (held == bodyBuffer_.end()) {
    // The fixed cost is charged once, with the first frame: a 36-character id costs 256 + 36 = 292
    // bytes. Later frames add their payload alone.
    held = bodyBuffer_.emplace(id, EarlyBody{{}, Reservation(memory_)}).first;
    admitted = held->second.memory.grow(kEntryCost + id.size());
  }
  if (!admitted || !held->second.memory.grow(payload.size())) {
    // Part of a body is worse than none: the request this was for fails when its head comes.
    log("bodyBuffer dropped, the session's memory budget is spent req=" + shortId(id));
    bodyBuffer_.erase(held);
    // Frames that follow are now dropped, and handleStart answers the head with 503.
    ended_.add(id, Clock::now());
    return;
  }
  held->second.bytes.append(payload);
}

// An offer of fewer than two channels leaves nothing to stripe and is not stored. When the budget
// cannot hold the entry the offer is dropped too, but the request itself goes on.
void HttpProxy::recordStripeOffer(const std::string& id, std::int64_t channels) {
  if (channels < 2) return;
  Reservation memory(memory_);
  if (memory.grow(kEntryCost + id.size())) dlStripeReq_.insert_or_assign(id, StripeOffer{channels, std::move(memory)});
}

// Ends a request in whichever tables it stands. A piped one has its reader closed and its
// execution told through its control; a buffered one is answered by the caller through the
// returned Ending. An id found in neither table is just remembered as ended.
std::optional<HttpProxy::Ending> HttpProxy::endRequest(const std::string& id, long status, const std::string& text) {
  ended_.add(id, Clock::now());
  std::optional<Ending> ending;
  if (auto found = pending_.find(id); found != pending_.end()) {
    if (found->second.pipe) found->second.pipe->closeReader();
    // A buffered request has no execution yet: the reply is the proxy's to send.
    if (!found->second.pipe) ending = Ending{found->second.channel, status, text};
    pending_.erase(found);
  }
  // The first failure wins: fail() replaces a zero and nothing else, so a 503 after a 413 leaves
  // 413.
  if (auto running = cancels_.find(id); running != cancels_.end()) running->second->fail(status);
  return ending;
}

// Both calls in HandleBinary that lead here have released mu_ first; an empty ending, the usual
// case after a stored frame, sends nothing.
void HttpProxy::sendEnding(const std::string& id, const std::optional<Ending>& ending) {
  if (!ending) return;
  log("Request ended with " + std::to_string(ending->status) + " req=" + shortId(id));
  sendError(ending->channel, id, ending->status, ending->text);
}

// --- bulk cancellation and the sweep ------------------------------------------------------

void HttpProxy::CancelAll() {
  // Read before anything is freed, so that the drop can be measured at the end.
  const std::size_t held = memory_->used();
  std::size_t cancelled = 0;
  std::vector<std::shared_ptr<BytePipe>> pipes;
  {
    const std::lock_guard lock(mu_);
    cancelled = cancels_.size();
    // No failure is set, so the executions see a cancel and not an error. The controls are shared
    // pointers, so a running execution can keep its own after the table is cleared.
    for (auto& [id, control] : cancels_) control->stop.request_stop();
    cancels_.clear();
    // The pipes are collected here and closed after the lock is released, because clearing
    // pending_ removes the table's way to reach them.
    for (auto& [id, request] : pending_) {
      if (request.pipe) pipes.push_back(request.pipe);
    }
    pending_.clear();
    bodyBuffer_.clear();
    deferredEnd_.clear();
    chunks_.clear();
    dlStripeReq_.clear();
    // Forgotten along with the rest, so an id used again after this is judged afresh.
    ended_.clear();
  }
  for (const auto& pipe : pipes) pipe->closeWriter();
  {
    const std::lock_guard lock(drainMu_);
    drainArmed_ = false;
  }
  if (cancelled > 0) log("CancelAll: cancelled " + std::to_string(cancelled) + " active request(s)");
  returnFreedMemory(held);
}

// Counts the executions that can still be cancelled. A cancelled one leaves cancels_ at once
// though its task may still be finishing, which tasksRunning() would show.
int HttpProxy::ActiveRequestCount() const {
  const std::lock_guard lock(mu_);
  return static_cast<int>(cancels_.size());
}

void HttpProxy::sweep() {
  const std::size_t held = memory_->used();
  sweepTables();
  returnFreedMemory(held);
}

void HttpProxy::returnFreedMemory(std::size_t heldBefore) const {
  // glibc raises its mmap threshold to the largest block freed, so a peer's large messages
  // come to live in the heap and stay in the process once freed unless it is trimmed.
  const std::size_t held = memory_->used();
  // The comparison comes first because the sizes are unsigned: if other threads reserved more
  // meanwhile, 3 - 5 would wrap to a huge number and trim for nothing. A fall from 10 MiB to 5 MiB
  // trims, one from 10 to 7 does not.
  if (heldBefore > held && heldBefore - held >= kTrimAfter) ::malloc_trim(0);
}

// Stale requests go first, as the later steps ask pending_ which ids still exist. With the default
// limit of 10 minutes, an hour-old upload whose last frame came 2 minutes ago stays.
void HttpProxy::sweepTables() {
  const auto now = Clock::now();
  const std::lock_guard lock(mu_);
  for (auto it = pending_.begin(); it != pending_.end();) {
    const auto idle = now - it->second.lastActivityAt;
    if (idle > timings_.staleAge) {
      log("Cleanup stale pending req=" + it->first + " (idle=" + goDuration(idle) +
          ", total age=" + goDuration(now - it->second.createdAt) + ")");
      // An upload whose frames stopped coming ends its body, so that its upstream request and
      // the task waiting on it finish instead of waiting for ever.
      if (it->second.pipe) it->second.pipe->closeWriter();
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& [msgId, age] : chunks_.sweep(now, timings_.staleAge)) {
    log("Cleanup stale chunk assembly id=" + msgId + " (age=" + goDuration(age) + ")");
  }
  for (auto it = bodyBuffer_.begin(); it != bodyBuffer_.end();) {
    // Registering a head takes its early bytes out of this table, so an entry here is still
    // without one. It is dropped at the first sweep that meets it, whatever its age.
    if (!pending_.contains(it->first)) {
      log("Cleanup orphan bodyBuffer id=" + it->first);
      it = bodyBuffer_.erase(it);
    } else {
      ++it;
    }
  }
  // Registration also takes the deferred end, so what remains belongs to heads not registered by
  // now. These entries have no time of their own and are cleared together.
  if (!deferredEnd_.empty()) {
    log("Cleanup " + std::to_string(deferredEnd_.size()) + " orphan deferredEnd entries");
    deferredEnd_.clear();
  }
  // Offers of requests that are neither waiting nor running, whatever became of them.
  std::erase_if(dlStripeReq_, [&](const auto& offer) {
    return !pending_.contains(offer.first) && !cancels_.contains(offer.first);
  });
  // Ids are kept for the stale age, after which a late frame or end is treated like one for an
  // unknown request.
  ended_.forgetOlderThan(now - timings_.staleAge);
}

}  // namespace corvia::agent
