/*
 * Reassembles what usrsctp hands out in pieces into whole messages and notifications. Each read()
 * loops until one item is complete, the socket has nothing more, or it ends or fails. A partial
 * message stays in data_ between calls, so the next read() continues it.
 */
#include "rtc/sctp_inbox.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace corvia::rtc {
namespace {

constexpr std::size_t kPage = 4096;
constexpr std::size_t kSlack = 16 * 1024;  // spare capacity a delivered message may keep

// Rounds up to whole pages: 1 gives 4096, and 4097 gives 8192.
std::size_t roundUp(std::size_t size) { return (size + kPage - 1) / kPage * kPage; }

}  // namespace

SctpInbox::Item SctpInbox::read(struct socket* socket) {
  for (;;) {
    const std::size_t before = data_.size();
    const Part part = readPart(socket);
    if (part.got < 0) {
      if (part.error == EWOULDBLOCK || part.error == EAGAIN) return Empty{};
      return Failed{part.error};
    }
    if (part.got == 0) return Ended{};
    const bool whole = (part.flags & MSG_EOR) != 0;
    if ((part.flags & MSG_NOTIFICATION) != 0) {
      // A notification can arrive between parts of a message. It was read in behind the partial
      // data, so its bytes are moved off and data_ is cut back to its former length.
      notification_.append(data_, before);
      data_.resize(before);
      if (whole) return Notification{std::exchange(notification_, {})};
      continue;
    }
    if (before == 0 && !dropping_) {
      stream_ = part.info.rcv_sid;
      ppid_ = ntohl(part.info.rcv_ppid);
    }
    if (dropping_ || data_.size() > maxMessageSize_) {
      // An oversized message is discarded part by part until its end, and reported once.
      data_.clear();
      dropping_ = !whole;
      if (whole) return Oversized{stream_};
      continue;
    }
    if (whole) {
      Data message{stream_, ppid_, std::exchange(data_, {})};
      finishMessage(message.bytes);
      return message;
    }
  }
}

void SctpInbox::dropPartial() {
  data_.clear();
  dropping_ = false;
}

SctpInbox::Part SctpInbox::readPart(struct socket* socket) {
  Part part;
  const std::size_t before = data_.size();
  const std::size_t wanted = room();
  data_.resize_and_overwrite(before + wanted, [&](char* buffer, std::size_t) {
    socklen_t infoLength = sizeof part.info;
    unsigned int infoType = 0;
    part.got = usrsctp_recvv(socket, buffer + before, wanted, nullptr, nullptr, &part.info, &infoLength, &infoType,
                             &part.flags);
    // Saved at once, before another call can change errno.
    part.error = errno;
    return before + static_cast<std::size_t>(std::max<ssize_t>(part.got, 0));
  });
  return part;
}

std::size_t SctpInbox::room() const {
  if (data_.empty()) return expected_;
  // Grow geometrically, but never read more than one byte past the limit.
  const std::size_t limit = maxMessageSize_ + 1 - std::min(data_.size(), maxMessageSize_);
  return std::clamp(data_.size(), std::size_t{1}, limit);
}

void SctpInbox::finishMessage(std::string& bytes) {
  // The next message is likely the size of this one; +1 so that one that size fits whole.
  expected_ = std::clamp(roundUp(bytes.size() + 1), kPage, roundUp(maxMessageSize_ + 1));
  // Both conditions must hold: 100 bytes in a 4096-byte buffer stay, while 10 KiB in 64 KiB is
  // shrunk.
  if (bytes.capacity() - bytes.size() > kSlack && bytes.capacity() > 2 * bytes.size()) bytes.shrink_to_fit();
}

}  // namespace corvia::rtc
