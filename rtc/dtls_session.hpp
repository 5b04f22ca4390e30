// One DTLS 1.2 association in OpenSSL behind memory BIOs, without threads: the transport feeds it
// datagrams under its lock and sends what it writes. Internal to the DTLS transport.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/error.hpp"
#include "rtc/certificate.hpp"
#include "rtc/dtls_transport.hpp"

typedef struct ssl_st SSL;
typedef struct bio_st BIO;

namespace corvia::rtc {

using Datagram = std::vector<std::uint8_t>;

// Every datagram we send fits this, so that no path drops our records for their size.
inline constexpr std::size_t dtlsLinkMtu = 1200;

// Records as OpenSSL wrote them back to back, packed whole into datagrams of at most `mtu`
// bytes (RFC 6347 4.1.1); a record larger than `mtu` goes alone.
std::vector<Datagram> packRecords(std::span<const std::uint8_t> records, std::size_t mtu);

class DtlsSession {
 public:
  enum class Status { Handshaking, Connected, PeerClosed, Failed };

  static Result<std::unique_ptr<DtlsSession>> create(const Certificate& certificate, Fingerprint expectedRemote,
                                                      DtlsRole role);
  ~DtlsSession();
  DtlsSession(const DtlsSession&) = delete;
  DtlsSession& operator=(const DtlsSession&) = delete;

  // One datagram from the peer, for the next handshake() or read().
  void feed(std::span<const std::uint8_t> datagram);
  // Handshaking, Connected (the peer's certificate matched) or Failed.
  Status handshake();
  // Appends the application data records that arrived; Connected while the association lasts.
  Status read(std::vector<Datagram>& records);
  bool write(std::span<const std::uint8_t> record);
  // Sends close_notify.
  void shutdown();

  // While handshaking: when the last flight is due again, if OpenSSL's timer runs.
  [[nodiscard]] std::optional<std::chrono::milliseconds> retransmitDelay() const;
  // Resends the last flight if its time has come; false when OpenSSL gives up.
  bool retransmitIfDue();

  // What OpenSSL wrote since the last call, as datagrams for the lower transport.
  std::vector<Datagram> takeDatagrams();

 private:
  struct SslDeleter {
    void operator()(SSL* ssl) const;
  };
  using SslPtr = std::unique_ptr<SSL, SslDeleter>;
  DtlsSession(SslPtr ssl, Fingerprint expected);
  [[nodiscard]] bool peerCertificateMatches() const;

  const Fingerprint expected_;  // the verify callback holds its address: sessions never move
  SslPtr ssl_;                  // owns both BIOs
  BIO* incoming_;
  BIO* outgoing_;
  std::vector<std::uint8_t> readBuffer_;
};

}  // namespace corvia::rtc
