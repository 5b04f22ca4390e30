// Fakes of what a session is made of (a peer connection, a proxy, a data channel) for tests of
// the session registry and the channel handlers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agent/peer.hpp"
#include "agent/proxy.hpp"
#include "rtc/data_channel.hpp"

namespace corvia::fixtures {

using agent::CandidateInit;
using agent::Peer;
using agent::PeerEvents;
using agent::PeerState;
using agent::Proxy;
using agent::SessionDirectory;

// A peer with canned descriptions whose progress the test drives: finishGathering and setState
// stand for what a real connection would do by itself. Both change their field under `mutex` and
// then wake waitForGatheringComplete.
class FakePeer final : public Peer {
 public:
  explicit FakePeer(PeerEvents given) : events(std::move(given)) {}
  Status setRemoteDescription(std::string_view, std::string_view sdp) override {
    // This exact SDP text is how a test makes the call fail; other text is accepted and not
    // stored.
    if (sdp == "bad offer") return std::unexpected(Error("bad offer"));
    return {};
  }
  Result<std::string> createAnswer() override { return std::string("answer"); }
  Status setLocalDescription(std::string_view, std::string_view) override { return {}; }
  // Differs from what createAnswer returns, so a test can tell which of the two descriptions was
  // passed on.
  [[nodiscard]] std::string localDescription() const override { return "answer with candidates"; }
  Status addIceCandidate(const CandidateInit& candidate) override {
    const std::lock_guard lock(mutex);
    candidates.push_back(candidate.candidate);
    return {};
  }
  // As the real one: a close ends the wait.
  bool waitForGatheringComplete(std::chrono::milliseconds limit) override {
    std::unique_lock lock(mutex);
    // A close wakes the wait, but the result is still whether gathering finished: closed before
    // that gives false, as does a timeout, while gathered and then closed gives true.
    return changed.wait_for(lock, limit, [&] { return gathered || state == PeerState::Closed; }) && gathered;
  }
  [[nodiscard]] PeerState connectionState() const override {
    const std::lock_guard lock(mutex);
    return state;
  }
  [[nodiscard]] std::optional<rtc::SelectedPair> selectedPair() const override { return std::nullopt; }
  // Goes through setState, so closing also wakes a gathering wait and reports Closed to the owner.
  // A second close reports it again.
  void close() override { setState(PeerState::Closed); }

  void finishGathering() {
    {
      // Set under the mutex so that a waiter between testing its condition and going to sleep
      // cannot miss the change.
      const std::lock_guard lock(mutex);
      gathered = true;
    }
    changed.notify_all();
  }
  void setState(PeerState next) {
    {
      const std::lock_guard lock(mutex);
      state = next;
    }
    changed.notify_all();
    // Called after the lock is released: the callback may call connectionState or close on this
    // peer, which would deadlock on the non-recursive mutex if it were still held.
    if (events.onConnectionState) events.onConnectionState(next);
  }
  std::vector<std::string> added() {
    const std::lock_guard lock(mutex);
    return candidates;
  }

  PeerEvents events;
  mutable std::mutex mutex;
  std::condition_variable changed;
  bool gathered = false;
  PeerState state = PeerState::New;
  std::vector<std::string> candidates;
};

// Records what it is told and acts on none of it. The counters are atomic and can be read at any
// moment; the public vectors are filled under the private mutex_, so a test reads them once the
// calls that fill them are over.
class FakeProxy final : public Proxy {
 public:
  void SetHandler(SessionDirectory*) override {}
  void SetSenderEmail(const std::string& email) override { set(senderEmail_, email); }
  void SetSenderName(const std::string& name) override { set(senderName_, name); }
  void SetPC(std::shared_ptr<Peer>) override {}
  void SetConnType(const std::string& type) override { set(connType_, type); }
  [[nodiscard]] std::string senderEmail() const override { return get(senderEmail_); }
  [[nodiscard]] std::string senderName() const override { return get(senderName_); }
  [[nodiscard]] std::string connType() const override { return get(connType_); }
  // Only counts the call; `active` keeps the value the test gave it, so a test that expects
  // requests to end must lower it itself.
  void CancelAll() override { ++cancels; }
  [[nodiscard]] int ActiveRequestCount() const override { return active; }
  void HandleText(const std::shared_ptr<rtc::DataChannel>&, const std::string& text) override {
    const std::lock_guard lock(mutex_);
    texts.push_back(text);
  }
  void HandleBinary(const std::string& bytes) override {
    const std::lock_guard lock(mutex_);
    binaries.push_back(bytes);
  }
  void SetDataDC(const std::shared_ptr<rtc::DataChannel>&) override { ++dataChannels; }
  void RegisterUpgradeDC(const std::shared_ptr<rtc::DataChannel>&) override {}
  void ClearUpgrade() override { ++upgradeClears; }
  // Counts the request at once, whatever `active` says; nothing is switched here.
  void ActivateUpgradeWhenIdle() override { ++switches; }
  void BufferedAmountLow() override {}
  void SetDataDCAux(int index, const std::shared_ptr<rtc::DataChannel>&) override {
    const std::lock_guard lock(mutex_);
    auxChannels.push_back(index);
  }
  void SetAuxConnType(int index, const std::string& type) override {
    const std::lock_guard lock(mutex_);
    // Keeps each index with its type in call order, so setting the same index twice leaves two
    // entries.
    auxTypes.emplace_back(index, type);
  }

  std::atomic<int> cancels = 0;
  std::atomic<int> active = 0;
  std::atomic<int> dataChannels = 0;
  std::atomic<int> switches = 0;
  std::atomic<int> upgradeClears = 0;
  std::vector<std::string> texts;
  std::vector<std::string> binaries;
  std::vector<int> auxChannels;
  std::vector<std::pair<int, std::string>> auxTypes;

 private:
  void set(std::string& field, const std::string& value) {
    const std::lock_guard lock(mutex_);
    field = value;
  }
  // Returns a copy made under the lock, so the caller's string is unaffected by a later set.
  std::string get(const std::string& field) const {
    const std::lock_guard lock(mutex_);
    return field;
  }
  mutable std::mutex mutex_;
  std::string senderEmail_;
  std::string senderName_;
  std::string connType_;
};

// A channel that records what is sent on it, in order; tests set its state and buffered amount.
class FakeChannel final : public rtc::DataChannel {
 public:
  // `binary` tells which send overload was used, since both store their bytes as a string.
  struct Sent {
    bool binary;
    std::string data;
  };

  explicit FakeChannel(std::string label) : label_(std::move(label)) {}
  [[nodiscard]] const std::string& label() const override { return label_; }
  [[nodiscard]] const std::string& protocol() const override { return protocol_; }
  [[nodiscard]] bool ordered() const override { return true; }
  [[nodiscard]] std::uint16_t id() const override { return 1; }
  [[nodiscard]] rtc::ReadyState readyState() const override { return state.load(); }
  bool send(std::string_view text) override { return record(false, text); }
  bool send(std::span<const std::uint8_t> binary) override {
    // The explicit size keeps zero bytes in the recorded data.
    return record(true, std::string_view(reinterpret_cast<const char*>(binary.data()), binary.size()));
  }
  [[nodiscard]] std::size_t bufferedAmount() const override { return buffered.load(); }
  // Stored for reading back only: changing `buffered` past it does not call onBufferedAmountLow,
  // so a test calls that itself.
  void setBufferedAmountLowThreshold(std::size_t threshold) override { threshold_ = threshold; }
  [[nodiscard]] std::size_t bufferedAmountLowThreshold() const override { return threshold_; }
  // Leaves `state` as it is; a test that needs a closed channel sets `state` directly.
  void close() override {}
  std::uint64_t holdReceiving(std::chrono::milliseconds) override {
    const std::lock_guard lock(mutex_);
    // Ids start at 1 and are not reused: after holds 1 and 2, releasing 1 and holding again gives
    // 3, so a stale id cannot release a newer hold.
    holds_.insert(++lastHold_);
    return lastHold_;
  }
  void releaseReceiving(std::uint64_t hold) override {
    const std::lock_guard lock(mutex_);
    // Erasing an id that is not present does nothing, so releasing twice is harmless.
    holds_.erase(hold);
  }
  // Holds taken and not released; a fake never lets them run out.
  std::size_t holds() const {
    const std::lock_guard lock(mutex_);
    return holds_.size();
  }

  std::vector<Sent> sent() const {
    const std::lock_guard lock(mutex_);
    return sent_;
  }
  std::vector<std::string> sentTexts() const {
    std::vector<std::string> texts;
    // Loops over the copy from sent(), so the lock is not held here and the order of sending is
    // kept.
    for (const auto& message : sent()) {
      if (!message.binary) texts.push_back(message.data);
    }
    return texts;
  }

  // Starts open so that a new channel accepts sends without any setup.
  std::atomic<rtc::ReadyState> state = rtc::ReadyState::Open;
  std::atomic<std::size_t> buffered = 0;

 private:
  bool record(bool binary, std::string_view data) {
    // A refused send is not recorded, so sent() lists just what the channel accepted.
    if (state.load() != rtc::ReadyState::Open) return false;
    const std::lock_guard lock(mutex_);
    sent_.push_back({binary, std::string(data)});
    return true;
  }

  std::string label_;
  std::string protocol_;
  std::atomic<std::size_t> threshold_ = 0;
  mutable std::mutex mutex_;
  std::vector<Sent> sent_;
  std::set<std::uint64_t> holds_;
  std::uint64_t lastHold_ = 0;
};

}  // namespace corvia::fixtures
