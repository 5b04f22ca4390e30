// DTLS 1.2 over the ICE transport with OpenSSL behind memory BIOs: the server role answering a
// browser (a=setup:passive), the client role for our own offers. The peer's certificate must
// match the fingerprint of its SDP, else the handshake fails.
#pragma once

#include <memory>

#include "rtc/certificate.hpp"
#include "rtc/event_loop.hpp"
#include "rtc/transport.hpp"

namespace corvia::rtc {

enum class DtlsRole { Server, Client };

class DtlsTransport : public DatagramTransport, public std::enable_shared_from_this<DtlsTransport> {
 public:
  // `timers` drives handshake retransmissions; it must outlive this transport's use of it
  // (timers hold weak_ptrs to the transport).
  static Result<std::shared_ptr<DtlsTransport>> create(std::shared_ptr<DatagramTransport> lower,
                                                       std::shared_ptr<const Certificate> certificate,
                                                       Fingerprint expectedRemote, DtlsRole role, EventLoop& timers);
  ~DtlsTransport() override;

  // Begins the handshake once the lower transport is connected (the client sends its hello;
  // the server waits for one). Records arriving earlier are kept until then.
  void start();
  // Sends close_notify, then stops; no receiver or watcher is called after it returns.
  void close();

  // Application data: one datagram is one DTLS record.
  bool send(std::span<const std::uint8_t> datagram) override;
  void setReceiver(Receiver receiver) override;
  // Connecting when the handshake starts, Connected when it completes with a matching
  // fingerprint, Failed on a handshake error, a mismatch or a fatal alert, Closed on
  // close_notify from the peer (close() itself reports nothing: its caller knows).
  void setStateWatcher(StateWatcher watcher) override;

 private:
  class Impl;
  explicit DtlsTransport(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvia::rtc
