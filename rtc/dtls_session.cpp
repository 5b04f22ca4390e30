// DTLS 1.2 in OpenSSL behind memory BIOs: the context WebRTC peers expect, the fingerprint
// check, and what OpenSSL writes cut into datagrams.
#include "rtc/dtls_session.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <climits>
#include <string>
#include <utility>

#include "common/c_handle.hpp"

namespace corvia::rtc {
namespace {

using SslCtxPtr = CHandle<SSL_CTX, SSL_CTX_free>;
using BioPtr = CHandle<BIO, BIO_free>;

// ECDHE with our ECDSA key and AEAD ciphers only, as browsers negotiate them.
constexpr const char* cipherList =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305";
constexpr std::size_t recordHeaderSize = 13;      // RFC 6347 4.1
constexpr std::size_t maxPlaintextSize = 16384;  // 2^14, RFC 6347 4.1 via RFC 5246 6.2.1

std::string takeOpenSslError() {
  std::array<char, 256> text{};
  ERR_error_string_n(ERR_get_error(), text.data(), text.size());
  ERR_clear_error();
  return text.data();
}

// WebRTC certificates are self-signed: the trust lies in the SDP fingerprint, checked here on
// the peer's own certificate so that a mismatch aborts the handshake with an alert.
int verifyPeer(int /*preverified*/, X509_STORE_CTX* store) noexcept {
  try {
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    const auto* expected = ssl == nullptr ? nullptr : static_cast<const Fingerprint*>(SSL_get_app_data(ssl));
    return expected != nullptr && expected->matches(X509_STORE_CTX_get0_cert(store)) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

Result<SslCtxPtr> makeContext(const Certificate& certificate) {
  SslCtxPtr context(SSL_CTX_new(DTLS_method()));
  const bool made = context && SSL_CTX_set_min_proto_version(context.get(), DTLS1_2_VERSION) == 1 &&
                    SSL_CTX_set_max_proto_version(context.get(), DTLS1_2_VERSION) == 1 &&
                    SSL_CTX_use_certificate(context.get(), certificate.x509()) == 1 &&
                    SSL_CTX_use_PrivateKey(context.get(), certificate.key()) == 1 &&
                    SSL_CTX_set_cipher_list(context.get(), cipherList) == 1;
  if (!made) return fail("dtls context: " + takeOpenSslError());
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verifyPeer);
  // Behind memory BIOs there is no socket to ask for the MTU: the link MTU is set per session.
  SSL_CTX_set_options(context.get(), SSL_OP_NO_QUERY_MTU | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
  return context;
}

std::size_t recordSize(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < recordHeaderSize) return bytes.size();
  const std::size_t length = (std::size_t{bytes[11]} << 8) | bytes[12];
  return std::min(recordHeaderSize + length, bytes.size());
}

}  // namespace

std::vector<Datagram> packRecords(std::span<const std::uint8_t> records, std::size_t mtu) {
  std::vector<Datagram> datagrams;
  while (!records.empty()) {
    const std::size_t size = recordSize(records);
    if (datagrams.empty() || datagrams.back().size() + size > mtu) datagrams.emplace_back();
    datagrams.back().insert(datagrams.back().end(), records.begin(), records.begin() + static_cast<long>(size));
    records = records.subspan(size);
  }
  return datagrams;
}

void DtlsSession::SslDeleter::operator()(SSL* ssl) const { SSL_free(ssl); }

Result<std::unique_ptr<DtlsSession>> DtlsSession::create(const Certificate& certificate, Fingerprint expectedRemote,
                                                         DtlsRole role) {
  auto context = makeContext(certificate);
  if (!context) return std::unexpected(context.error());
  SslPtr ssl(SSL_new(context->get()));  // holds its own reference to the context
  BioPtr incoming(BIO_new(BIO_s_mem()));
  BioPtr outgoing(BIO_new(BIO_s_mem()));
  if (!ssl || !incoming || !outgoing) return fail("dtls session: " + takeOpenSslError());
  // An empty memory BIO must read as "no datagram yet", not as the end of the stream.
  BIO_set_mem_eof_return(incoming.get(), -1);
  BIO_set_mem_eof_return(outgoing.get(), -1);
  SSL_set_bio(ssl.get(), incoming.release(), outgoing.release());
  if (DTLS_set_link_mtu(ssl.get(), static_cast<long>(dtlsLinkMtu)) != 1) return fail("dtls session: link mtu");
  if (role == DtlsRole::Server) {
    SSL_set_accept_state(ssl.get());
  } else {
    SSL_set_connect_state(ssl.get());
  }
  return std::unique_ptr<DtlsSession>(new DtlsSession(std::move(ssl), std::move(expectedRemote)));
}

DtlsSession::DtlsSession(SslPtr ssl, Fingerprint expected)
    : expected_(std::move(expected)),
      ssl_(std::move(ssl)),
      incoming_(SSL_get_rbio(ssl_.get())),
      outgoing_(SSL_get_wbio(ssl_.get())),
      readBuffer_(maxPlaintextSize) {
  SSL_set_app_data(ssl_.get(), &expected_);
}

DtlsSession::~DtlsSession() = default;

void DtlsSession::feed(std::span<const std::uint8_t> datagram) {
  // What OpenSSL left of the previous datagram is lost, as a cut datagram is on the network.
  BIO_reset(incoming_);
  if (datagram.size() > INT_MAX) return;
  BIO_write(incoming_, datagram.data(), static_cast<int>(datagram.size()));
}

DtlsSession::Status DtlsSession::handshake() {
  ERR_clear_error();
  const int result = SSL_do_handshake(ssl_.get());
  if (result == 1) {
    if (peerCertificateMatches()) return Status::Connected;
    shutdown();  // tells the peer before we drop it
    return Status::Failed;
  }
  const int error = SSL_get_error(ssl_.get(), result);
  ERR_clear_error();
  return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ? Status::Handshaking : Status::Failed;
}

DtlsSession::Status DtlsSession::read(std::vector<Datagram>& records) {
  // One datagram holds a bounded number of records, so the loop ends with WANT_READ soon.
  for (;;) {
    ERR_clear_error();
    const int size = SSL_read(ssl_.get(), readBuffer_.data(), static_cast<int>(readBuffer_.size()));
    if (size > 0) {
      records.emplace_back(readBuffer_.begin(), readBuffer_.begin() + size);
      continue;
    }
    const int error = SSL_get_error(ssl_.get(), size);
    ERR_clear_error();
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return Status::Connected;
    return error == SSL_ERROR_ZERO_RETURN ? Status::PeerClosed : Status::Failed;
  }
}

bool DtlsSession::write(std::span<const std::uint8_t> record) {
  if (record.empty() || record.size() > maxPlaintextSize) return false;
  ERR_clear_error();
  const int written = SSL_write(ssl_.get(), record.data(), static_cast<int>(record.size()));
  ERR_clear_error();
  return written == static_cast<int>(record.size());
}

void DtlsSession::shutdown() {
  ERR_clear_error();
  SSL_shutdown(ssl_.get());
  ERR_clear_error();
}

std::optional<std::chrono::milliseconds> DtlsSession::retransmitDelay() const {
  timeval left{};
  if (DTLSv1_get_timeout(ssl_.get(), &left) != 1) return std::nullopt;
  // Rounded up: a timer that fires early finds nothing due and only re-arms.
  return std::chrono::milliseconds(left.tv_sec * 1000 + (left.tv_usec + 999) / 1000);
}

bool DtlsSession::retransmitIfDue() {
  ERR_clear_error();
  const long result = DTLSv1_handle_timeout(ssl_.get());
  ERR_clear_error();
  return result >= 0;
}

std::vector<Datagram> DtlsSession::takeDatagrams() {
  const std::size_t pending = BIO_ctrl_pending(outgoing_);
  if (pending == 0 || pending > INT_MAX) return {};
  std::vector<std::uint8_t> written(pending);
  const int size = BIO_read(outgoing_, written.data(), static_cast<int>(pending));
  if (size <= 0) return {};
  written.resize(static_cast<std::size_t>(size));
  // A memory BIO runs a flight's records together; the network must see them as datagrams.
  return packRecords(written, dtlsLinkMtu);
}

bool DtlsSession::peerCertificateMatches() const {
  X509* peer = SSL_get0_peer_certificate(ssl_.get());
  return peer != nullptr && expected_.matches(peer);
}

}  // namespace corvia::rtc
