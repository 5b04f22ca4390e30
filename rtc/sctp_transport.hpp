// SCTP by usrsctp over the DTLS transport (AF_CONN), and the data channels on it (DCEP).
// Flow control end to end: messages are read from usrsctp only as fast as the channels'
// onMessage handlers return, so a slow reader closes the peer's window; sends beyond what
// usrsctp takes wait in the channel's queue and count in bufferedAmount.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "rtc/data_channel.hpp"
#include "rtc/event_loop.hpp"
#include "rtc/transport.hpp"

namespace corvia::rtc {

struct SctpSettings {
  std::uint16_t localPort = 5000;
  std::uint16_t remotePort = 5000;
  std::size_t remoteMaxMessageSize = 65536;  // the peer's a=max-message-size (0: no limit)
  std::size_t maxMessageSize = 262144;       // ours; longer incoming messages are dropped
  std::size_t receiveBuffer = 0;             // socket receive buffer in bytes; 0: usrsctp's default
  // The DTLS client opens even stream ids, the server odd ones.
  bool dtlsClient = false;
};

class SctpTransport {
 public:
  // Every callback runs on `loop`, which must outlive the transport.
  static Result<std::shared_ptr<SctpTransport>> create(std::shared_ptr<DatagramTransport> dtls, SctpSettings settings,
                                                       EventLoop& loop);
  virtual ~SctpTransport() = default;

  // Associates once DTLS is connected (both sides connect; SCTP handles the collision).
  virtual void start() = 0;
  // Channels made before the association is up open when it is.
  virtual Result<std::shared_ptr<DataChannel>> createDataChannel(const std::string& label,
                                                                  const DataChannelInit& init) = 0;
  // Closes every channel (their onClose run before it returns) and shuts the association down
  // without an ABORT; what of the shutdown is unfinished when the transport is destroyed ends
  // with one. Any thread; no callback runs after it returns, onStateChange not at all.
  virtual void close() = 0;

  std::function<void(std::shared_ptr<DataChannel>)> onDataChannel;  // opened by the peer
  std::function<void(TransportState)> onStateChange;                 // Connected, Failed, Closed
};

}  // namespace corvia::rtc
