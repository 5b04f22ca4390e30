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
#include "rtc/transport.hpp"

namespace corvia::rtc {

// One entry of RTCConfiguration.iceServers: "stun:host:port", "turn:host:port?transport=udp|tcp",
// "turns:host:port" (TLS over TCP).
struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

struct IceSettings {
  std::vector<IceServer> servers;
  // The local addresses (IPv4 or IPv6 text) that may be gathered, and no other; loopback only
  // when listed. Empty refuses to create: libnice would then use every address.
  std::vector<std::string> allowedAddresses;
  bool relayOnly = false;        // iceTransportPolicy "relay": only relayed candidates are used
  bool controlling = false;      // the answerer is controlled
  std::chrono::milliseconds gatheringLimit{std::chrono::seconds(8)};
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
  };

  // Watchers are called on libnice's thread, never under this transport's locks.
  static Result<std::shared_ptr<IceTransport>> create(const IceSettings& settings, Watchers watchers);
  ~IceTransport() override;

  [[nodiscard]] IceCredentials localCredentials() const;
  // Remote candidates given before the credentials wait for them.
  void setRemoteCredentials(const IceCredentials& remote);
  void startGathering();
  [[nodiscard]] GatheringState gatheringState() const;
  // Local candidates gathered so far, as onLocalCandidate gave them.
  [[nodiscard]] std::vector<std::string> localCandidates() const;

  // "candidate:…" with or without "a=". A ".local" (mDNS) host is resolved, else the candidate
  // is refused with an error; so are TCP candidates and unparsable lines. Never throws.
  Status addRemoteCandidate(std::string_view line);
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
