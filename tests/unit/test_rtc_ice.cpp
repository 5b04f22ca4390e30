// ICE over libnice on loopback: two transports connect and carry datagrams; remote candidate
// lines and server URLs are checked; gathering ends by its limit; closing frees everything.
#include "rtc/ice_transport.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/handles.hpp"
#include "common/process.hpp"
#include "rtc/ice_text.hpp"
#include "tests/unit/gated_lookup.hpp"
#include "tests/unit/process_watch.hpp"
#include "temp_dir.hpp"

namespace corvia::rtc {
namespace {

using namespace std::chrono_literals;

using fixtures::eventually;

IceSettings loopbackSettings(bool controlling) {
  return {.servers = {}, .allowedAddresses = {"127.0.0.1"}, .relayOnly = false, .controlling = controlling,
          .gatheringLimit = std::chrono::seconds(8), .resolver = {}};
}

// A view, not a copy: the text must live until the call using the span is done. String literals
// do.
std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// One transport and everything its watchers and receiver reported.
class Peer {
 public:
  // The callbacks capture this, so a Peer must stay at one address for as long as its transport
  // can call, hence no copying. Failure throws because gtest's ASSERT macros return and cannot be
  // used in a constructor.
  explicit Peer(IceSettings settings) {
    auto created = IceTransport::create(
        settings, {.onLocalCandidate = [this](const std::string& line) { note(candidates_, line); },
                   .onGatheringComplete = [this] { note(gatheringCompletions_, 1); },
                   .onStateChange = [this](IceState state) { note(states_, state); },
                   .onRemoteCandidateDropped = [this](const Error& error) { note(dropped_, error.message); }});
    if (!created) throw std::runtime_error(created.error().message);
    ice = *created;
    ice->setReceiver([this](std::span<const std::uint8_t> datagram) {
      const std::string text(datagram.begin(), datagram.end());
      std::function<void(const std::string&)> watcher;
      {
        // The watcher is copied under the lock but called after it is released. It may close the
        // transport, and the state change that follows goes through note, which takes the same
        // non-recursive mutex: calling under the lock could deadlock.
        const std::lock_guard lock(mutex_);
        watcher = onDatagram_;
      }
      note(received_, text);  // before the watcher, which may close the transport
      // Calling an empty std::function would throw std::bad_function_call, and a Peer starts
      // without a watcher.
      if (watcher) watcher(text);
    });
    // A second state report beside onStateChange, with its own type. connected and hasState read
    // this list, not the IceState one.
    ice->setStateWatcher([this](TransportState state) { note(transportStates_, state); });
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  // Members are destroyed in reverse order, so the lists and the mutex would go before ice.
  // Closing first stops the callbacks that write to them. Tests that closed the transport
  // themselves come here with a second close.
  ~Peer() { ice->close(); }

  // The readers return copies taken under the lock, so a test can loop over a result while the
  // transport goes on appending. A copy is a snapshot: later reports need a new call.
  std::vector<std::string> candidates() const { return read(candidates_); }
  std::vector<int> gatheringCompletions() const { return read(gatheringCompletions_); }
  std::vector<IceState> states() const { return read(states_); }
  std::vector<TransportState> transportStates() const { return read(transportStates_); }
  std::vector<std::string> received() const { return read(received_); }
  std::vector<std::string> dropped() const { return read(dropped_); }
  bool gathered() const { return !gatheringCompletions().empty(); }
  bool connected() const { return hasState(TransportState::Connected); }
  // Looks through the whole history, not the current state. Once Connected was reported, connected
  // stays true even after a close; the state now is asked of ice.
  bool hasState(TransportState state) const {
    // One copy is kept so that begin and end belong to the same vector; two calls would give
    // iterators into different copies.
    const auto states = transportStates();
    return std::find(states.begin(), states.end(), state) != states.end();
  }

  // Counts from the next datagram on. A watcher already copied out by the receiver may still run
  // once after it was replaced.
  void setOnDatagram(std::function<void(const std::string&)> watcher) {
    const std::lock_guard lock(mutex_);
    onDatagram_ = std::move(watcher);
  }
  std::shared_ptr<IceTransport> ice;

 private:
  // The element and value types are deduced separately, so a value need only convert to the
  // element type.
  template <class T, class V>
  void note(std::vector<T>& list, V value) {
    const std::lock_guard lock(mutex_);
    list.push_back(value);
  }
  template <class T>
  std::vector<T> read(const std::vector<T>& list) const {
    const std::lock_guard lock(mutex_);
    return list;
  }

  // Guards onDatagram_ and all the lists below. Mutable, so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::function<void(const std::string&)> onDatagram_;
  std::vector<std::string> candidates_;
  // A list rather than a flag, so that a second completion shows up as size 2 in the tests that
  // expect exactly one.
  std::vector<int> gatheringCompletions_;
  std::vector<IceState> states_;
  std::vector<TransportState> transportStates_;
  std::vector<std::string> received_;
  std::vector<std::string> dropped_;
};

// Must finish before giveCandidates, which reads the candidate list once and would miss lines
// reported later. A failed ASSERT leaves this function only, not the test.
void gather(Peer& peer) {
  peer.ice->startGathering();
  ASSERT_TRUE(eventually([&] { return peer.gathered(); }));
}

// Gives `to` what `from` gathered, bare or with "a=" as SDP carries it.
void giveCandidates(const Peer& from, Peer& to, bool withPrefix) {
  for (const auto& line : from.candidates()) {
    const auto added = to.ice->addRemoteCandidate(withPrefix ? "a=" + line : line);
    ASSERT_TRUE(added) << added.error().message;
  }
  // No more lines follow: the receiving agent need not wait for others before judging its checks.
  to.ice->addRemoteEndOfCandidates();
}

// Exactly one of the two should be made as controlling, as ICE gives that role to one side. The
// flag chooses whether candidates or credentials arrive first; both orders must end connected.
// Callers wrap this in ASSERT_NO_FATAL_FAILURE, since an ASSERT in here does not stop them.
void connect(Peer& a, Peer& b, bool candidatesFirst) {
  gather(a);
  gather(b);
  if (candidatesFirst) {
    giveCandidates(a, b, false);
    giveCandidates(b, a, true);
    // The scenario, not a synchronisation: the credentials come well after the candidates, when
    // an agent that used the candidates at once would long have sent checks without them.
    std::this_thread::sleep_for(300ms);
  }
  // Crosswise: each side needs the other's user fragment and password to sign and check the
  // connectivity checks.
  a.ice->setRemoteCredentials(b.ice->localCredentials());
  b.ice->setRemoteCredentials(a.ice->localCredentials());
  if (!candidatesFirst) {
    giveCandidates(a, b, false);
    giveCandidates(b, a, true);
  }
  ASSERT_TRUE(eventually([&] { return a.connected() && b.connected(); }));
}

// Compares the first datagram each side ever received, so it must run before anything else is
// delivered. The wait is needed because a successful send says nothing yet about arrival.
void exchangeDatagrams(Peer& a, Peer& b) {
  ASSERT_TRUE(a.ice->send(bytesOf("from a")));
  ASSERT_TRUE(b.ice->send(bytesOf("from b")));
  ASSERT_TRUE(eventually([&] { return !a.received().empty() && !b.received().empty(); }));
  EXPECT_EQ(b.received().front(), "from a");
  EXPECT_EQ(a.received().front(), "from b");
}

// Uses EXPECT because ASSERT needs a function returning void. Without a pair it returns an empty
// SelectedPair, so the caller's own checks fail instead of reading through an empty result.
SelectedPair expectSelected(const Peer& peer, std::string_view localType, std::string_view remoteType,
                            std::string_view localProtocol) {
  const auto pair = peer.ice->selectedPair();
  EXPECT_TRUE(pair);
  if (!pair) return {};
  EXPECT_EQ(pair->local.type, localType);
  EXPECT_EQ(pair->remote.type, remoteType);
  EXPECT_EQ(pair->local.protocol, localProtocol);
  return *pair;
}

TEST(IceTransport, ConnectsOnLoopbackAndCarriesDatagramsBothWays) {
  Peer a(loopbackSettings(true));
  Peer b(loopbackSettings(false));
  // Nothing has been gathered or negotiated yet, so send must report failure rather than hold the
  // datagram: exchangeDatagrams later expects "from a" to be the first one b receives.
  EXPECT_FALSE(a.ice->send(bytesOf("too early")));
  ASSERT_NO_FATAL_FAILURE(connect(a, b, false));

  for (const auto& line : a.candidates()) {
    EXPECT_TRUE(line.starts_with("candidate:")) << line;
    EXPECT_NE(line.find(" 127.0.0.1 "), std::string::npos) << line;
  }
  EXPECT_EQ(a.ice->localCandidates(), a.candidates());
  EXPECT_EQ(a.ice->gatheringState(), GatheringState::Complete);
  EXPECT_EQ(a.gatheringCompletions().size(), 1U);
  EXPECT_FALSE(a.ice->localCredentials().ufrag.empty());
  EXPECT_NE(a.ice->localCredentials().pwd, b.ice->localCredentials().pwd);

  ASSERT_NO_FATAL_FAILURE(exchangeDatagrams(a, b));

  const SelectedPair pair = expectSelected(a, "host", "host", "udp");
  EXPECT_EQ(pair.local.address, "127.0.0.1");
  EXPECT_EQ(pair.remote.address, "127.0.0.1");
  EXPECT_NE(b.candidates().front().find(" 127.0.0.1 " + std::to_string(pair.remote.port) + " "), std::string::npos);
  const auto states = b.states();
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.front(), IceState::Checking);
  // Both values mean a working pair; which one is seen depends on how far the checks have gone by
  // now.
  EXPECT_TRUE(b.ice->state() == IceState::Connected || b.ice->state() == IceState::Completed);
}

TEST(IceTransport, CandidatesGivenBeforeTheCredentialsStillConnect) {
  Peer a(loopbackSettings(true));
  Peer b(loopbackSettings(false));
  ASSERT_NO_FATAL_FAILURE(connect(a, b, true));
  ASSERT_NO_FATAL_FAILURE(exchangeDatagrams(a, b));
}

// A loopback candidate as a browser sends it, its address hidden behind an mDNS name.
std::string behindName(std::string line, const std::string& name) {
  const auto at = line.find(" 127.0.0.1 ");
  return at == std::string::npos ? line : line.replace(at + 1, 9, name);
}

TEST(IceTransport, MdnsCandidatesAreResolvedInTheBackgroundAndAdded) {
  // Holds its answers until open is called. Declared before the peers, so it is destroyed after
  // them and outlives their lookups.
  fixtures::GatedLookUp lookUp({{"b-host.local", "127.0.0.1"}});
  IceSettings settings = loopbackSettings(true);
  settings.resolver = std::make_shared<HostResolver>(HostResolver::Limits{}, lookUp.function());
  Peer a(settings);
  Peer b(loopbackSettings(false));
  gather(a);
  gather(b);
  a.ice->setRemoteCredentials(b.ice->localCredentials());
  b.ice->setRemoteCredentials(a.ice->localCredentials());
  // b hears nothing of a: only a's checks to b's resolved address can connect them.
  const auto lines = b.candidates();
  for (const auto& line : lines) {
    const auto added = a.ice->addRemoteCandidate(behindName(line, "b-host.local"));
    ASSERT_TRUE(added) << added.error().message;  // returned while the lookup is held
  }
  a.ice->addRemoteEndOfCandidates();  // before the names resolve: it waits for them
  // One lookup for each candidate line, although all carry the same name. Waiting for the full
  // count shows that the lookups really started, so the check that a is not connected is made
  // while they hang.
  ASSERT_TRUE(eventually([&] { return lookUp.asked().size() == lines.size(); }));
  EXPECT_FALSE(a.connected());
  lookUp.open();
  ASSERT_TRUE(eventually([&] { return a.connected() && b.connected(); }));
  // The remote end must still be of type host, as the line said, after its name was replaced by an
  // address.
  expectSelected(a, "host", "host", "udp");
  EXPECT_TRUE(a.dropped().empty());
}

TEST(IceTransport, MdnsNamesThatDoNotResolveAreDroppedAndAFloodIsRefused) {
  // No names are given, so once the gate opens the lookups end without an address.
  fixtures::GatedLookUp lookUp;
  IceSettings settings = loopbackSettings(false);
  // Two workers and 32 waiting places have room for all 20 names, so a refusal in the loop comes
  // from the transport's own limit and not from a full resolver.
  settings.resolver = std::make_shared<HostResolver>(
      HostResolver::Limits{.workers = 2, .waiting = 32, .answerLimit = std::chrono::minutes(1)}, lookUp.function());
  Peer peer(settings);
  std::size_t accepted = 0;
  for (int i = 0; i < 20; ++i) {
    const auto added =
        peer.ice->addRemoteCandidate("candidate:1 1 udp 2122260223 name" + std::to_string(i) + ".local 5000 typ host");
    if (added) {
      ++accepted;
    } else {
      EXPECT_NE(added.error().message.find("too many mDNS names being resolved"), std::string::npos)
          << added.error().message;
    }
  }
  EXPECT_EQ(accepted, 8U);  // the lookups one connection may have in flight
  lookUp.open();
  // Of the 20 names, 12 were refused in the call itself and 8 accepted. Only those 8 are reported
  // later through the callback, once each.
  ASSERT_TRUE(eventually([&] { return peer.dropped().size() == accepted; }));
  for (const auto& message : peer.dropped()) {
    EXPECT_TRUE(message.starts_with("remote candidate dropped: cannot resolve name")) << message;
  }
  // Those given up make room again.
  EXPECT_TRUE(peer.ice->addRemoteCandidate("candidate:1 1 udp 2122260223 again.local 5000 typ host"));
  // The gate stays open, so this lookup fails without being held, and the ninth report arrives.
  ASSERT_TRUE(eventually([&] { return peer.dropped().size() == accepted + 1; }));
}

TEST(IceTransport, NoCallbackAfterCloseReturns) {
  Peer a(loopbackSettings(true));
  Peer b(loopbackSettings(false));
  ASSERT_NO_FATAL_FAILURE(connect(a, b, false));
  // Atomic because the test thread sets the flag while the datagram callback reads it on a thread
  // of the transport.
  std::atomic<bool> closeReturned = false;
  std::atomic<int> lateCalls = 0;
  b.setOnDatagram([&](const std::string&) {
    if (closeReturned) ++lateCalls;
  });
  std::atomic<int> sent = 0;
  // A jthread asks for a stop and joins when destroyed, so a failed ASSERT below can leave the
  // test without terminating the program. It is declared after the peers and the counter it uses,
  // so it ends before them.
  std::jthread sender([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (a.ice->send(bytesOf("stream"))) ++sent;
      std::this_thread::yield();
    }
  });
  // Waits until the stream is flowing, so that close falls among running callbacks and not into
  // silence.
  ASSERT_TRUE(eventually([&] { return b.received().size() > 50; }));
  b.ice->close();
  // Set only after close has returned: a callback that finishes while close is still running is
  // allowed and not counted.
  closeReturned = true;
  const int sentAtClose = sent;
  // Two hundred more datagrams go out towards the closed side. Without them lateCalls could stay 0
  // merely because nothing was sent.
  ASSERT_TRUE(eventually([&] { return sent > sentAtClose + 200; }));
  sender.request_stop();
  sender.join();
  EXPECT_EQ(lateCalls, 0);
  EXPECT_EQ(b.ice->state(), IceState::Closed);
  EXPECT_EQ(b.transportStates().back(), TransportState::Closed);
  EXPECT_FALSE(b.ice->send(bytesOf("after close")));
}

TEST(IceTransport, ClosesFromItsOwnCallback) {
  Peer a(loopbackSettings(true));
  Peer b(loopbackSettings(false));
  ASSERT_NO_FATAL_FAILURE(connect(a, b, false));
  // Here close runs inside the receiver callback, so it must not wait for that callback to end: it
  // would wait for itself.
  b.setOnDatagram([&](const std::string&) { b.ice->close(); });
  ASSERT_TRUE(a.ice->send(bytesOf("close now")));
  ASSERT_TRUE(eventually([&] { return b.hasState(TransportState::Closed); }));
  // The datagram was noted before the watcher closed the transport, so it is counted.
  EXPECT_EQ(b.received().size(), 1U);
  EXPECT_EQ(b.ice->state(), IceState::Closed);
}

TEST(IceTransport, RefusesRemoteCandidatesItCannotUse) {
  Peer peer(loopbackSettings(false));
  // Each line is paired with a piece of the error it must cause. The first name has 250 + 6 = 256
  // characters and is refused although it ends in .local; the second line is valid but for 1000
  // trailing spaces that make it too long. The last "generation" lacks its value, as extensions
  // come in pairs.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"candidate:1 1 udp 2122260223 " + std::string(250, 'a') + ".local 50000 typ host", "not an IP"},
      {"candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host generation 0" + std::string(1000, ' '), "bytes"},
      {"candidate:1 1 tcp 1518280447 127.0.0.1 9 typ host tcptype active", "TCP"},
      {"a=candidate:1 1 TCP 1518280447 127.0.0.1 50000 typ host tcptype passive", "TCP"},
      {"candidate:1 2 udp 2122260223 127.0.0.1 50000 typ host", "component 2"},
      {"candidate:1 1 udp 2122260223 example.org 50000 typ host", "not an IP"},
      {"candidate:1 1 udp 2122260223 127.0.0.1 50000 typ magic", "unknown type"},
      {"candidate:1 1 udp 99999999999 127.0.0.1 50000 typ host", "bad priority"},
      {"candidate:1 1 udp 2122260223 127.0.0.1 70000 typ host", "bad port"},
      {"candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host generation", "extension"},
      {"candidate:junk", "malformed"},
      {"a=ice-ufrag:abcd", "not a candidate"},
      {"", "not a candidate"},
  };
  for (const auto& [line, reason] : cases) {
    const auto added = peer.ice->addRemoteCandidate(line);
    ASSERT_FALSE(added) << line;
    EXPECT_NE(added.error().message.find(reason), std::string::npos) << line << " -> " << added.error().message;
  }
  // Variants that must pass: upper-case UDP, an "a=" prefix with a trailing line break, a related
  // address of zeros, and extension pairs after the type.
  for (const std::string line : {"candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host",
                                 "a=candidate:2 1 UDP 1686052607 127.0.0.1 50001 typ srflx raddr 0.0.0.0 rport 0\r\n",
                                 "candidate:3 1 udp 2122260223 127.0.0.1 50002 typ host generation 0 ufrag x network-id 1"}) {
    const auto added = peer.ice->addRemoteCandidate(line);
    // gtest builds the streamed message only when the check fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(added) << line << " -> " << added.error().message;
  }
}

TEST(IceText, PreparesRemoteCandidatesForLibnice) {
  const std::string mdnsLine = "candidate:1 1 udp 2122260223 9b36eaac-bb2e-49bb-bb78-21c41c499900.local 5000 typ host";
  // What the rewriting does: "a=" is put in front, a trailing line break goes, and double spaces
  // become one. A related address that is an IP is kept with its port, while one that is a name is
  // dropped together with its rport, and the extensions after it stay.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {mdnsLine, "a=" + mdnsLine},
      {"candidate:1 1 udp 2122260223 10.0.0.1 5000 typ host", "a=candidate:1 1 udp 2122260223 10.0.0.1 5000 typ host"},
      {"a=candidate:1 1 UDP 1 ::1 5000 typ host\r\n", "a=candidate:1 1 UDP 1 ::1 5000 typ host"},
      {"candidate:1  1 udp 1 10.0.0.1 5000 typ relay raddr 1.2.3.4 rport 9",
       "a=candidate:1 1 udp 1 10.0.0.1 5000 typ relay raddr 1.2.3.4 rport 9"},
      {"candidate:1 1 udp 1 10.0.0.1 5000 typ srflx raddr " + std::string(70, 'b') + ".local rport 9 generation 0",
       "a=candidate:1 1 udp 1 10.0.0.1 5000 typ srflx generation 0"},
  };
  for (const auto& [line, expected] : cases) {
    const auto prepared = RemoteCandidate::parse(line);
    ASSERT_TRUE(prepared) << line << " -> " << prepared.error().message;
    EXPECT_EQ(prepared->sdpLine(), expected);
    // Only the candidate's own address counts as a name to resolve. The srflx case has a .local
    // name too, but as related address, so mdnsName must be empty there.
    EXPECT_EQ(prepared->mdnsName().empty(), line != mdnsLine);
  }
  const auto mdns = RemoteCandidate::parse(mdnsLine);
  ASSERT_TRUE(mdns);
  EXPECT_EQ(mdns->mdnsName(), "9b36eaac-bb2e-49bb-bb78-21c41c499900.local");
  // Given an address, sdpLine puts it in place of the name and leaves the other fields as they
  // were.
  EXPECT_EQ(mdns->sdpLine("10.0.0.7"), "a=candidate:1 1 udp 2122260223 10.0.0.7 5000 typ host");
}

TEST(IceText, ReadsServerUrls) {
  using Kind = IceServerKind;
  // Covers the defaults, 3478 for stun and turn and 5349 for turns, and an explicit port
  // overriding them. The scheme may be upper case, brackets are taken off an IPv6 address, and
  // transport=tcp turns TurnUdp into TurnTcp but leaves turns as TurnTls.
  const std::vector<std::pair<std::string, IceServerUrl>> good = {
      {"stun:stun.example.org", {Kind::Stun, "stun.example.org", 3478}},
      {"stun:127.0.0.1:19302", {Kind::Stun, "127.0.0.1", 19302}},
      {"turn:[::1]:3479", {Kind::TurnUdp, "::1", 3479}},
      {"turn:relay.example.org?transport=udp", {Kind::TurnUdp, "relay.example.org", 3478}},
      {"TURN:relay.example.org:443?transport=tcp", {Kind::TurnTcp, "relay.example.org", 443}},
      {"turns:relay.example.org", {Kind::TurnTls, "relay.example.org", 5349}},
      {"turns:relay.example.org:443?transport=tcp", {Kind::TurnTls, "relay.example.org", 443}},
  };
  for (const auto& [text, expected] : good) {
    const auto url = parseIceServerUrl(text);
    ASSERT_TRUE(url) << text << " -> " << url.error().message;
    EXPECT_EQ(*url, expected) << text;
  }
  // Ports must be whole numbers from 1 to 65535, so 0, 65536, 12x and an empty port fail. A
  // transport is refused on stun, and udp is refused on turns.
  for (const std::string text : {"stun.example.org", "http://x", "stun:", "stun:host:", "stun:host:0", "stun:host:65536",
                                 "stun:host:12x", "stun:host?transport=udp", "turn:host?transport=sctp", "turn:host?foo=1",
                                 "turns:host?transport=udp", "turn:[::1", "turn:[::1]x", "turn://host", "turn:user@host"}) {
    const auto url = parseIceServerUrl(text);
    ASSERT_FALSE(url) << text;
    EXPECT_TRUE(url.error().message.starts_with("bad ICE server URL " + text)) << url.error().message;
  }
}

IceSettings withServer(IceServer server) {
  IceSettings settings = loopbackSettings(false);
  settings.servers = {std::move(server)};
  return settings;
}

TEST(IceTransport, CreateRefusesBadSettings) {
  IceSettings badAddress = loopbackSettings(false);
  badAddress.allowedAddresses.emplace_back("eth0");
  // In the first case a good URL precedes the bad one, and the error must name the bad one:
  // checking cannot stop at the first URL. The TURN case has a valid URL but no user.
  const std::vector<std::pair<IceSettings, std::string>> cases = {
      {withServer({.urls = {"stun:127.0.0.1", "stun:127.0.0.1:x"}, .username = {}, .credential = {}}),
       "bad ICE server URL stun:127.0.0.1:x"},
      {withServer({.urls = {"turn:127.0.0.1"}, .username = {}, .credential = {}}), "needs a username"},
      {badAddress, "local address eth0"},
  };
  for (const auto& [settings, reason] : cases) {
    const auto created = IceTransport::create(settings, {});
    ASSERT_FALSE(created) << reason;
    EXPECT_NE(created.error().message.find(reason), std::string::npos) << created.error().message;
  }
}

// A UDP socket nobody reads: a TURN server that never answers.
struct SilentServer {
  SilentServer() : socket(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in address{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
    socklen_t length = sizeof address;
    // Port 0 lets the kernel pick a free port. getsockname then writes the chosen one back into
    // address, in network byte order.
    EXPECT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    port = ntohs(address.sin_port);
  }
  UniqueFd socket;
  int port = 0;
};

TEST(IceTransport, GatheringLimitCompletesARelayOnlyGatheringThatHangs) {
  // Stays in scope for the whole test, keeping the port bound. On a closed port the kernel could
  // answer with an ICMP error, and the gathering might fail early instead of hanging.
  const SilentServer turn;
  IceSettings settings = loopbackSettings(false);
  settings.relayOnly = true;
  settings.gatheringLimit = 300ms;
  settings.servers = {{.urls = {"turn:127.0.0.1:" + std::to_string(turn.port)}, .username = "u", .credential = "p"}};
  Peer peer(settings);
  peer.ice->startGathering();
  EXPECT_EQ(peer.ice->gatheringState(), GatheringState::Gathering);
  ASSERT_TRUE(eventually([&] { return peer.ice->gatheringState() == GatheringState::Complete; }));
  // Closed before counting, so that no callback can still add to the lists.
  peer.ice->close();
  EXPECT_EQ(peer.gatheringCompletions().size(), 1U);
  // With relayOnly set and no relay obtained, the host addresses must not appear as a substitute.
  EXPECT_TRUE(peer.candidates().empty());
}

// Takes the port in host order, from 0 to 65535; the cast would wrap a larger value, 65536
// becoming 0.
sockaddr_in loopbackAddress(int port) {
  return {.sin_family = AF_INET, .sin_port = htons(static_cast<std::uint16_t>(port)), .sin_addr = {htonl(INADDR_LOOPBACK)},
          .sin_zero = {}};
}

// The temporary socket is gone when the function returns, which leaves the port for the caller to
// bind.
int freeUdpPort() { return SilentServer().port; }

// A STUN Binding request (RFC 8489 section 5) gets an answer.
bool answersStun(int port) {
  const UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // Without a receive timeout recv would block for good when the server is not up yet. After 200
  // ms it returns -1, the result is false, and the caller polls again.
  const timeval wait{.tv_sec = 0, .tv_usec = 200'000};
  ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  const std::uint8_t request[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const sockaddr_in server = loopbackAddress(port);
  ::sendto(socket.get(), request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&server), sizeof server);
  std::uint8_t reply[512];
  // Twenty bytes is the length of a STUN header. The content of the reply is not examined: an
  // answer of that size is enough to show the server is running.
  return ::recv(socket.get(), reply, sizeof reply, 0) >= 20;
}

// coturn on loopback with one long-term user, run as nobody when we are root.
class Coturn {
 public:
  // Used both on turnserver's command line and in relayOnlySettings, so the two always agree.
  static constexpr const char* kUser = "corvia";
  static constexpr const char* kPassword = "secret";

  // Null when turnserver is not installed.
  static std::unique_ptr<Coturn> start() {
    const auto program = findOnPath("turnserver");
    if (program.empty()) return nullptr;
    // The constructor is private, which std::make_unique could not call.
    return std::unique_ptr<Coturn>(new Coturn(program));
  }
  ~Coturn() {
    // pid_ is -1 when the start failed, and kill(-1) would signal every process this user may
    // signal. After SIGTERM the process is waited for, so it has exited before dir_ with its files
    // is destroyed.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    (void)waitProcess(pid_);
  }
  Coturn(const Coturn&) = delete;
  Coturn& operator=(const Coturn&) = delete;

  int port() const { return port_; }

 private:
  explicit Coturn(const std::filesystem::path& program) : port_(freeUdpPort()) {
    ::chmod(dir_.path().c_str(), 0777);  // its database, written as nobody
    // First of the relay ports; the range reaches 50 further but not past the last valid port.
    // From 40000 it is 40000 to 40050, from 65530 only 65530 to 65535.
    const int relayPorts = freeUdpPort();
    std::vector<std::string> args = {"-c", "/dev/null", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
                                     "--listening-port=" + std::to_string(port_),
                                     "--min-port=" + std::to_string(relayPorts),
                                     "--max-port=" + std::to_string(std::min(relayPorts + 50, 65535)),
                                     "--realm=corvia.test", "--lt-cred-mech",
                                     std::string("--user=") + kUser + ":" + kPassword, "--fingerprint", "--no-tls",
                                     "--no-dtls", "--no-cli", "--allow-loopback-peers", "--db=" + (dir_ / "turndb").string(),
                                     "--pidfile=" + (dir_ / "turn.pid").string(), "--log-file=stdout", "--simple-log"};
    std::string launcher = program.string();
    if (::geteuid() == 0) {
      // As root the command becomes setpriv with its options, then turnserver, then turnserver's
      // own arguments. The program path must be inserted before launcher is overwritten with
      // setpriv.
      args.insert(args.begin(), {"--reuid=nobody", "--regid=nogroup", "--clear-groups", launcher});
      launcher = findOnPath("setpriv").string();
    }
    SpawnOptions options;
    options.args = std::move(args);
    auto pid = spawnProcess(launcher, options);
    if (!pid) {
      ADD_FAILURE() << "turnserver: " << pid.error().message;
      // The object still exists, with pid_ at -1, so the destructor has no process to end.
      return;
    }
    pid_ = *pid;
    // The process exists before it listens. Waiting for an answer here keeps the first allocation
    // of a peer from racing the server's start.
    EXPECT_TRUE(eventually([&] { return answersStun(port_); })) << "turnserver does not answer";
  }

  fixtures::TempDir dir_;
  int port_;
  pid_t pid_ = -1;
};

IceSettings relayOnlySettings(bool controlling, const Coturn& turn, std::string_view transport) {
  IceSettings settings = loopbackSettings(controlling);
  settings.relayOnly = true;
  settings.servers = {{.urls = {"turn:127.0.0.1:" + std::to_string(turn.port()) + "?transport=" + std::string(transport)},
                       .username = Coturn::kUser,
                       .credential = Coturn::kPassword}};
  return settings;
}

TEST(IceTransport, RelayOnlyPeersConnectThroughTurnOverUdpAndTcp) {
  const auto turn = Coturn::start();
  if (!turn) GTEST_SKIP() << "turnserver is not installed";
  // The server is declared before the peers and so outlives them. The two reach it over different
  // transports, yet must still exchange datagrams through it.
  Peer a(relayOnlySettings(true, *turn, "tcp"));
  Peer b(relayOnlySettings(false, *turn, "udp"));
  ASSERT_NO_FATAL_FAILURE(connect(a, b, false));
  for (const auto& line : a.candidates()) EXPECT_NE(line.find(" typ relay"), std::string::npos) << line;
  ASSERT_NO_FATAL_FAILURE(exchangeDatagrams(a, b));
  // The protocol of a local relay candidate is the one used towards the server, hence tcp for a
  // and udp for b.
  expectSelected(a, "relay", "relay", "tcp");
  expectSelected(b, "relay", "relay", "udp");
}

TEST(IceTransport, CreateAndCloseCyclesLeaveNoThreadsOrDescriptors) {
  // Closes straight after starting, without waiting for completion, so a gathering still under way
  // must be cleaned up too.
  const auto cycle = [] {
    Peer peer(loopbackSettings(false));
    peer.ice->startGathering();
    peer.ice->close();
  };
  cycle();  // starts the one GLib thread
  const std::size_t threads = fixtures::threadCount();
  const std::size_t descriptors = fixtures::descriptorCount();
  for (int i = 0; i < 200; ++i) cycle();
  // Polled because threads may take a moment to end. A leak of one thread per cycle would leave
  // the count 200 too high.
  EXPECT_TRUE(eventually([&] { return fixtures::threadCount() <= threads; })) << fixtures::threadCount();
  EXPECT_TRUE(eventually([&] { return fixtures::descriptorCount() <= descriptors; })) << fixtures::descriptorCount();
}

}  // namespace
}  // namespace corvia::rtc
