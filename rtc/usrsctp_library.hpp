// The process-wide side of usrsctp: initialised once (without its timer thread; we drive its
// timers while any endpoint is attached), and the table from the AF_CONN addresses usrsctp
// calls out with to the endpoints behind them. usrsctp may call out through an address after
// its socket is closed (a lingering shutdown), so addresses are tokens never reused and an
// unknown token is ignored.
#pragma once

#include <usrsctp.h>

#include <cstdint>
#include <memory>
#include <span>

namespace corvia::rtc {

// What usrsctp's callbacks reach. Both run on usrsctp's calling thread, possibly under its
// locks: they must not block or call usrsctp.
class ConnEndpoint {
 public:
  virtual ~ConnEndpoint() = default;
  // A packet to send.
  virtual void output(std::span<const std::uint8_t> packet) noexcept = 0;
  // What the socket is ready for now: SCTP_EVENT_READ, _WRITE, _ERROR.
  virtual void upcall(int events) noexcept = 0;
};

namespace usrsctp {

// Registers `endpoint` under a fresh AF_CONN address and keeps usrsctp's timers running.
void* attach(std::shared_ptr<ConnEndpoint> endpoint);
// Deregisters the address; usrsctp calls through it are ignored from now on.
void detach(void* address);
// For usrsctp_set_upcall: tells the endpoint whose address is `arg` what the socket is ready for.
void upcall(struct socket* socket, void* arg, int flags) noexcept;
// usrsctp_close, kept apart from usrsctp's timers: in 0.9.5 a timer that fires while its socket
// is freed may free it again. The caller keeps packets for the socket out likewise.
void close(struct socket* socket) noexcept;

}  // namespace usrsctp

struct UsrsctpSocketCloser {
  void operator()(struct socket* socket) const noexcept { usrsctp::close(socket); }
};
using UsrsctpSocket = std::unique_ptr<struct socket, UsrsctpSocketCloser>;

}  // namespace corvia::rtc
