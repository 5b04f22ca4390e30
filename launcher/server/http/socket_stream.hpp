// A connected socket whose reads and writes give up at a deadline. Body reads and replies
// block in the kernel with SO_RCVTIMEO/SO_SNDTIMEO as the stall limit (one system call per
// piece on a busy transfer); a request head waits with poll() for its own deadline. Asio's
// blocking reads would ignore socket timeouts, hence a stream of our own.
#pragma once

#include <poll.h>

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "launcher/server/http/limits.hpp"

namespace corvia::server {

class SocketStream {
 public:
  // Makes the socket blocking with the stall limit as its send and receive timeouts.
  SocketStream(int fd, std::chrono::milliseconds stallTimeout);

  [[nodiscard]] int fd() const { return fd_; }
  // While set, a read waits until then at most; otherwise until no byte has come for the stall limit.
  void setReadDeadline(std::optional<Clock::time_point> deadline) { readDeadline_ = deadline; }
  // While set, reads deliver at most this many bytes in all, then fail with message_size.
  void setReadBudget(std::optional<std::size_t> bytes) { readBudget_ = bytes; }

  // Beast's SyncReadStream: fills the first non-empty buffer; eof once the peer has closed.
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      const boost::asio::mutable_buffer buffer = *it;
      if (buffer.size() > 0) return receive({static_cast<char*>(buffer.data()), buffer.size()}, ec);
    }
    ec = {};
    return 0;
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    const std::size_t got = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return got;
  }

  std::size_t receive(std::span<char> buffer, boost::system::error_code& ec);
  bool readableWithin(std::chrono::milliseconds timeout) const { return waitFor(POLLIN, Clock::now() + timeout); }
  // Each returns false once the peer is gone or no byte has moved for the stall limit.
  bool sendAll(std::span<const std::string_view> pieces);
  bool sendFile(int file, std::uint64_t offset, std::uint64_t length);

 private:
  bool waitFor(short events, Clock::time_point until) const;

  int fd_;
  std::optional<Clock::time_point> readDeadline_;
  std::optional<std::size_t> readBudget_;
};

}  // namespace corvia::server
