// The DTLS transport: two of them, client and server, over a back-to-back datagram link.
#include "rtc/dtls_transport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rtc/dtls_session.hpp"
#include "tests/unit/datagram_link.hpp"

namespace corvia::rtc {
namespace {

using fixtures::DatagramLink;
using Bytes = std::vector<std::uint8_t>;
using enum TransportState;

// Waits end as soon as their condition holds, so only a failing test takes this long.
constexpr auto patience = std::chrono::seconds(20);
// The two values must stay 0 and 1: they index the arrays below, and 1 - index names the other
// side.
constexpr int client = 0;  // link end and peer index
constexpr int server = 1;

Bytes bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

// The size is mixed into each byte, so messages of nearby sizes differ from the first byte on:
// pattern(1000) starts with 232 and pattern(1001) with 233. A cut or swapped message can't compare
// equal.
Bytes pattern(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + size);
  return bytes;
}

// A DTLS 1.2 record of `size` bytes in all (RFC 6347 4.1).
Bytes record(std::size_t size, std::uint8_t type = 23) {
  Bytes bytes(size, 0xab);
  // The size includes the 13-byte header, so it must be at least 13 or the subtraction wraps. For
  // 1300 the length is 1287, stored as 5 and 7. The epoch and sequence number keep the 0xab fill.
  const std::size_t length = size - 13;
  bytes[0] = type;
  bytes[1] = 0xfe;
  bytes[2] = 0xfd;
  bytes[11] = static_cast<std::uint8_t>(length >> 8);
  bytes[12] = static_cast<std::uint8_t>(length);
  return bytes;
}

// Hops from header to header by the stored length. A record that claims too much overshoots the
// end, and a leftover shorter than a header stops before it; both give false. An empty datagram
// counts as whole.
bool isWholeRecords(const Bytes& datagram) {
  std::size_t at = 0;
  while (at + 13 <= datagram.size()) at += 13 + ((std::size_t{datagram[at + 11]} << 8) | datagram[at + 12]);
  return at == datagram.size();
}

// A handshake record in epoch 0 whose first message byte is 1, the ClientHello type. A hello sent
// again matches as well.
bool isClientHello(const Bytes& datagram) {
  return datagram.size() > 13 && datagram[0] == 22 && datagram[3] == 0 && datagram[4] == 0 && datagram[13] == 1;
}

// What one transport told its owner; shared with its callbacks, which may outlive a test's hold.
struct Seen {
  // Guards both lists. The callbacks append under it and then notify, so a waiter can't miss a
  // change.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<TransportState> states;
  std::vector<Bytes> records;

  // The predicate runs with the mutex held, so it must read the lists directly: statesSoFar or
  // recordsSoFar would lock the same mutex again. Returns false once patience runs out.
  template <class Predicate>
  bool waitFor(Predicate done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, patience, [&] { return done(*this); });
  }
  // Searches the whole history, so a state that was reported earlier and has since been left still
  // counts.
  bool waitForState(TransportState state) {
    return waitFor([state](const Seen& seen) { return std::ranges::count(seen.states, state) > 0; });
  }
  // Matches by content, so a payload equal to an earlier one is found at once. Tests that need
  // proof of a new delivery must send distinct bytes.
  bool waitForRecord(const Bytes& expected) {
    return waitFor([&](const Seen& seen) { return std::ranges::count(seen.records, expected) > 0; });
  }
  std::vector<TransportState> statesSoFar() {
    const std::lock_guard lock(mutex);
    return states;
  }
  std::vector<Bytes> recordsSoFar() {
    const std::lock_guard lock(mutex);
    return records;
  }
};

// Every datagram crossing the link is checked here, then handed to the test's tamper, if any.
struct Wire {
  using Tamper = std::function<std::optional<Bytes>(int from, Bytes datagram)>;
  std::mutex mutex;
  std::size_t largest = 0;
  bool wholeRecords = true;
  Tamper tamper;

  // The mutex stays held while the tamper runs, so a tamper may keep state without a lock of its
  // own but must not call setTamper. An empty result stands for a lost datagram.
  std::optional<Bytes> carry(int from, Bytes datagram) {
    const std::lock_guard lock(mutex);
    largest = std::max(largest, datagram.size());
    // DTLS records start with a byte from 20 to 63. Other datagrams skip the record check and the
    // tamper, though they already counted towards the largest size.
    if (datagram.empty() || datagram[0] < 20 || datagram[0] > 63) return datagram;  // not DTLS: the test's own
    wholeRecords = wholeRecords && isWholeRecords(datagram);
    return tamper ? tamper(from, std::move(datagram)) : std::optional(std::move(datagram));
  }
  void setTamper(Tamper next) {
    const std::lock_guard lock(mutex);
    tamper = std::move(next);
  }
};

class RtcDtls : public ::testing::Test {
 protected:
  struct Peer {
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();
    std::shared_ptr<DtlsTransport> transport;
  };

  void SetUp() override {
    for (auto& certificate : certificates_) {
      auto made = Certificate::generate();
      ASSERT_TRUE(made) << made.error().message;
      certificate = *made;
    }
    // The filter shares ownership of the wire instead of pointing at the fixture, so it can run as
    // long as the link holds it.
    link_.setFilter([wire = wire_](int from, Bytes datagram) { return wire->carry(from, std::move(datagram)); });
  }

  // Each argument is the fingerprint that side demands of the other's certificate. Both transports
  // exist and have their callbacks before the link reports Connected; the handshake still waits
  // for start.
  void make(const Fingerprint& clientExpects, const Fingerprint& serverExpects) {
    peers_[client].transport = made(client, DtlsRole::Client, clientExpects);
    peers_[server].transport = made(server, DtlsRole::Server, serverExpects);
    link_.setState(Connected);
  }
  void make() { make(certificates_[server]->fingerprint(), certificates_[client]->fingerprint()); }

  void connect() {
    make();
    transport(client).start();
    transport(server).start();
    ASSERT_TRUE(seen(client).waitForState(Connected));
    ASSERT_TRUE(seen(server).waitForState(Connected));
  }

  // Sends `bytes` from one end and waits for the other to receive them.
  void cross(int from, const Bytes& bytes) {
    ASSERT_TRUE(transport(from).send(bytes)) << bytes.size() << " bytes from " << from;
    EXPECT_TRUE(seen(1 - from).waitForRecord(bytes)) << bytes.size() << " bytes from " << from;
  }

  DtlsTransport& transport(int index) { return *peers_[index].transport; }
  Seen& seen(int index) { return *peers_[index].seen; }

  std::shared_ptr<Wire> wire_ = std::make_shared<Wire>();
  DatagramLink link_;
  EventLoop loop_;
  std::shared_ptr<const Certificate> certificates_[2];
  // Held by neither peer, so its fingerprint is well formed but wrong for both.
  std::shared_ptr<const Certificate> stranger_ = *Certificate::generate();
  Peer peers_[2];  // last: transports go before the loop and the link they use

 private:
  std::shared_ptr<DtlsTransport> made(int index, DtlsRole role, const Fingerprint& expected) {
    auto transport = DtlsTransport::create(link_.end(index), certificates_[index], expected, role, loop_);
    EXPECT_TRUE(transport) << transport.error().message;
    if (!transport) return nullptr;
    (*transport)->setStateWatcher([seen = peers_[index].seen](TransportState state) {
      const std::lock_guard lock(seen->mutex);
      seen->states.push_back(state);
      seen->changed.notify_all();
    });
    (*transport)->setReceiver([seen = peers_[index].seen](std::span<const std::uint8_t> bytes) {
      const std::lock_guard lock(seen->mutex);
      // The span is only a view, so the bytes are copied to outlast the callback.
      seen->records.emplace_back(bytes.begin(), bytes.end());
      seen->changed.notify_all();
    });
    return *transport;
  }
};

TEST_F(RtcDtls, HandshakeCarriesRecordsBothWaysIntactInDatagramsWithinTheMtu) {
  connect();
  for (const std::size_t size : {1, 1000, 1100}) {
    cross(client, pattern(size));
    // One byte more than the client's message, so the two directions never carry the same content.
    cross(server, pattern(size + 1));
  }
  // Comparing the full list also rules out a repeated or extra state.
  for (const int peer : {client, server}) {
    EXPECT_EQ(seen(peer).statesSoFar(), (std::vector{Connecting, Connected})) << peer;
  }
  // The link's thread may still be carrying datagrams, so the results are read under the lock.
  const std::lock_guard lock(wire_->mutex);
  EXPECT_LE(wire_->largest, dtlsLinkMtu);
  EXPECT_TRUE(wire_->wholeRecords);
}

TEST_F(RtcDtls, WrongFingerprintFailsBothSidesAndNeitherConnects) {
  for (const int checker : {client, server}) {
    SCOPED_TRACE(checker == client ? "client checks" : "server checks");
    // A fresh Peer brings a new Seen as well; otherwise states from the first round would satisfy
    // the waits of the second.
    peers_[client] = {};
    peers_[server] = {};
    // Indexed by the side that checks, so each entry is the other side's fingerprint.
    const Fingerprint right[2] = {certificates_[server]->fingerprint(), certificates_[client]->fingerprint()};
    const Fingerprint& wrong = stranger_->fingerprint();
    make(checker == client ? wrong : right[client], checker == server ? wrong : right[server]);
    transport(client).start();
    transport(server).start();
    // The checker fails on the certificate; its alert fails the other side.
    for (const int peer : {checker, 1 - checker}) {
      EXPECT_TRUE(seen(peer).waitForState(Failed)) << peer;
      EXPECT_EQ(std::ranges::count(seen(peer).statesSoFar(), Connected), 0) << peer;
      EXPECT_FALSE(transport(peer).send(bytesOf("after"))) << peer;
    }
  }
}

TEST_F(RtcDtls, LostFlightsAreSentAgain) {
  // Tampers run on the link's thread and may outlive the test's locals: they own their state.
  wire_->setTamper([lost = std::array{false, false}](int from, Bytes datagram) mutable -> std::optional<Bytes> {
    // exchange returns the old flag: the first datagram from each end finds false and is dropped,
    // later ones find true and pass. The handshake can therefore finish only if both sides send
    // again.
    if (std::exchange(lost[from], true)) return datagram;
    return std::nullopt;
  });
  connect();
  cross(client, bytesOf("after the losses"));
}

TEST_F(RtcDtls, DatagramsBeforeStartWaitForIt) {
  make();
  // Only the first hello reaches the server, before the server has started.
  wire_->setTamper([helloSeen = false](int, Bytes datagram) mutable -> std::optional<Bytes> {
    // Later hellos are dropped, so the server can connect only from the one that arrived before
    // its start. A transport that discarded early datagrams would time out here.
    if (isClientHello(datagram) && std::exchange(helloSeen, true)) return std::nullopt;
    return datagram;
  });
  // Delivery is in order: once a marker sent after the hello arrives, so has the hello.
  auto marker = std::make_shared<std::promise<void>>();
  auto arrived = marker->get_future();
  // Replaces the filter from SetUp, so it must pass everything on to the wire itself. The marker
  // is a single zero byte, which the wire lets through as not DTLS.
  link_.setFilter([wire = wire_, marker](int from, Bytes datagram) -> std::optional<Bytes> {
    if (datagram == Bytes{0}) marker->set_value();
    return wire->carry(from, std::move(datagram));
  });
  transport(client).start();
  const std::uint8_t stun = 0;
  // Sent on the link directly, since the client's transport has no connection to send through yet.
  ASSERT_TRUE(link_.end(client)->send(std::span(&stun, 1)));
  ASSERT_EQ(arrived.wait_for(patience), std::future_status::ready);

  transport(server).start();
  EXPECT_TRUE(seen(client).waitForState(Connected));
  EXPECT_TRUE(seen(server).waitForState(Connected));
}

TEST_F(RtcDtls, GarbageLeavesTheConnectionUp) {
  connect();
  using Mutation = Bytes (*)(Bytes datagram, const Bytes& previous);
  // Each row turns the client's next datagram into something the server must ignore: damaged,
  // replayed, forged without the keys, or not DTLS at all.
  const std::pair<const char*, Mutation> mutations[] = {
      {"forged byte", [](Bytes d, const Bytes&) { d.back() ^= 1; return d; }},
      {"cut record", [](Bytes d, const Bytes&) { d.resize(d.size() / 2); return d; }},
      {"header only", [](Bytes d, const Bytes&) { d.resize(13); return d; }},
      {"replayed record", [](Bytes, const Bytes& previous) { return previous; }},
      {"made-up record", [](Bytes, const Bytes&) { return record(60); }},
      {"made-up handshake", [](Bytes, const Bytes&) { return record(60, 22); }},
      {"made-up alert", [](Bytes, const Bytes&) { return record(15, 21); }},
      {"stun", [](Bytes d, const Bytes&) { d[0] = 0; return d; }},
      {"rtp", [](Bytes d, const Bytes&) { d[0] = 0x80; return d; }},
      {"empty", [](Bytes, const Bytes&) { return Bytes{}; }},
  };
  struct Mangler {
    Mutation armed = nullptr;  // guarded by the wire's mutex
    Bytes previous;            // the client's last datagram, for the replay
  };
  auto mangler = std::make_shared<Mangler>();
  wire_->setTamper([mangler](int from, Bytes datagram) -> std::optional<Bytes> {
    if (from != client) return datagram;
    // exchange disarms the mangler as it fires, so one datagram is hit and the next passes
    // untouched.
    Bytes delivered = mangler->armed ? std::exchange(mangler->armed, nullptr)(datagram, mangler->previous) : datagram;
    // Stored after the mutation has run, and in its unmangled form, so a replay delivers a genuine
    // record that was sent earlier.
    mangler->previous = std::move(datagram);
    return delivered;
  });
  // Gives the mangler a real previous datagram before any mutation is armed.
  cross(client, bytesOf("first"));
  for (const auto& [name, mutation] : mutations) {
    SCOPED_TRACE(name);
    {
      const std::lock_guard lock(wire_->mutex);
      mangler->armed = mutation;
    }
    ASSERT_TRUE(transport(client).send(bytesOf("mangled")));
    // The row's name is unique, so an earlier row can't satisfy the wait. It is sent after the
    // mangled message and delivery is in order, so once it arrives the count below is meaningful.
    cross(client, bytesOf(name));
    cross(server, bytesOf(name));
    EXPECT_EQ(std::ranges::count(seen(server).recordsSoFar(), bytesOf("mangled")), 0);
  }
  // The made-up alert in particular must not have closed or failed the server.
  EXPECT_EQ(seen(server).statesSoFar(), (std::vector{Connecting, Connected}));
}

TEST_F(RtcDtls, CloseIsSeenByThePeer) {
  for (const int closer : {client, server}) {
    SCOPED_TRACE(closer == client ? "client closes" : "server closes");
    peers_[client] = {};
    peers_[server] = {};
    connect();
    transport(closer).close();
    EXPECT_TRUE(seen(1 - closer).waitForState(Closed));
    EXPECT_FALSE(transport(closer).send(bytesOf("after")));
    EXPECT_FALSE(transport(1 - closer).send(bytesOf("after")));
    // The closer knows; it hears nothing more.
    EXPECT_EQ(seen(closer).statesSoFar(), (std::vector{Connecting, Connected}));
  }
}

TEST_F(RtcDtls, PendingTimersKeepNothingAlive) {
  make();
  transport(client).start();  // the server never answers: the hello is due again in a second
  const std::weak_ptr<DtlsTransport> gone = peers_[client].transport;
  peers_[client].transport.reset();
  // Dropping the last outside reference must destroy the transport at once, so neither the timer
  // nor a callback may own it.
  EXPECT_TRUE(gone.expired());
  // Let the retransmission timer come due with nothing left to act on.
  auto passed = std::make_shared<std::promise<void>>();
  // Runs past the one-second retransmission, on the same loop, so a timer that touched the
  // destroyed transport would do so before the test ends.
  loop_.postAfter(std::chrono::milliseconds(1500), [passed] { passed->set_value(); });
  EXPECT_EQ(passed->get_future().wait_for(patience), std::future_status::ready);
}

TEST(RtcDtlsRecords, PackedWholeIntoDatagramsWithinTheMtu) {
  const auto join = [](std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  const auto sizes = [](const std::vector<Datagram>& datagrams) {
    std::vector<std::size_t> result;
    for (const auto& datagram : datagrams) result.push_back(datagram.size());
    return result;
  };
  struct Case {
    const char* name;
    Bytes written;
    std::vector<std::size_t> datagrams;
  };
  // The sizes follow from greedy packing: 400 + 500 + 300 fits as 1200, while 500 + 500 + 300
  // would be 1300, so the third record opens a new datagram and takes the 60 with it. A record
  // over the limit travels alone and unsplit. Five stray bytes stay with the record before them.
  const Case cases[] = {
      {"nothing", {}, {}},
      {"one record", record(100), {100}},
      {"a flight that fits", join({record(400), record(500), record(300)}), {1200}},
      {"a flight past the mtu", join({record(500), record(500), record(300), record(60)}), {1000, 360}},
      {"a record larger than the mtu", join({record(100), record(1300), record(50)}), {100, 1300, 50}},
      {"a cut record at the end", join({record(100), Bytes(5, 23)}), {105}},
  };
  for (const auto& test : cases) {
    const auto datagrams = packRecords(test.written, dtlsLinkMtu);
    EXPECT_EQ(sizes(datagrams), test.datagrams) << test.name;
    // Sizes alone would miss reordered or altered bytes, so the joined datagrams must equal the
    // input.
    Bytes rejoined;
    for (const auto& datagram : datagrams) rejoined.insert(rejoined.end(), datagram.begin(), datagram.end());
    EXPECT_EQ(rejoined, test.written) << test.name;
  }
}

}  // namespace
}  // namespace corvia::rtc
