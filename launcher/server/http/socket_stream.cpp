// Deadline-bounded socket I/O for the request threads.
#include "launcher/server/http/socket_stream.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <cerrno>
#include <vector>

namespace corvia::server {
namespace {

// Nothing to read yet (MSG_DONTWAIT), or nothing moved before the socket's timeout.
bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace

SocketStream::SocketStream(int fd, std::chrono::milliseconds stallTimeout) : fd_(fd) {
  const int flags = ::fcntl(fd_, F_GETFL);
  // The kernel applies the socket timeouts only to blocking calls; on a non-blocking socket they
  // would have no effect.
  if (flags >= 0 && (flags & O_NONBLOCK) != 0) ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(stallTimeout);
  // A timeval holds whole seconds and the remaining microseconds: 1500 ms becomes 1 s and 500000
  // us. A limit of zero would mean no timeout to the kernel.
  const timeval limit{static_cast<time_t>(seconds.count()),
                      static_cast<suseconds_t>((stallTimeout - seconds).count() * 1000)};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

bool SocketStream::waitFor(short events, Clock::time_point until) const {
  for (;;) {
    // The remaining time is computed anew on each pass, so signals cannot stretch the deadline.
    // Rounding up keeps a last fraction of a millisecond from counting as expired.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, events, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    // Ready also covers an error or a hang-up; the read that follows finds out which it is.
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

std::size_t SocketStream::receive(std::span<char> buffer, boost::system::error_code& ec) {
  if (readBudget_) {
    if (*readBudget_ == 0) {
      ec = boost::asio::error::message_size;
      return 0;
    }
    // The request is cut to what the budget still allows: with 100 bytes left, a 4096-byte buffer
    // asks for 100, and if 60 arrive, 40 remain. The buffer must not be empty, or the zero
    // returned by recv would pass for the peer closing.
    buffer = buffer.first(std::min(buffer.size(), *readBudget_));
  }
  for (;;) {
    // A head has a deadline of its own: wait for it with poll, never in a blocking read.
    const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), readDeadline_ ? MSG_DONTWAIT : 0);
    if (got > 0) {
      if (readBudget_) *readBudget_ -= static_cast<std::size_t>(got);
      ec = {};
      return static_cast<std::size_t>(got);
    }
    if (got == 0) {
      ec = boost::asio::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    if (!wouldBlock(errno)) {
      ec.assign(errno, boost::system::system_category());
      return 0;
    }
    // Without a deadline, the blocking read has already used up the stall limit, so this is a
    // timeout. With one, poll waits for input and the loop reads again, which also covers a
    // wake-up that brings no data.
    if (!readDeadline_ || !waitFor(POLLIN, *readDeadline_)) {
      ec = boost::asio::error::timed_out;
      return 0;
    }
  }
}

bool SocketStream::sendAll(std::span<const std::string_view> pieces) {
  std::vector<iovec> iov;
  iov.reserve(pieces.size());
  for (const auto piece : pieces) {
    // The cast only satisfies iovec, which has no const form; sending does not modify the bytes.
    // If all pieces are empty, the call succeeds without touching the socket.
    if (!piece.empty()) iov.push_back({const_cast<char*>(piece.data()), piece.size()});
  }
  std::size_t first = 0;
  while (first < iov.size()) {
    msghdr message{};
    message.msg_iov = iov.data() + first;
    message.msg_iovlen = iov.size() - first;
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that could end
    // the process.
    const ssize_t sent = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // The kernel may take only part of the data. With pieces of 10 and 20 bytes and 15 sent, the
    // first is passed over and the second resumes 5 bytes in with 15 left.
    auto left = static_cast<std::size_t>(sent);
    while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (first < iov.size()) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return true;
}

bool SocketStream::sendFile(int file, std::uint64_t offset, std::uint64_t length) {
  auto position = static_cast<off_t>(offset);
  while (length > 0) {
    // The kernel advances position and leaves the file's own offset alone. Each call asks for 1
    // GiB at most, so longer ranges take several rounds.
    const ssize_t sent = ::sendfile(fd_, file, &position, std::min<std::uint64_t>(length, 1 << 30));
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A file that shrank mid-send cannot honour its announced length.
    if (sent == 0) return false;
    length -= static_cast<std::uint64_t>(sent);
  }
  return true;
}

}  // namespace corvia::server
