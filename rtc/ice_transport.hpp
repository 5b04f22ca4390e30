// ICE by libnice: one stream with one component over UDP, STUN and TURN servers from the
// settings, only the allowed local addresses gathered. The datagram path of the layers above.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "rtc/host_resolver.hpp"
#include "rtc/ice_servers.hpp"
#include "rtc/transport.hpp"

namespace corvia::rtc {

struct IceSettings {
  std::vector<IceServer> servers;
  // The local addresses (IPv4 or IPv6 text) that may be gathered, and no other; loopback only
  // when listed. Empty refuses to create: libnice would then use every address.
  std::vector<std::string> allowedAddresses;
  bool relayOnly = false;        // iceTransportPolicy "relay": only relayed candidates are used
  bool controlling = false;      // the answerer is controlled
  std::chrono::milliseconds gatheringLimit{std::chrono::seconds(8)};
  // Resolves server names and the peer's mDNS names; null takes the system's.
  std::shared_ptr<HostResolver> resolver;
};

struct IceCredentials {
  std::string ufrag;
  std::string pwd;
};

enum class IceState { New, Checking, Connected, Completed, Failed, Disconnected, Closed };
enum class GatheringState { New, Gathering, Complete };

struct CandidateInfo {
  std::string type;      // "host", "srflx", "prflx" or "relay"
  std::string address;   // IP text
  int port = 0;
  std::string protocol;  // "udp", or "tcp"/"tls" for a relay reached that way
};

struct SelectedPair {
  CandidateInfo local;
  CandidateInfo remote;
};

class IceTransport : public DatagramTransport {
 public:
  struct Watchers {
    // Each gathered local candidate as an SDP attribute value, "candidate:…" without "a=".
    std::function<void(const std::string&)> onLocalCandidate;
    // Once: when libnice finishes gathering, or when gatheringLimit passes first.
    std::function<void()> onGatheringComplete;
    std::function<void(IceState)> onStateChange;
    // A remote candidate accepted by addRemoteCandidate and dropped later: its mDNS name did
    // not resolve in time, or libnice could not read it resolved.
    std::function<void(const Error&)> onRemoteCandidateDropped;
  };

  // Watchers are called on libnice's thread, never under this transport's locks. Server names
  // are resolved here, on the calling thread (never the dispatcher's or a loop's).
  static Result<std::shared_ptr<IceTransport>> create(const IceSettings& settings, Watchers watchers);
  ~IceTransport() override;

  [[nodiscard]] IceCredentials localCredentials() const;
  // Remote candidates given before the credentials wait for them.
  void setRemoteCredentials(const IceCredentials& remote);
  void startGathering();
  [[nodiscard]] GatheringState gatheringState() const;
  // Local candidates gathered so far, as onLocalCandidate gave them.
  [[nodiscard]] std::vector<std::string> localCandidates() const;

  // "candidate:…" with or without "a="; returns at once. A ".local" (mDNS) host is resolved in
  // the background and the candidate added when its address comes, or dropped (reported to
  // onRemoteCandidateDropped) when it does not come in time. TCP candidates, unparsable lines
  // and mDNS names beyond the lookups a connection may have in flight are refused with an
  // error. Never throws.
  Status addRemoteCandidate(std::string_view line);
  // Given after the candidates still being resolved.
  void addRemoteEndOfCandidates();

  [[nodiscard]] IceState state() const;
  [[nodiscard]] std::optional<SelectedPair> selectedPair() const;

  bool send(std::span<const std::uint8_t> datagram) override;
  void setReceiver(Receiver receiver) override;
  void setStateWatcher(StateWatcher watcher) override;  // Connected once ICE is, Failed, Closed

  // Stops ICE and frees the libnice agent; no watcher or receiver is called after it returns.
  void close();

 private:
  class Impl;
  explicit IceTransport(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvia::rtc
