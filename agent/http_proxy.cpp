// Request assembly: heads, fragments, frames and ends from any channel in any order; the
// proxy's state, its setters, bulk cancellation, the sweeper and the data plane.
#include "agent/http_proxy.hpp"

#include <algorithm>

#include "common/log.hpp"
#include "common/text.hpp"

namespace corvia::agent {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxEarlyBytes = 4194304;  // per request id
// Over all request ids together, so that many ids cannot add up to unbounded memory.
constexpr std::size_t kMaxEarlyBytesTotal = 8 * kMaxEarlyBytes;
constexpr std::int64_t kMaxFragments = 500;
// Text messages in fragments at once, and their bytes together.
constexpr std::size_t kMaxAssemblies = 64;
constexpr std::size_t kMaxAssemblyBytes = 16 * 1024 * 1024;
// A buffered request body is held whole; uploads are piped.
constexpr std::size_t kMaxBufferedBody = 64 * 1024 * 1024;
constexpr std::size_t kPipeCapacity = 1024 * 1024;

void log(const std::string& message) { agentLog("Proxy", message); }

std::string stringMember(const JSON& message, const char* name) {
  const auto found = message.find(name);
  return found != message.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::int64_t integerMember(const JSON& message, const char* name) {
  const auto found = message.find(name);
  if (found == message.end() || !found->is_number()) return 0;
  return found->is_number_float() ? static_cast<std::int64_t>(found->get<double>()) : found->get<std::int64_t>();
}

}  // namespace

std::shared_ptr<HttpProxy> HttpProxy::create(const std::string& baseURL, const std::string& deviceID,
                                             ProxyTimings timings) {
  std::string base = baseURL;
  while (base.ends_with('/')) base.pop_back();
  return std::shared_ptr<HttpProxy>(new HttpProxy(std::move(base), deviceID, timings));
}

HttpProxy::HttpProxy(std::string baseURL, std::string deviceID, ProxyTimings timings)
    : baseURL_(std::move(baseURL)),
      deviceID_(std::move(deviceID)),
      timings_(timings),
      client_(HttpClientOptions{.keepAlive = true, .proxyFromEnvironment = false, .maxIdleConnections = 8}),
      sweeper_([this](const std::stop_token& stop) { sweepLoop(stop); }) {}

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
  auto parsed = parseJSON(text);
  if (!parsed || !parsed->is_object()) return;
  const JSON& message = *parsed;
  const std::string type = stringMember(message, "type");
  if (type == "chunk") return handleChunk(channel, message);
  if (type == "http_request_stream_start") return handleStart(channel, message);
  if (type == "http_request_stream_end") return handleEnd(channel, stringMember(message, "requestId"));
  if (type == "http_cancel_request") return handleCancel(stringMember(message, "requestId"));
}

void HttpProxy::handleChunk(const Channel& channel, const JSON& message) {
  const std::string msgId = stringMember(message, "msg_id");
  const std::int64_t index = integerMember(message, "index");
  const std::int64_t total = integerMember(message, "total");
  if (msgId.empty() || total < 1 || total > kMaxFragments) return;
  std::string data = stringMember(message, "data");
  std::optional<std::string> whole;
  {
    const std::lock_guard lock(mu_);
    auto found = chunks_.find(msgId);
    if (found == chunks_.end()) {
      if (chunks_.size() >= kMaxAssemblies) return log("Too many fragmented messages, fragment of " + msgId + " dropped");
      found = chunks_.emplace(msgId, ChunkAssembly{}).first;
      found->second.parts.resize(static_cast<std::size_t>(total));
      found->second.createdAt = Clock::now();
    }
    ChunkAssembly& assembly = found->second;
    const auto slot = static_cast<std::size_t>(index);
    if (index < 0 || slot >= assembly.parts.size() || assembly.parts[slot]) return;
    if (assembly.bytes + data.size() > kMaxAssemblyBytes) {
      log("Fragmented message " + msgId + " larger than " + std::to_string(kMaxAssemblyBytes) + " bytes, dropped");
      chunks_.erase(found);
      return;
    }
    assembly.bytes += data.size();
    assembly.parts[slot] = std::move(data);
    ++assembly.count;
    if (assembly.count == static_cast<std::size_t>(total)) {
      whole.emplace();
      for (auto& part : assembly.parts) whole->append(part.value_or(""));
      chunks_.erase(found);
    }
  }
  if (whole) HandleText(channel, *whole);
}

void HttpProxy::handleStart(const Channel& channel, const JSON& message) {
  const std::string id = stringMember(message, "requestId");
  if (id.empty()) return;
  if (const auto stripe = message.find("dl_stripe"); stripe != message.end() && stripe->is_object()) {
    const std::int64_t channels = integerMember(*stripe, "channels");
    if (channels > 1) {
      const std::lock_guard lock(mu_);
      dlStripeReq_[id] = channels;
    }
  }
  const std::string url = stripDevicePrefix(stringMember(message, "url"), deviceID_);
  if (handler_.load() != nullptr && url.starts_with("/api/system/sessions")) {
    return handleSessionsEndpoint(channel, id, url);
  }
  const auto headersMember = message.find("headers");
  const auto now = Clock::now();
  PendingReq request{.method = stringMember(message, "method"),
                     .path = url,
                     .headers = headersMember != message.end() && headersMember->is_object() ? *headersMember
                                                                                             : JSON::object(),
                     .body = {},
                     .bodyTooLarge = false,
                     .createdAt = now,
                     .lastActivityAt = now,
                     .pipe = nullptr};
  {
    // A second head for a request already registered or running would orphan the first.
    const std::lock_guard lock(mu_);
    if (pending_.contains(id) || cancels_.contains(id)) return log("Duplicate stream_start ignored req=" + shortId(id));
  }
  const auto upload = request.headers.find("X-Stream-Upload");
  const bool piped = upload != request.headers.end() && upload->is_string() && upload->get<std::string>() == "true";
  if (piped) return registerPiped(channel, id, std::move(request));
  registerBuffered(id, std::move(request));
}

void HttpProxy::registerPiped(const Channel& channel, const std::string& id, PendingReq request) {
  request.pipe = std::make_shared<BytePipe>(kPipeCapacity, timings_.pipeWriteLimit);
  const auto pipe = request.pipe;
  std::string early;
  bool endArrived = false;
  {
    const std::lock_guard lock(mu_);
    if (auto held = bodyBuffer_.find(id); held != bodyBuffer_.end()) {
      early = std::move(held->second);
      earlyBytes_ -= early.size();
      bodyBuffer_.erase(held);
      log("Prepending " + std::to_string(early.size()) + " buffered bytes for req=" + shortId(id));
    }
    pending_.insert_or_assign(id, request);
    endArrived = deferredEnd_.erase(id) > 0;
  }
  log("STREAM UPLOAD started req=" + shortId(id) + " path=" + request.path);
  startTask(channel, id, [self = shared_from_this(), channel, id, request = std::move(request),
                          early = std::move(early)]() mutable {
    self->executePipe(channel, id, request, std::move(early));
  });
  if (endArrived) {
    log("Applying deferred stream_end (pipe) req=" + shortId(id));
    pipe->closeWriter();
  }
}

void HttpProxy::registerBuffered(const std::string& id, PendingReq request) {
  Channel endChannel;
  std::size_t bodyLength = 0;
  {
    const std::lock_guard lock(mu_);
    if (auto held = bodyBuffer_.find(id); held != bodyBuffer_.end()) {
      request.body = std::move(held->second);
      earlyBytes_ -= request.body.size();
      bodyBuffer_.erase(held);
    }
    bodyLength = request.body.size();
    pending_.insert_or_assign(id, std::move(request));
    if (auto deferred = deferredEnd_.find(id); deferred != deferredEnd_.end()) {
      endChannel = std::move(deferred->second);
      deferredEnd_.erase(deferred);
    }
  }
  if (!endChannel) return;
  log("Applying deferred stream_end req=" + shortId(id) + " bodyLen=" + std::to_string(bodyLength));
  startTask(endChannel, id, [self = shared_from_this(), endChannel, id] { self->execute(endChannel, id); });
}

void HttpProxy::handleEnd(const Channel& channel, const std::string& id) {
  std::shared_ptr<BytePipe> pipe;
  bool registered = false;
  std::size_t bodyLength = 0;
  {
    const std::lock_guard lock(mu_);
    if (auto found = pending_.find(id); found != pending_.end()) {
      registered = true;
      pipe = found->second.pipe;
      bodyLength = found->second.body.size();
    } else {
      deferredEnd_.insert_or_assign(id, channel);
    }
  }
  if (!registered) return log("stream_end DEFERRED (no stream_start yet) req=" + id);
  if (pipe) {
    log("stream_end (pipe) req=" + id);
    return pipe->closeWriter();
  }
  log("stream_end req=" + shortId(id) + " pending=true bodyLen=" + std::to_string(bodyLength));
  startTask(channel, id, [self = shared_from_this(), channel, id] { self->execute(channel, id); });
}

void HttpProxy::handleCancel(const std::string& id) {
  std::shared_ptr<BytePipe> pipe;
  {
    const std::lock_guard lock(mu_);
    if (auto found = pending_.find(id); found != pending_.end()) {
      pipe = found->second.pipe;
      pending_.erase(found);
    }
    if (auto cancel = cancels_.find(id); cancel != cancels_.end()) {
      cancel->second->request_stop();
      cancels_.erase(cancel);
      log("CANCELLED req=" + id);
    }
  }
  if (pipe) pipe->closeWriter();
}

void HttpProxy::HandleBinary(const std::string& bytes) {
  if (bytes.size() < kIdBytes) return;
  const std::string id = idText(reinterpret_cast<const std::uint8_t*>(bytes.data()));
  const std::string_view payload = std::string_view(bytes).substr(kIdBytes);
  std::shared_ptr<BytePipe> pipe;
  {
    const std::lock_guard lock(mu_);
    if (auto found = pending_.find(id); found != pending_.end()) {
      PendingReq& request = found->second;
      request.lastActivityAt = Clock::now();
      if (request.pipe) {
        pipe = request.pipe;
      } else if (request.body.size() + payload.size() > kMaxBufferedBody) {
        request.bodyTooLarge = true;
        std::string().swap(request.body);
      } else if (!request.bodyTooLarge) {
        request.body.append(payload);
      }
    } else {
      std::string& held = bodyBuffer_[id];
      const std::size_t total = held.size() + payload.size();
      if (total > kMaxEarlyBytes || earlyBytes_ + payload.size() > kMaxEarlyBytesTotal) {
        log("bodyBuffer overflow req=" + shortId(id) + " (" + std::to_string(total) + " > " +
            std::to_string(kMaxEarlyBytes) + ") — dropping buffered frames");
        earlyBytes_ -= held.size();
        bodyBuffer_.erase(id);
      } else {
        held.append(payload);
        earlyBytes_ += payload.size();
      }
    }
  }
  if (!pipe) return;
  // Blocks while the upstream has not taken the earlier bytes: back-pressure on this channel.
  if (auto written = pipe->write(payload); !written) {
    log("Pipe write error req=" + shortId(id) + ": " + written.error().message);
  }
}

// --- bulk cancellation and the sweeper ----------------------------------------------------

void HttpProxy::CancelAll() {
  std::size_t cancelled = 0;
  std::vector<std::shared_ptr<BytePipe>> pipes;
  {
    const std::lock_guard lock(mu_);
    cancelled = cancels_.size();
    for (auto& [id, cancel] : cancels_) cancel->request_stop();
    cancels_.clear();
    for (auto& [id, request] : pending_) {
      if (request.pipe) pipes.push_back(request.pipe);
    }
    pending_.clear();
    bodyBuffer_.clear();
    earlyBytes_ = 0;
    deferredEnd_.clear();
    chunks_.clear();
    dlStripeReq_.clear();
  }
  for (const auto& pipe : pipes) pipe->closeWriter();
  {
    const std::lock_guard lock(drainMu_);
    drainArmed_ = false;
  }
  if (cancelled > 0) log("CancelAll: cancelled " + std::to_string(cancelled) + " active request(s)");
}

int HttpProxy::ActiveRequestCount() const {
  const std::lock_guard lock(mu_);
  return static_cast<int>(cancels_.size());
}

void HttpProxy::sweep() {
  const auto now = Clock::now();
  const std::lock_guard lock(mu_);
  for (auto it = pending_.begin(); it != pending_.end();) {
    const auto idle = now - it->second.lastActivityAt;
    if (idle > timings_.staleAge) {
      log("Cleanup stale pending req=" + it->first + " (idle=" + goDuration(idle) +
          ", total age=" + goDuration(now - it->second.createdAt) + ")");
      // An upload whose frames stopped coming ends its body, so that its upstream request and
      // the thread waiting on it finish instead of waiting for ever.
      if (it->second.pipe) it->second.pipe->closeWriter();
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = chunks_.begin(); it != chunks_.end();) {
    const auto age = now - it->second.createdAt;
    if (age > timings_.staleAge) {
      log("Cleanup stale chunk assembly id=" + it->first + " (age=" + goDuration(age) + ")");
      it = chunks_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = bodyBuffer_.begin(); it != bodyBuffer_.end();) {
    if (!pending_.contains(it->first)) {
      log("Cleanup orphan bodyBuffer id=" + it->first);
      earlyBytes_ -= it->second.size();
      it = bodyBuffer_.erase(it);
    } else {
      ++it;
    }
  }
  if (!deferredEnd_.empty()) {
    log("Cleanup " + std::to_string(deferredEnd_.size()) + " orphan deferredEnd entries");
    deferredEnd_.clear();
  }
}

void HttpProxy::sweepLoop(const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(sweepMu_);
      sweepWake_.wait_for(lock, stop, timings_.sweepPeriod, [] { return false; });
    }
    if (stop.stop_requested()) return;
    sweep();
  }
}

// --- data plane --------------------------------------------------------------------------

void HttpProxy::SetDataDC(const Channel& channel) {
  {
    const std::unique_lock lock(dataMu_);
    dataDC_ = channel;
  }
  log("Data channel registered: " + channel->label());
}

void HttpProxy::RegisterUpgradeDC(const Channel& channel) {
  {
    const std::unique_lock lock(dataMu_);
    upgradeDC_ = channel;
  }
  log("Upgrade DC registered (inert until switch): " + channel->label());
}

Channel HttpProxy::getDataDC(const Channel& fallback) const {
  Channel override;
  Channel data;
  {
    const std::shared_lock lock(dataMu_);
    override = dataDCOverride_;
    data = dataDC_;
  }
  if (isOpen(override)) return override;
  if (isOpen(data)) return data;
  return fallback;
}

bool HttpProxy::activateUpgrade() {
  Channel upgrade;
  {
    const std::shared_lock lock(dataMu_);
    upgrade = upgradeDC_;
  }
  if (!isOpen(upgrade)) return false;
  {
    const std::unique_lock lock(dataMu_);
    dataDCOverride_ = upgrade;
  }
  log("Data-plane → P2P upgrade (" + upgrade->label() + ")");
  return true;
}

void HttpProxy::ActivateUpgradeWhenIdle() {
  const auto deadline = Clock::now() + timings_.upgradeWait;
  while (!activateUpgrade()) {
    if (Clock::now() >= deadline) {
      return log("upgrade activate timed out (still busy) — staying on relay data");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

void HttpProxy::ClearUpgrade() {
  bool wasSet = false;
  {
    const std::unique_lock lock(dataMu_);
    wasSet = dataDCOverride_ || upgradeDC_;
    dataDCOverride_.reset();
    upgradeDC_.reset();
  }
  if (wasSet) log("Data-plane override cleared → baseline (relay)");
}

void HttpProxy::SetDataDCAux(int index, const Channel& channel) {
  if (index < 0 || index > 2) return;
  const std::unique_lock lock(dataMu_);
  auxDC_[static_cast<std::size_t>(index)] = channel;
}

void HttpProxy::SetAuxConnType(int index, const std::string& type) {
  if (index < 0 || index > 2) return;
  const std::unique_lock lock(dataMu_);
  auxConnType_[static_cast<std::size_t>(index)] = type;
}

}  // namespace corvia::agent
