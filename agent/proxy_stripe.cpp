// Striped downloads: a large body spread piece by piece over the primary data plane and the
// auxiliary channels, each piece on the channel with the least waiting and carrying its offset.
#include <cstdlib>
#include <cstring>
#include <span>

#include "agent/proxy_stream.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace corvia::agent {
namespace {

using Clock = std::chrono::steady_clock;

// 16 MiB, which is 512 full frames.
constexpr std::int64_t kSmallestStriped = 16777216;
constexpr std::size_t kStripeHeader = kIdBytes + 8;

void log(const std::string& message) { agentLog("Proxy", message); }

// Only the exact value "off" counts; unset or anything else leaves striping on. Read anew for each
// response that gets this far.
bool stripingSwitchedOff() {
  const char* value = std::getenv("corvos_dl_striping");
  return value != nullptr && std::string_view(value) == "off";
}

}  // namespace

// Frames of one response travel on several channels, which keep no order among each other. Each
// frame therefore carries the id and its offset in the body, 24 bytes before the payload.
class StripedStream final : public ResponseStream {
 public:
  StripedStream(HttpProxy& proxy, const std::string& id, const std::string& path, const RequestControl& control,
                std::vector<HttpProxy::StripeChan> channels)
      : ResponseStream(proxy, id, path, control, kStripeHeader), channels_(std::move(channels)) {}

  void finish(bool cancelled) override {
    if (!cancelled && !left_ && filled_ > 0 && !sendFrame(filled_)) left_ = true;
    cancelled = cancelled || cancelNoticed_;
    if (!cancelled) {
      // Each channel gets its own end message, since an end on one says nothing about frames still
      // under way on another.
      for (const auto& channel : channels_) channel.dc->send(std::string_view(channelEndMessage(id_, channel.id)));
    }
    {
      const std::lock_guard lock(proxy_.mu_);
      proxy_.dlStripeReq_.erase(id_);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    log("STRIPED DONE req=" + shortId(id_) + " sent=" + wholeMiB(sent_) + " MB across M=" +
        std::to_string(channels_.size()) + " ch " +
        formatFixed(seconds > 0 ? mebibytes(sent_) / seconds : 0, 1) + " MB/s cancelled=" +
        (cancelled ? "true" : "false"));
  }

 private:
  bool sendFrame(std::size_t filled) override {
    if (stop_.stop_requested()) {
      cancelNoticed_ = cancelled();
      return false;
    }
    auto offset = static_cast<std::uint64_t>(sent_);
    // The offset goes in lowest byte first: after two full frames it is 65536, written as 0, 0, 1
    // and five zeros. It counts payload bytes only, so offsets follow each other without gaps.
    for (std::size_t i = 0; i < 8; ++i) frame_[kIdBytes + i] = static_cast<char>((offset >> (8 * i)) & 0xFF);
    const Channel* chosen = nullptr;
    for (const auto& channel : channels_) {
      if (!isOpen(channel.dc)) continue;
      // The strict comparison keeps the earlier channel on a tie, so the primary goes first when
      // all are empty.
      if (chosen == nullptr || channel.dc->bufferedAmount() < (*chosen)->bufferedAmount()) chosen = &channel.dc;
    }
    if (chosen == nullptr) {
      log("Striped: no open channel mid-stream req=" + shortId(id_) + " sent=" + wholeMiB(sent_) + " MB");
      return false;
    }
    const std::string_view bytes = std::string_view(frame_).substr(0, header_ + filled);
    if (!(*chosen)->send(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))) {
      log("Striped send error: the channel refused the frame req=" + shortId(id_));
      return false;
    }
    sent_ += static_cast<std::int64_t>(filled);
    // The chosen channel had the least waiting, so when it passes the mark the other open ones
    // were at most one frame behind it, and waiting on it alone wastes little.
    if ((*chosen)->bufferedAmount() > kHighWater && !proxy_.waitDrain(*chosen, stop_)) {
      log("Striped aborted (stall/cancel/DC closed) req=" + shortId(id_) + " sent=" + wholeMiB(sent_) + " MB");
      return false;
    }
    return true;
  }

  const std::vector<HttpProxy::StripeChan> channels_;
};

// Channel numbers follow the slot, not the position in the result: the primary is 1 and auxiliary
// slot 0 is 2. With slot 0 closed and slot 1 open the result is numbered 1 and 3.
std::vector<HttpProxy::StripeChan> HttpProxy::getStripeChannels() const {
  std::vector<StripeChan> found;
  const std::shared_lock lock(dataMu_);
  const Channel primary = isOpen(dataDCOverride_) ? dataDCOverride_ : dataDC_;
  if (isOpen(primary)) found.push_back({1, primary});
  for (std::size_t slot = 0; slot < auxDC_.size(); ++slot) {
    if (isOpen(auxDC_[slot]) && auxConnType_[slot] != "relay") found.push_back({static_cast<int>(slot) + 2, auxDC_[slot]});
  }
  return found;
}

// Returns nothing, with the reason logged, whenever a condition for striping fails; no message has
// been sent by then, so the caller can go on with an ordinary stream.
std::unique_ptr<ResponseStream> HttpProxy::tryStripedResponse(const std::string& id, const HttpResponse& response,
                                                              const JSON& headers, std::optional<std::int64_t> length,
                                                              const std::string& path, const RequestControl& control) {
  std::int64_t offered = 0;
  {
    const std::lock_guard lock(mu_);
    if (auto found = dlStripeReq_.find(id); found != dlStripeReq_.end()) offered = found->second.channels;
  }
  const auto skip = [&](const std::string& reason) {
    log("STRIPE-SKIP req=" + id + " reason=" + reason);
    return nullptr;
  };
  if (offered < 2) return skip("advert-M<2 M=" + std::to_string(offered));
  if (stripingSwitchedOff()) return skip("killswitch");
  // An undeclared length counts as 0 and is never striped; the log shows it as -1.
  if (length.value_or(0) < kSmallestStriped) {
    return skip("CL CL=" + std::to_string(length.value_or(-1)) + " min=" + std::to_string(kSmallestStriped));
  }
  const std::string type = connType();
  if (type == "relay") return skip("connType-relay");
  auto channels = getStripeChannels();
  if (channels.size() < 2) {
    bool primaryOpen = false;
    int auxOpen = 0;
    std::vector<std::string> auxTypes;
    {
      const std::shared_lock lock(dataMu_);
      primaryOpen = isOpen(dataDCOverride_) || isOpen(dataDC_);
      for (std::size_t slot = 0; slot < auxDC_.size(); ++slot) {
        auxOpen += isOpen(auxDC_[slot]) ? 1 : 0;
        auxTypes.push_back(auxConnType_[slot]);
      }
    }
    return skip("chans<2 open=" + std::to_string(channels.size()) + " primaryOpen=" + (primaryOpen ? "true" : "false") +
                " auxOpen=" + std::to_string(auxOpen) + " auxCT=" + goList(auxTypes) + " connType=" + goQuote(type));
  }
  // Cuts to what the browser offered: with 3 offered and 5 open, the first 3 stay, the primary
  // foremost if it is open. At least two remain, as both numbers were checked above.
  channels.resize(std::min(channels.size(), static_cast<std::size_t>(offered)));
  const auto count = static_cast<int>(channels.size());
  const std::string start = streamStartMessage(id, response.status, reasonPhrase(response.status), headers, count);
  // Every channel gets the start message before any frame, because the first frame it carries may
  // overtake messages on the others.
  for (const auto& channel : channels) channel.dc->send(std::string_view(start));
  for (const auto& channel : channels) installBackpressure(channel.dc);
  return std::make_unique<StripedStream>(*this, id, path, control, std::move(channels));
}

}  // namespace corvia::agent
