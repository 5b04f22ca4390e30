#include "rtc/sctp_transport.hpp"

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "rtc/data_channel_impl.hpp"
#include "rtc/dcep.hpp"
#include "rtc/sctp_conduit.hpp"
#include "rtc/sctp_inbox.hpp"
#include "rtc/sctp_outbox.hpp"
#include "rtc/usrsctp_library.hpp"

namespace corvia::rtc {
namespace {

// usrsctp allocates per-stream state up front, so we offer what Chromium historically did.
constexpr std::uint16_t kStreams = 1024;
constexpr int kSendBuffer = 1024 * 1024;
constexpr std::size_t kMaxReceiveBuffer = 64 * 1024 * 1024;
// 1280 (the IPv6 minimum) - 40 (IPv6) - 8 (UDP) - 37 (DTLS record) - 4 (TURN ChannelData), as
// Chromium sizes its SCTP packets.
constexpr std::uint32_t kPathMtu = 1191;
// Messages read per turn on the loop, so that one busy association leaves room for other work.
constexpr int kReadBudget = 64;
constexpr std::uint16_t kEvents[] = {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_PARTIAL_DELIVERY_EVENT};

std::string errorText(int error) { return std::strerror(error); }

// Notifications come as bytes; their structs end in flexible arrays, so they are copied out.
template <class Struct>
bool readStruct(const std::string& bytes, Struct& value) {
  if (bytes.size() < sizeof(Struct)) return false;
  std::memcpy(&value, bytes.data(), sizeof value);
  return true;
}

ChannelParams paramsFor(const std::string& label, const DataChannelInit& init) {
  ChannelParams params{0, label, init.protocol, !init.ordered, dcep::Reliability::Reliable, 0};
  if (init.maxRetransmits) {
    params.reliability = dcep::Reliability::Retransmits;
    params.reliabilityParameter = *init.maxRetransmits;
  } else if (init.maxPacketLifeTime) {
    params.reliability = dcep::Reliability::Lifetime;
    params.reliabilityParameter = *init.maxPacketLifeTime;
  }
  return params;
}

class SctpTransportImpl final : public SctpTransport,
                                public ChannelHost,
                                public std::enable_shared_from_this<SctpTransportImpl> {
 public:
  SctpTransportImpl(std::shared_ptr<DatagramTransport> lower, SctpSettings settings, EventLoop& loop)
      : lower_(std::move(lower)),
        settings_(settings),
        loop_(loop),
        inbox_(settings.maxMessageSize),
        outbox_([this] { conduit_->wake(); }) {}

  ~SctpTransportImpl() override {
    stop(false);
    if (!conduit_) return;
    {
      // usrsctp_close must not race packets going into the socket.
      const auto held = conduit_->holdInput();
      if (socket_) {
        // Without close(), or with its shutdown unfinished, the association ends with an ABORT.
        const linger abortOnClose{1, 0};
        usrsctp_setsockopt(socket_.get(), SOL_SOCKET, SO_LINGER, &abortOnClose, sizeof abortOnClose);
        socket_.reset();
      }
      conduit_->cut();
    }
    usrsctp::detach(address_);
  }

  Status open() {
    conduit_ = std::make_shared<SctpConduit>(*lower_, loop_, outbox_, [weak = weak_from_this()] {
      if (const auto self = weak.lock()) self->pump();
    });
    address_ = usrsctp::attach(conduit_);
    conduit_->setAddress(address_);
    socket_.reset(usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr));
    if (!socket_) return fail("sctp: socket: " + errorText(errno));
    if (auto configured = configure(); !configured) return configured;
    usrsctp_set_upcall(socket_.get(), &usrsctp::upcall, address_);
    sockaddr_conn local = connAddress(settings_.localPort);
    if (usrsctp_bind(socket_.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      return fail("sctp: bind: " + errorText(errno));
    }
    lower_->setReceiver([conduit = conduit_](std::span<const std::uint8_t> packet) { conduit->input(packet); });
    return {};
  }

  void start() override {
    Phase idle = Phase::Idle;
    if (!phase_.compare_exchange_strong(idle, Phase::Connecting)) return;
    sockaddr_conn remote = connAddress(settings_.remotePort);
    // Non-blocking: EINPROGRESS, and COMM_UP follows. Both sides connect (RFC 9260 §5.2.1).
    const int connected = usrsctp_connect(socket_.get(), reinterpret_cast<sockaddr*>(&remote), sizeof remote);
    if (connected != 0 && errno != EINPROGRESS) {
      loop_.post([weak = weak_from_this()] {
        if (const auto self = weak.lock()) self->ended(TransportState::Failed);
      });
    }
    conduit_->start();
  }

  Result<std::shared_ptr<DataChannel>> createDataChannel(const std::string& label,
                                                         const DataChannelInit& init) override {
    constexpr std::size_t kMaxField = 0xffff;
    if (label.size() > kMaxField || init.protocol.size() > kMaxField) return fail("sctp: label or protocol too long");
    if (init.maxRetransmits && init.maxPacketLifeTime) {
      return fail("sctp: maxRetransmits and maxPacketLifeTime are exclusive");
    }
    if (closed_.load() || phase_.load() == Phase::Ended) return fail("sctp: transport closed");
    ChannelParams params = paramsFor(label, init);
    std::shared_ptr<DataChannelImpl> channel;
    {
      const std::lock_guard lock(channelsMutex_);
      const auto stream = freeStream();
      if (!stream) return fail("sctp: no free stream");
      params.id = *stream;
      channel = addChannel(std::move(params), ReadyState::Connecting);
    }
    const auto& opened = channel->params();
    const auto request = dcep::encode(
        {opened.reliability, opened.unordered, 256, opened.reliabilityParameter, opened.label, opened.protocol});
    outbox_.send(opened.id, {dcep::kPpidControl, true, false}, request);
    return channel;
  }

  void close() override {
    if (loop_.onLoopThread()) return shutDown(true);
    // Callbacks run on the loop: close there and wait. A stopped loop drops the task unrun.
    auto ran = std::make_shared<std::atomic<bool>>(false);
    std::promise<void> finished;
    auto done = finished.get_future();
    // `this` outlives the task: the caller holds the transport until close returns.
    loop_.post([this, ran, signal = std::make_shared<Signal>(std::move(finished))] {
      ran->store(true);
      shutDown(true);
    });
    done.wait();
    if (!ran->load()) shutDown(false);
  }

  bool sendMessage(DataChannelImpl& channel, std::span<const std::uint8_t> bytes, bool binary) override {
    static constexpr std::uint8_t kPlaceholder[] = {0};
    const auto payload = dcep::payloadFor(binary, bytes.size());
    const SctpOutbox::Envelope envelope{payload.ppid, false, !payload.emptyMarker};
    return outbox_.send(channel.id(), envelope, payload.emptyMarker ? std::span(kPlaceholder) : bytes);
  }

  void closeChannel(DataChannelImpl& channel) override {
    if (!channel.startClosing()) return;
    loop_.post([weak = weak_from_this(), stream = channel.id()] {
      if (const auto self = weak.lock()) self->closeOwnChannel(stream);
    });
  }

  std::uint64_t holdReceiving(std::chrono::milliseconds limit) override {
    std::uint64_t hold = 0;
    {
      const std::lock_guard lock(holdsMutex_);
      hold = ++lastHold_;
      holds_[hold] = std::chrono::steady_clock::now() + limit;
    }
    // A hold nobody releases runs out, and reading goes on by itself.
    loop_.postAfter(limit, [weak = weak_from_this()] {
      if (const auto self = weak.lock()) self->conduit_->wake();
    });
    return hold;
  }

  void releaseReceiving(std::uint64_t hold) override {
    {
      const std::lock_guard lock(holdsMutex_);
      if (holds_.erase(hold) == 0) return;
    }
    // What waits in usrsctp's buffer raises no upcall of its own.
    conduit_->wake();
  }

  void pump() {
    conduit_->pumpStarted();
    if (closed_.load()) return;
    const bool more = !receivingHeld() && receive();
    if (closed_.load()) return;
    for (const auto& channel : outbox_.flush()) channel->bufferedAmountLow();
    finishCloses();
    if (more) conduit_->wake();
  }

 private:
  enum class Phase { Idle, Connecting, Connected, Ended };

  // Sets a promise when dropped, run or not.
  struct Signal {
    std::promise<void> promise;
    ~Signal() { promise.set_value(); }
  };

  sockaddr_conn connAddress(std::uint16_t port) const {
    sockaddr_conn address{};
    address.sconn_family = AF_CONN;
    address.sconn_port = htons(port);
    address.sconn_addr = address_;
    return address;
  }

  template <class Value>
  Status setOption(int level, int name, const Value& value, const char* what) {
    if (usrsctp_setsockopt(socket_.get(), level, name, &value, sizeof value) == 0) return {};
    return fail(std::string("sctp: ") + what + ": " + errorText(errno));
  }

  Status configure() {
    if (usrsctp_set_non_blocking(socket_.get(), 1) != 0) return fail("sctp: non-blocking: " + errorText(errno));
    for (const std::uint16_t type : kEvents) {
      const sctp_event event{SCTP_ALL_ASSOC, type, 1};
      if (auto subscribed = setOption(IPPROTO_SCTP, SCTP_EVENT, event, "event"); !subscribed) return subscribed;
    }
    const int on = 1;
    // Stream resets close channels (RFC 8831 §6.7); the peer may also add streams.
    const sctp_assoc_value reset{SCTP_ALL_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ | SCTP_ENABLE_CHANGE_ASSOC_REQ};
    sctp_initmsg init{};
    init.sinit_num_ostreams = kStreams;
    init.sinit_max_instreams = kStreams;
    // Over DTLS the path is fixed: no heartbeats, no path MTU discovery.
    sctp_paddrparams path{};
    path.spp_flags = SPP_HB_DISABLE | SPP_PMTUD_DISABLE;
    path.spp_pathmtu = kPathMtu;
    const int receiveBuffer = static_cast<int>(std::min<std::size_t>(settings_.receiveBuffer, kMaxReceiveBuffer));
    const Status results[] = {
        // Each message ends with SCTP_EOR, so one longer than what usrsctp takes at once can
        // be handed over in parts.
        setOption(IPPROTO_SCTP, SCTP_EXPLICIT_EOR, on, "explicit EOR"),
        setOption(IPPROTO_SCTP, SCTP_NODELAY, on, "nodelay"),
        setOption(IPPROTO_SCTP, SCTP_RECVRCVINFO, on, "rcvinfo"),
        setOption(IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset, "stream reset"),
        setOption(IPPROTO_SCTP, SCTP_INITMSG, init, "initmsg"),
        setOption(IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, path, "path parameters"),
        setOption(SOL_SOCKET, SO_SNDBUF, kSendBuffer, "send buffer"),
        receiveBuffer == 0 ? Status{} : setOption(SOL_SOCKET, SO_RCVBUF, receiveBuffer, "receive buffer"),
    };
    for (const Status& result : results) {
      if (!result) return result;
    }
    return {};
  }

  bool receivingHeld() {
    const std::lock_guard lock(holdsMutex_);
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(holds_, [&](const auto& hold) { return hold.second <= now; });
    return !holds_.empty();
  }

  // Reads what usrsctp holds, up to the budget; true when more may wait.
  bool receive() {
    for (int budget = kReadBudget; budget > 0; --budget) {
      if (closed_.load() || phase_.load() == Phase::Ended) return false;
      auto item = inbox_.read(socket_.get());
      if (auto* data = std::get_if<SctpInbox::Data>(&item)) {
        onData(data->stream, data->ppid, std::move(data->bytes));
      } else if (const auto* notification = std::get_if<SctpInbox::Notification>(&item)) {
        onNotification(notification->bytes);
      } else if (const auto* oversized = std::get_if<SctpInbox::Oversized>(&item)) {
        if (const auto channel = findChannel(oversized->stream)) channel->fail("message over the maximum size dropped");
      } else if (std::holds_alternative<SctpInbox::Ended>(item)) {
        ended(TransportState::Closed);
      } else {
        return false;  // nothing to read; failures arrive as notifications
      }
    }
    return true;
  }

  void onData(std::uint16_t stream, std::uint32_t ppid, std::string bytes) {
    if (ppid == dcep::kPpidControl) return onControl(stream, bytes);
    const auto received = dcep::classify(ppid);
    const auto channel = findChannel(stream);
    if (!received || !channel) return;
    channel->open();  // data may overtake the ACK (RFC 8832 §6)
    if (received->empty) bytes.clear();
    channel->deliver(Message{received->binary, std::move(bytes)});
  }

  void onControl(std::uint16_t stream, const std::string& bytes) {
    const auto control =
        dcep::decode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    if (!control) return;  // a malformed request opens nothing
    if (std::holds_alternative<dcep::Ack>(*control)) {
      if (const auto channel = findChannel(stream)) channel->open();
      return;
    }
    const auto& request = std::get<dcep::Open>(*control);
    std::shared_ptr<DataChannelImpl> channel;
    {
      const std::lock_guard lock(channelsMutex_);
      if (channels_.contains(stream)) return;
      channel = addChannel({stream, request.label, request.protocol, request.unordered, request.reliability,
                            request.reliabilityParameter},
                           ReadyState::Open);
    }
    outbox_.send(stream, {dcep::kPpidControl, true, false}, dcep::encodeAck());
    if (onDataChannel) onDataChannel(channel);
    channel->open();
  }

  void onNotification(const std::string& bytes) {
    sctp_notification::sctp_tlv header{};
    if (!readStruct(bytes, header)) return;
    switch (header.sn_type) {
      case SCTP_ASSOC_CHANGE:
        if (sctp_assoc_change change{}; readStruct(bytes, change)) onAssociationChange(change);
        break;
      case SCTP_STREAM_RESET_EVENT:
        onStreamReset(bytes);
        break;
      case SCTP_PARTIAL_DELIVERY_EVENT:
        if (sctp_pdapi_event event{}; readStruct(bytes, event)) {
          if (event.pdapi_indication == SCTP_PARTIAL_DELIVERY_ABORTED) inbox_.dropPartial();
        }
        break;
      default:
        break;
    }
  }

  void onAssociationChange(const sctp_assoc_change& change) {
    switch (change.sac_state) {
      case SCTP_COMM_UP: {
        Phase connecting = Phase::Connecting;
        if (!phase_.compare_exchange_strong(connecting, Phase::Connected)) return;
        maxStreams_.store(std::min(kStreams, change.sac_outbound_streams));
        outbox_.start(socket_.get());
        if (onStateChange) onStateChange(TransportState::Connected);
        return;
      }
      case SCTP_COMM_LOST:
      case SCTP_CANT_STR_ASSOC:
        return ended(TransportState::Failed);
      case SCTP_SHUTDOWN_COMP:
        return ended(TransportState::Closed);
      default:
        return;
    }
  }

  void onStreamReset(const std::string& bytes) {
    sctp_stream_reset_event event{};
    if (!readStruct(bytes, event)) return;
    constexpr std::size_t kListAt = offsetof(sctp_stream_reset_event, strreset_stream_list);
    std::vector<std::uint16_t> streams((bytes.size() - kListAt) / sizeof(std::uint16_t));
    std::memcpy(streams.data(), bytes.data() + kListAt, streams.size() * sizeof(std::uint16_t));
    if (streams.empty()) streams = openStreams();  // an empty list means every stream
    for (const std::uint16_t stream : streams) {
      if ((event.strreset_flags & SCTP_STREAM_RESET_OUTGOING_SSN) != 0) outbox_.removeLane(stream);
      if ((event.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) != 0) onPeerClosed(stream);
    }
    finishCloses();
  }

  // RFC 8831 §6.7: the peer reset its outgoing stream; ours follows at once.
  void onPeerClosed(std::uint16_t stream) {
    const auto channel = findChannel(stream);
    if (!channel) return;
    channel->startClosing();
    peerClosed_.insert(stream);
    outbox_.closeLane(stream, true);
  }

  // A channel is closed once both directions of its stream are reset; only then may the
  // stream carry a new channel.
  void finishCloses() {
    for (auto stream = peerClosed_.begin(); stream != peerClosed_.end();) {
      if (outbox_.hasLane(*stream)) {
        ++stream;
        continue;
      }
      const auto channel = takeChannel(*stream);
      stream = peerClosed_.erase(stream);
      if (channel) channel->closed();
    }
  }

  void closeOwnChannel(std::uint16_t stream) {
    if (closed_.load()) return;
    // Without an association there is no stream to reset: the channel is closed at once.
    if (outbox_.closeLane(stream, false)) return;
    if (const auto channel = takeChannel(stream)) channel->closed();
  }

  void ended(TransportState state) {
    if (phase_.exchange(Phase::Ended) == Phase::Ended) return;
    outbox_.stop();
    peerClosed_.clear();
    for (const auto& channel : takeChannels()) channel->closed();
    if (!closed_.load() && onStateChange) onStateChange(state);
  }

  // On the loop, or with the loop gone (then quietly).
  void shutDown(bool notify) {
    const Phase was = phase_.load();
    if (!stop(notify)) return;
    // The SHUTDOWN goes out now; the socket stays until the transport goes, so that the peer's
    // SHUTDOWN ACK can still complete it.
    if (was == Phase::Connecting || was == Phase::Connected) usrsctp_shutdown(socket_.get(), SHUT_RDWR);
  }

  // Closes every channel; false when that was done before. The upcall stays set (pumps now do
  // nothing): usrsctp reads it without a lock, so clearing it races with packets coming in.
  bool stop(bool notify) {
    if (closed_.exchange(true)) return false;
    phase_.store(Phase::Ended);
    outbox_.stop();
    for (const auto& channel : takeChannels()) {
      if (notify) channel->closed();
    }
    return true;
  }

  // Under channelsMutex_: the lowest free id of our parity (RFC 8832 §6).
  std::optional<std::uint16_t> freeStream() const {
    const std::uint16_t limit = maxStreams_.load();
    for (std::uint32_t id = settings_.dtlsClient ? 0 : 1; id < limit; id += 2) {
      const auto stream = static_cast<std::uint16_t>(id);
      if (!channels_.contains(stream) && !outbox_.hasLane(stream)) return stream;
    }
    return std::nullopt;
  }

  // Under channelsMutex_.
  std::shared_ptr<DataChannelImpl> addChannel(ChannelParams params, ReadyState initial) {
    auto channel = std::make_shared<DataChannelImpl>(std::move(params), initial, weak_from_this(),
                                                     settings_.remoteMaxMessageSize);
    channels_.insert_or_assign(channel->id(), channel);
    outbox_.addLane(channel);
    return channel;
  }

  std::shared_ptr<DataChannelImpl> findChannel(std::uint16_t stream) const {
    const std::lock_guard lock(channelsMutex_);
    const auto found = channels_.find(stream);
    return found == channels_.end() ? nullptr : found->second;
  }

  std::shared_ptr<DataChannelImpl> takeChannel(std::uint16_t stream) {
    const std::lock_guard lock(channelsMutex_);
    const auto found = channels_.find(stream);
    if (found == channels_.end()) return nullptr;
    auto channel = std::move(found->second);
    channels_.erase(found);
    return channel;
  }

  std::vector<std::shared_ptr<DataChannelImpl>> takeChannels() {
    std::map<std::uint16_t, std::shared_ptr<DataChannelImpl>> taken;
    {
      const std::lock_guard lock(channelsMutex_);
      taken.swap(channels_);
    }
    std::vector<std::shared_ptr<DataChannelImpl>> channels;
    for (auto& [stream, channel] : taken) channels.push_back(std::move(channel));
    return channels;
  }

  std::vector<std::uint16_t> openStreams() const {
    const std::lock_guard lock(channelsMutex_);
    std::vector<std::uint16_t> streams;
    for (const auto& [stream, channel] : channels_) streams.push_back(stream);
    return streams;
  }

  const std::shared_ptr<DatagramTransport> lower_;
  const SctpSettings settings_;
  EventLoop& loop_;
  std::shared_ptr<SctpConduit> conduit_;
  void* address_ = nullptr;
  UsrsctpSocket socket_;  // set by open(), freed by the destructor
  SctpInbox inbox_;       // loop only
  SctpOutbox outbox_;
  std::atomic<Phase> phase_ = Phase::Idle;
  std::atomic<bool> closed_ = false;
  std::atomic<std::uint16_t> maxStreams_ = kStreams;
  std::mutex holdsMutex_;  // guards holds_ and lastHold_
  std::map<std::uint64_t, std::chrono::steady_clock::time_point> holds_;  // receiving held until
  std::uint64_t lastHold_ = 0;
  mutable std::mutex channelsMutex_;  // guards channels_
  std::map<std::uint16_t, std::shared_ptr<DataChannelImpl>> channels_;
  std::set<std::uint16_t> peerClosed_;  // loop only: streams the peer has reset
};

}  // namespace

Result<std::shared_ptr<SctpTransport>> SctpTransport::create(std::shared_ptr<DatagramTransport> dtls,
                                                             SctpSettings settings, EventLoop& loop) {
  if (!dtls) return fail("sctp: no transport below");
  auto transport = std::make_shared<SctpTransportImpl>(std::move(dtls), settings, loop);
  if (auto opened = transport->open(); !opened) return std::unexpected(opened.error());
  return transport;
}

}  // namespace corvia::rtc
