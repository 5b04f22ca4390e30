// A peer connection as the browser shows it, for data channels only: offer/answer, trickled
// candidates, the connection states, data channels and the nominated pair. Every callback runs
// on the connection's own EventLoop thread, in order, never under a lock; set the callbacks
// before setRemoteDescription.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "rtc/certificate.hpp"
#include "rtc/data_channel.hpp"
#include "rtc/ice_transport.hpp"
#include "rtc/local_addresses.hpp"
#include "rtc/sdp.hpp"
#include "rtc/transport.hpp"

namespace corvia::rtc {

struct Configuration {
  std::vector<IceServer> iceServers;
  bool relayOnly = false;  // iceTransportPolicy "relay"
  // Which local interfaces and addresses may carry candidates (missing: all but loopback and
  // link-local). `allowedAddresses`, when set, replaces both and may list loopback (tests).
  InterfaceFilter interfaceFilter;
  IpFilter ipFilter;
  std::optional<std::vector<std::string>> allowedAddresses;
  std::size_t sctpReceiveBuffer = 0;  // bytes; 0 keeps usrsctp's default
  std::uint16_t sctpPort = 5000;      // two of our connections in one process need different ports
  std::chrono::milliseconds gatheringLimit{std::chrono::seconds(8)};
  // Resolves server names and the peer's mDNS names; null takes the system's.
  std::shared_ptr<HostResolver> resolver;
  // Accepted and not honoured by this stack: libnice has no per-type acceptance wait for relay
  // pairs, usrsctp 0.9.5 has no zero checksum (RFC 9653), and candidates are gathered when the
  // local description is set, not pooled ahead.
  std::chrono::milliseconds relayAcceptanceWait{0};
  bool sctpZeroChecksum = false;
  int iceCandidatePoolSize = 0;
};

enum class PeerConnectionState { New, Connecting, Connected, Disconnected, Failed, Closed };

std::string_view stateName(PeerConnectionState state);
std::string_view stateName(IceState state);

class DtlsTransport;
class SctpTransport;
class EventLoop;

class PeerConnection : public std::enable_shared_from_this<PeerConnection> {
 public:
  static Result<std::shared_ptr<PeerConnection>> create(Configuration configuration);
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // The peer's "offer" or "answer".
  Status setRemoteDescription(std::string_view type, std::string_view sdp);
  Result<std::string> createOffer();
  Result<std::string> createAnswer();  // after the peer's offer
  // Our description from createOffer/createAnswer, as it was returned; starts gathering.
  Status setLocalDescription(std::string_view type, std::string_view sdp);
  // Ours with every candidate gathered so far, and end-of-candidates once gathering is over.
  [[nodiscard]] std::string localDescription() const;

  // "candidate:…" or "a=candidate:…"; an empty one means the peer has no more. Candidates that
  // come before the remote description wait for it. Returns at once: an mDNS name is resolved
  // in the background (IceTransport::addRemoteCandidate), and one that does not resolve is
  // reported to onRemoteCandidateDropped.
  Status addIceCandidate(std::string_view candidate);
  // Blocks the caller (never the loop thread) until gathering is complete or `limit` passes.
  bool waitForGatheringComplete(std::chrono::milliseconds limit);

  // Once both descriptions are set (an offerer makes its channels after the answer). `wire`
  // sets the channel's callbacks on the loop before any of them can run; the channel is made
  // there too, so this waits for the loop when called from another thread.
  using Wiring = std::function<void(DataChannel&)>;
  Result<std::shared_ptr<DataChannel>> createDataChannel(const std::string& label, const DataChannelInit& init = {},
                                                         const Wiring& wire = {});

  [[nodiscard]] PeerConnectionState connectionState() const;
  [[nodiscard]] IceState iceConnectionState() const;
  [[nodiscard]] std::optional<SelectedPair> selectedPair() const;

  // Ends everything; the connection's callbacks stop. Safe from inside a callback.
  void close();

  std::function<void(std::shared_ptr<DataChannel>)> onDataChannel;
  std::function<void(PeerConnectionState)> onConnectionStateChange;
  std::function<void(IceState)> onIceConnectionStateChange;
  std::function<void(const std::string&)> onIceCandidate;  // "candidate:…"
  std::function<void()> onGatheringComplete;
  std::function<void(const Error&)> onRemoteCandidateDropped;

 private:
  explicit PeerConnection(Configuration configuration, std::shared_ptr<const Certificate> certificate);
  Status makeIce(bool controlling);
  Result<std::string> describeLocal(std::string_view type, DtlsSetup setup);
  Status makeTransports();
  void handleIceState(IceState state);
  void handleDtlsState(TransportState state);
  void setState(PeerConnectionState state);
  template <class Work>
  void onLoop(Work work);

  const Configuration configuration_;
  const std::shared_ptr<const Certificate> certificate_;
  const std::uint64_t sessionId_;
  std::unique_ptr<EventLoop> loop_;

  mutable std::mutex mutex_;  // guards what follows; never held while calling out
  std::condition_variable gathered_;
  std::shared_ptr<IceTransport> ice_;
  std::shared_ptr<DtlsTransport> dtls_;
  std::shared_ptr<SctpTransport> sctp_;
  std::optional<SessionDescription> remote_;
  std::optional<SessionDescription> local_;  // as created; candidates are added when read
  bool localSet_ = false;
  std::vector<std::string> pendingCandidates_;  // the peer's, before its description
  bool pendingEndOfCandidates_ = false;
  bool gatheringComplete_ = false;
  bool dtlsStarted_ = false;
  PeerConnectionState state_ = PeerConnectionState::New;
  IceState iceState_ = IceState::New;
  bool closed_ = false;
};

}  // namespace corvia::rtc
