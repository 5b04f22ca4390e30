// corvia_test_peer: our stack answering offers posted to a local HTTP endpoint, for the interop
// tests and the benchmarks. What it does on a channel depends on the channel's label:
//   echo…        sends every message back as it came (also any label not listed here)
//   sink…        counts what arrives; the text "count?" is answered with the byte count
//   source:N     sends N bytes in 64 KiB binary messages paced by bufferedAmount, then "done"
//   closer…      closes the channel when it receives the text "close"
// Endpoints: POST /offer {"type","sdp","iceServers"?,"relayOnly"?} → {"id","type","sdp"} once
// gathering is over; POST /candidate {"id","candidate"}; GET /stats; POST /close (closes all).
// Options: --listen IP (127.0.0.1), --port N (0), --port-file PATH, --address IP (repeatable:
// the local addresses ICE may use; default every non-loopback one).
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "rtc/peer_connection.hpp"
#include "tiny_http.hpp"

namespace {

using namespace corvia;
using namespace corvia::rtc;

// Answers WebRTC offers over a small HTTP interface and gives each incoming data channel a
// behaviour chosen by its label. Requests pass through handle; answerOffer builds a connection,
// sets its callbacks, applies the offer and files the connection under a new id, while wireChannel
// equips channels as they arrive. HTTP handlers and channel callbacks meet in the global peer,
// whose mutex is held for short lookups and updates, not while waiting for gathering or closing
// connections.
constexpr std::size_t kSourceMessage = 64 * 1024;
// Sending pauses once this much is buffered and resumes at kSourceLow, which must stay below it.
// The amount is tested before each message, so it can end up to one message above the mark.
constexpr std::size_t kSourceHigh = 1024 * 1024;
constexpr std::size_t kSourceLow = 256 * 1024;

struct Peer {
  std::mutex mutex;  // guards what follows
  // Ids start at 1 and are not reset by closeAll, so an old id cannot come to name a newer
  // connection.
  std::map<int, std::shared_ptr<PeerConnection>> connections;
  // Shared ownership here keeps channels alive, since their own callbacks hold only weak pointers.
  std::vector<std::shared_ptr<DataChannel>> channels;
  std::vector<std::string> closedChannels;
  int nextId = 1;
  std::vector<std::string> addresses;
};

Peer peer;

// Runs on open and again on each low-buffer notice, with the remaining count shared through left.
// For source:150000 it sends 65536, 65536 and 18928 bytes, then "done"; for source:0 only "done".
// A failed send returns before the subtraction, so those bytes still count as unsent.
void keepSourcing(const std::weak_ptr<DataChannel>& weak, const std::shared_ptr<std::size_t>& left) {
  auto channel = weak.lock();
  if (!channel) return;
  const std::string block(kSourceMessage, 's');
  while (*left > 0 && channel->bufferedAmount() < kSourceHigh) {
    const std::size_t size = std::min(*left, kSourceMessage);
    if (!channel->send(std::span(reinterpret_cast<const std::uint8_t*>(block.data()), size))) return;
    *left -= size;
  }
  if (*left == 0) {
    channel->send(std::string_view("done"));
    *left = static_cast<std::size_t>(-1);  // finished; ignore further lows
  }
}

// Callbacks capture a weak pointer because a channel whose callback owned it would keep itself
// alive for good. Only the start of the label is compared, so "sink-2" is a sink as well.
void wireChannel(const std::shared_ptr<DataChannel>& channel) {
  const std::weak_ptr<DataChannel> weak = channel;
  const std::string label = channel->label();
  channel->onClose = [label] {
    // Takes peer.mutex, so nothing that may run this callback on the same thread should be called
    // with that mutex held.
    const std::lock_guard lock(peer.mutex);
    peer.closedChannels.push_back(label);
  };
  if (label.starts_with("sink")) {
    auto count = std::make_shared<std::size_t>(0);
    channel->onMessage = [weak, count](Message message) {
      auto self = weak.lock();
      if (!self) return;
      // Only a text message asks for the count, and it is not counted itself; the same bytes sent
      // as binary are added to the total.
      if (!message.binary && message.data == "count?") {
        self->send(std::to_string(*count));
      } else {
        *count += message.data.size();
      }
    };
  } else if (label.starts_with("source:")) {
    auto left = std::make_shared<std::size_t>(std::stoull(label.substr(7)));
    channel->setBufferedAmountLowThreshold(kSourceLow);
    channel->onBufferedAmountLow = [weak, left] {
      // Without this test the end marker would be read as a huge number of bytes still to send.
      if (*left != static_cast<std::size_t>(-1)) keepSourcing(weak, left);
    };
    channel->onOpen = [weak, left] { keepSourcing(weak, left); };
  } else if (label.starts_with("closer")) {
    channel->onMessage = [weak](Message message) {
      auto self = weak.lock();
      if (self && !message.binary && message.data == "close") self->close();
    };
  } else {
    channel->onMessage = [weak](const Message& message) {
      auto self = weak.lock();
      if (!self) return;
      // Text goes back as text and binary as binary, so the sender can compare the kind as well as
      // the bytes.
      if (message.binary) {
        self->send(std::span(reinterpret_cast<const std::uint8_t*>(message.data.data()), message.data.size()));
      } else {
        self->send(std::string_view(message.data));
      }
    };
  }
  const std::lock_guard lock(peer.mutex);
  peer.channels.push_back(channel);
}

testpeer::Reply answerOffer(const JSON& offer) {
  Configuration configuration;
  // An empty list leaves the configuration's own default in place instead of allowing no address.
  if (!peer.addresses.empty()) configuration.allowedAddresses = peer.addresses;
  configuration.relayOnly = offer.value("relayOnly", false);
  for (const auto& server : offer.value("iceServers", JSON::array())) {
    IceServer entry;
    for (const auto& url : server.at("urls")) entry.urls.push_back(url.get<std::string>());
    entry.username = server.value("username", "");
    entry.credential = server.value("credential", "");
    configuration.iceServers.push_back(std::move(entry));
  }
  auto created = PeerConnection::create(configuration);
  if (!created) return {500, dumpJSON(JSON{{"error", created.error().message}})};
  auto pc = *created;
  // The callbacks are set before the offer is applied, so that no channel or state change can come
  // before them.
  pc->onDataChannel = [](std::shared_ptr<DataChannel> channel) {
    std::fprintf(stderr, "channel %s (id %u, %s)\n", channel->label().c_str(), channel->id(),
                 channel->ordered() ? "ordered" : "unordered");
    wireChannel(channel);
  };
  pc->onConnectionStateChange = [](PeerConnectionState state) {
    std::fprintf(stderr, "connection %s\n", std::string(stateName(state)).c_str());
  };
  pc->onIceConnectionStateChange = [](IceState state) {
    std::fprintf(stderr, "ice %s\n", std::string(stateName(state)).c_str());
  };
  // The connection is not yet in peer.connections, where closeAll would find it, so a failed step
  // has to close it here.
  auto fail = [&](const Error& error) {
    pc->close();
    return testpeer::Reply{400, dumpJSON(JSON{{"error", error.message}})};
  };
  if (auto set = pc->setRemoteDescription("offer", offer.value("sdp", "")); !set) return fail(set.error());
  auto answer = pc->createAnswer();
  if (!answer) return fail(answer.error());
  if (auto set = pc->setLocalDescription("answer", *answer); !set) return fail(set.error());
  // Waits at most 8 s, without the lock, so /stats and other requests are not held up by it. The
  // reply then takes localDescription() rather than the earlier answer text, so that candidates
  // gathered meanwhile can be in it.
  pc->waitForGatheringComplete(std::chrono::seconds(8));
  int id = 0;
  {
    const std::lock_guard lock(peer.mutex);
    id = peer.nextId++;
    peer.connections[id] = pc;
  }
  return {200, dumpJSON(JSON{{"id", id}, {"type", "answer"}, {"sdp", pc->localDescription()}})};
}

JSON candidateInfo(const CandidateInfo& candidate) {
  return JSON{{"type", candidate.type}, {"address", candidate.address}, {"port", candidate.port},
              {"protocol", candidate.protocol}};
}

std::size_t countEntries(const char* folder) {
  std::size_t count = 0;
  if (DIR* dir = ::opendir(folder)) {
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
  }
  // Leaves out the "." and ".." entries. For /proc/self/fd the count includes the descriptor that
  // opendir itself holds during the listing.
  return count - 2;
}

long rssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The line looks like "VmRSS:    5120 kB"; stol skips the blanks after the colon and stops at
    // the unit, giving 5120.
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

testpeer::Reply stats() {
  JSON connections = JSON::array();
  std::vector<std::shared_ptr<PeerConnection>> all;
  JSON closed;
  std::size_t open = 0;
  {
    // Copies the pointers under the lock and queries the connections after it is released; the
    // copies keep them alive even if /close empties the map meanwhile.
    const std::lock_guard lock(peer.mutex);
    for (const auto& [id, pc] : peer.connections) all.push_back(pc);
    closed = peer.closedChannels;
    for (const auto& channel : peer.channels) open += channel->readyState() == ReadyState::Open ? 1 : 0;
  }
  for (const auto& pc : all) {
    JSON entry{{"state", stateName(pc->connectionState())}, {"ice", stateName(pc->iceConnectionState())}};
    // The pair is left out of the entry until the connection has selected one.
    if (auto pair = pc->selectedPair()) {
      entry["pair"] = JSON{{"local", candidateInfo(pair->local)}, {"remote", candidateInfo(pair->remote)}};
    }
    connections.push_back(entry);
  }
  return {200, dumpJSON(JSON{{"connections", connections}, {"open_channels", open}, {"closed_channels", closed},
                             {"threads", countEntries("/proc/self/task")}, {"fds", countEntries("/proc/self/fd")},
                             {"rss_kib", rssKiB()}})};
}

testpeer::Reply closeAll() {
  std::map<int, std::shared_ptr<PeerConnection>> connections;
  {
    const std::lock_guard lock(peer.mutex);
    // Swapping the map out lets the connections close without the lock, which onClose needs.
    // closedChannels is kept, so /stats still lists those labels afterwards.
    connections.swap(peer.connections);
    peer.channels.clear();
  }
  for (auto& [id, pc] : connections) pc->close();
  return {200, "{}"};
}

// The order of the tests matters: /close is answered before the body is parsed and so needs none,
// while a POST to an unknown path gets 404 only if its body is a JSON object, and 400 otherwise.
testpeer::Reply handle(const testpeer::Request& request) {
  if (request.method == "GET" && request.path == "/stats") return stats();
  if (request.method != "POST") return {405, "{}"};
  if (request.path == "/close") return closeAll();
  auto body = parseJSON(request.body);
  if (!body || !body->is_object()) return {400, R"({"error":"the body must be a JSON object"})"};
  if (request.path == "/offer") return answerOffer(*body);
  if (request.path == "/candidate") {
    std::shared_ptr<PeerConnection> pc;
    {
      const std::lock_guard lock(peer.mutex);
      // A missing id becomes 0, which is never handed out, so it ends in the 404 below.
      const auto found = peer.connections.find(body->value("id", 0));
      if (found != peer.connections.end()) pc = found->second;
    }
    if (!pc) return {404, R"({"error":"no such connection"})"};
    auto added = pc->addIceCandidate(body->value("candidate", ""));
    return added ? testpeer::Reply{200, "{}"} : testpeer::Reply{400, dumpJSON(JSON{{"error", added.error().message}})};
  }
  return {404, "{}"};
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  std::string portFile;
  int port = 0;
  // Takes the arguments in pairs of option and value; --address adds to the list each time, while
  // for the others the last value wins.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const std::string value = argv[i + 1];
    if (option == "--listen") {
      host = value;
    } else if (option == "--port") {
      port = std::stoi(value);
    } else if (option == "--port-file") {
      portFile = value;
    } else if (option == "--address") {
      peer.addresses.push_back(value);
    } else {
      std::fprintf(stderr, "unknown option %s\n", option.c_str());
      return 2;
    }
  }
  // The addresses are complete before serving starts and do not change afterwards, which is why
  // answerOffer reads them without the lock.
  testpeer::serveForever(host, port, portFile, handle);
}
