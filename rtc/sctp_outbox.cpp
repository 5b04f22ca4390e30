/*
 * Passes the messages of several data channels to one usrsctp socket and queues what the socket
 * does not take at once. A message goes straight through push when no lane waits; otherwise its
 * rest joins the lane's queue, and flush later serves the lanes in the order of ring_. A stream is
 * listed in ring_ once while its queue holds messages, and queued_ is the sum of the waiting
 * bytes. The private helpers expect the caller to hold mutex_.
 */
#include "rtc/sctp_outbox.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace corvia::rtc {
namespace {

// usrsctp answers EMSGSIZE instead of EWOULDBLOCK for a full buffer when one call carries more
// than the whole send buffer, so no call carries more than a part of it.
constexpr std::size_t kMaxChunk = 256 * 1024;
// What may wait for usrsctp on one association (browsers allow 16 MiB per channel): senders that
// pace themselves by the buffered amount never meet it, a peer that stopped reading does.
constexpr std::size_t kMaxQueued = 16 * 1024 * 1024;

bool wouldBlock(int error) { return error == EWOULDBLOCK || error == EAGAIN; }

// These errors concern the association, not the message, so flush stops and leaves the queues as
// they are.
bool associationGone(int error) {
  return error == ENOTCONN || error == EPIPE || error == ECONNRESET || error == ESHUTDOWN;
}

sctp_prinfo partialReliability(const ChannelParams& params) {
  switch (params.reliability) {
    case dcep::Reliability::Retransmits:
      return {SCTP_PR_SCTP_RTX, params.reliabilityParameter};
    case dcep::Reliability::Lifetime:
      return {SCTP_PR_SCTP_TTL, params.reliabilityParameter};
    case dcep::Reliability::Reliable:
      break;
  }
  return {SCTP_PR_SCTP_NONE, 0};
}

}  // namespace

// Messages sent before this wait in their lanes; nothing is pushed here, so they go out with the
// next flush.
void SctpOutbox::start(struct socket* socket) {
  const std::lock_guard lock(mutex_);
  socket_ = socket;
}

void SctpOutbox::stop() {
  std::map<std::uint16_t, Lane> dropped;  // channels are released outside the lock
  const std::lock_guard lock(mutex_);
  socket_ = nullptr;
  dropped.swap(lanes_);
  ring_.clear();
  queued_ = 0;
  noteBacklog();
}

void SctpOutbox::addLane(const std::shared_ptr<DataChannelImpl>& channel) {
  const std::lock_guard lock(mutex_);
  const std::uint16_t stream = channel->id();
  // An id can be used again, and a leftover ring_ entry would make flush read the front of the new
  // lane's empty queue.
  unlist(stream);
  if (const auto old = lanes_.find(stream); old != lanes_.end()) eraseLane(old);
  lanes_.emplace(stream, Lane{channel, {}, 0, false});
  noteBacklog();
}

bool SctpOutbox::hasLane(std::uint16_t stream) const {
  const std::lock_guard lock(mutex_);
  return lanes_.contains(stream);
}

bool SctpOutbox::send(std::uint16_t stream, Envelope envelope, std::span<const std::uint8_t> bytes) {
  const std::lock_guard lock(mutex_);
  const auto found = lanes_.find(stream);
  if (found == lanes_.end() || found->second.closing) return false;
  Lane& lane = found->second;
  std::size_t taken = 0;
  // With anything in ring_, a direct push could overtake this lane's earlier messages or cut into
  // one that usrsctp has partly taken.
  if (socket_ != nullptr && ring_.empty()) {
    const auto sent = push(lane, envelope, bytes);
    if (!sent && !wouldBlock(sent.error())) return false;
    taken = sent.value_or(0);
    if (taken == bytes.size()) return true;
  }
  const auto rest = bytes.subspan(taken);
  // Control messages pass the cap. Data may fill it exactly: with 100 bytes left, a 100-byte
  // message is queued and an untouched 101-byte one refused.
  if (!envelope.control && queued_ + rest.size() > kMaxQueued) {
    // The message is refused whole unless usrsctp began it, which must then be finished.
    if (taken == 0) return false;
  }
  queued_ += rest.size();
  if (lane.queue.empty()) ring_.push_back(stream);
  lane.queue.push_back({envelope, std::string(reinterpret_cast<const char*>(rest.data()), rest.size())});
  if (envelope.metered) lane.channel->addBuffered(rest.size());
  // The callback runs only on the change from false to true; later messages rely on the flush
  // already asked for.
  if (!backlogged_.exchange(true)) onBacklog_();
  return true;
}

SctpOutbox::LowChannels SctpOutbox::flush() {
  LowChannels low;
  const std::lock_guard lock(mutex_);
  while (socket_ != nullptr && !ring_.empty()) {
    const std::uint16_t stream = ring_.front();
    Lane& lane = lanes_.at(stream);
    const Outgoing& message = lane.queue.front();
    const auto rest = std::span(reinterpret_cast<const std::uint8_t*>(message.bytes.data()), message.bytes.size())
                          .subspan(lane.offset);
    const auto sent = push(lane, message.envelope, rest);
    if (!sent && (wouldBlock(sent.error()) || associationGone(sent.error()))) break;
    // A message usrsctp refuses outright is dropped: kept, it would hold every lane up.
    const std::size_t taken = sent.value_or(rest.size());
    lane.offset += taken;
    queued_ -= taken;
    if (message.envelope.metered && taken > 0 && lane.channel->takeBuffered(taken)) low.push_back(lane.channel);
    // The lane stays at the front of ring_, so the next flush resumes this message at the offset
    // before serving another lane.
    if (lane.offset < message.bytes.size()) break;  // usrsctp is full
    lane.offset = 0;
    lane.queue.pop_front();
    ring_.pop_front();
    if (!lane.queue.empty()) {
      // One message per turn: with two waiting in A and one in B, the order is A1, B1, A2.
      ring_.push_back(stream);
    } else if (lane.closing) {
      // This may erase the lane, so the reference must not be used afterwards.
      resetStream(stream);
    }
  }
  noteBacklog();
  return low;
}

bool SctpOutbox::closeLane(std::uint16_t stream, bool dropQueued) {
  const std::lock_guard lock(mutex_);
  const auto found = lanes_.find(stream);
  if (found == lanes_.end()) return false;
  Lane& lane = found->second;
  if (socket_ == nullptr) {
    unlist(stream);
    eraseLane(found);
    noteBacklog();
    return false;
  }
  if (lane.closing) return true;
  lane.closing = true;
  if (dropQueued) this->dropQueued(lane);
  if (lane.queue.empty()) {
    // dropQueued leaves ring_ alone, and flush must not find a listed stream with an empty queue.
    unlist(stream);
    resetStream(stream);
  }
  noteBacklog();
  return true;
}

void SctpOutbox::removeLane(std::uint16_t stream) {
  const std::lock_guard lock(mutex_);
  unlist(stream);
  if (const auto found = lanes_.find(stream); found != lanes_.end()) eraseLane(found);
  noteBacklog();
}

std::expected<std::size_t, int> SctpOutbox::push(const Lane& lane, Envelope envelope,
                                                 std::span<const std::uint8_t> bytes) {
  const ChannelParams& params = lane.channel->params();
  sctp_sendv_spa spa{};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = params.id;
  spa.sendv_sndinfo.snd_ppid = htonl(envelope.ppid);
  if (!envelope.control) {
    if (params.unordered) spa.sendv_sndinfo.snd_flags |= SCTP_UNORDERED;
    spa.sendv_prinfo = partialReliability(params);
    if (spa.sendv_prinfo.pr_policy != SCTP_PR_SCTP_NONE) spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
  }
  const std::uint16_t flags = spa.sendv_sndinfo.snd_flags;
  std::size_t taken = 0;
  // A 600 KiB message goes as 256, 256 and 88 KiB, with SCTP_EOR only on the last. If the second
  // call would block, the result is 256 KiB rather than an error, and the caller keeps the other
  // 344 KiB.
  while (taken < bytes.size()) {
    const std::size_t chunk = std::min(bytes.size() - taken, kMaxChunk);
    const bool last = taken + chunk == bytes.size();
    spa.sendv_sndinfo.snd_flags = static_cast<std::uint16_t>(flags | (last ? SCTP_EOR : 0));
    const ssize_t sent =
        usrsctp_sendv(socket_, bytes.data() + taken, chunk, nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0);
    if (sent < 0) {
      const int error = errno;
      if (taken > 0 && wouldBlock(error)) break;
      return std::unexpected(error);
    }
    taken += static_cast<std::size_t>(sent);
    if (static_cast<std::size_t>(sent) < chunk) break;
  }
  return taken;
}

void SctpOutbox::resetStream(std::uint16_t stream) {
  // RFC 8831 §6.7: closing a channel resets its outgoing stream; usrsctp sends the request
  // once what it holds for the stream has gone out. A request it refuses will never complete,
  // so the lane goes at once.
  sctp_reset_streams head{};
  head.srs_assoc_id = SCTP_ALL_ASSOC;
  head.srs_flags = SCTP_STREAM_RESET_OUTGOING;
  head.srs_number_streams = 1;
  // The struct ends in a flexible array, so the header and the single stream id are laid out
  // together in a byte buffer.
  alignas(sctp_reset_streams) std::array<std::uint8_t, offsetof(sctp_reset_streams, srs_stream_list) + sizeof stream>
      request{};
  std::memcpy(request.data(), &head, offsetof(sctp_reset_streams, srs_stream_list));
  std::memcpy(request.data() + offsetof(sctp_reset_streams, srs_stream_list), &stream, sizeof stream);
  const auto size = static_cast<socklen_t>(request.size());
  if (usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_RESET_STREAMS, request.data(), size) != 0) {
    if (const auto found = lanes_.find(stream); found != lanes_.end()) eraseLane(found);
  }
}

void SctpOutbox::dropQueued(Lane& lane) {
  const bool begun = lane.offset > 0;
  while (lane.queue.size() > (begun ? 1 : 0)) {
    const Outgoing& last = lane.queue.back();
    // The offset applies only to the front message, so the ones removed here are uncounted at
    // their full size.
    if (last.envelope.metered) lane.channel->takeBuffered(last.bytes.size());
    queued_ -= last.bytes.size();
    lane.queue.pop_back();
  }
}

void SctpOutbox::unlist(std::uint16_t stream) { std::erase(ring_, stream); }

void SctpOutbox::eraseLane(std::map<std::uint16_t, Lane>::iterator lane) {
  std::size_t waiting = 0;
  for (const auto& message : lane->second.queue) waiting += message.bytes.size();
  // Bytes usrsctp took were already uncounted by flush: with messages of 1000 and 500 bytes and an
  // offset of 400, 1100 are subtracted.
  queued_ -= waiting - lane->second.offset;
  lanes_.erase(lane);
}

// Called with the lock held after ring_ may have changed; once this stores false, the next message
// to wait runs onBacklog_ again.
void SctpOutbox::noteBacklog() { backlogged_.store(!ring_.empty()); }

}  // namespace corvia::rtc
