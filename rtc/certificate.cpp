// The per-connection self-signed certificate (ECDSA P-256, as browsers make theirs) and the
// check of a peer's certificate against the fingerprint of its SDP.
#include "rtc/certificate.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include "common/c_handle.hpp"
#include "common/crypto.hpp"

namespace corvia::rtc {
namespace {

using X509Ptr = CHandle<X509, X509_free>;
using PkeyPtr = CHandle<EVP_PKEY, EVP_PKEY_free>;

// Generation makes a new key, builds and signs a certificate around it, hashes the result and
// hands everything to one shared, immutable owner. The hash has to follow signing because it
// covers the whole encoded certificate, signature included. Checking a peer goes the other way:
// its certificate is hashed with the announced algorithm and compared with the announced digest.
// Both paths use the same hashing helper, whose empty result means failure.
constexpr long secondsPerDay = 24 * 60 * 60;
// Backdated a day so that a peer whose clock runs behind still accepts it.
constexpr long validFrom = -secondsPerDay;
// An offset in seconds from now, 2,592,000; with the backdating the validity spans 31 days.
constexpr long validUntil = 30 * secondsPerDay;

// The hash functions of RFC 8122's registry that OpenSSL still offers.
const EVP_MD* digestNamed(std::string_view algorithm) {
  static const std::array<std::pair<std::string_view, const EVP_MD* (*)()>, 5> digests{{
      {"sha-1", EVP_sha1},
      {"sha-224", EVP_sha224},
      {"sha-256", EVP_sha256},
      {"sha-384", EVP_sha384},
      {"sha-512", EVP_sha512},
  }};
  for (const auto& [name, digest] : digests) {
    // The match is exact and case-sensitive, so "SHA-256" finds nothing.
    if (name == algorithm) return digest();
  }
  return nullptr;
}

std::vector<std::uint8_t> digestOf(X509* certificate, const EVP_MD* type) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (X509_digest(certificate, type, digest.data(), &size) != 1) return {};
  // Only the bytes written are kept, for example 32 of the buffer's 64 for SHA-256.
  return {digest.begin(), digest.begin() + size};
}

// A positive serial of 63 random bits (RFC 5280 4.1.2.2 asks for unique, positive serials).
bool setRandomSerial(X509* certificate) {
  std::uint64_t serial = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) != 1) return false;
  // Dropping one bit keeps the value below 2^63.
  serial >>= 1;
  return ASN1_INTEGER_set_uint64(X509_get_serialNumber(certificate), serial) == 1;
}

// Subject and issuer are one random name: the certificate says nothing about its holder.
bool setRandomName(X509* certificate) {
  const std::string commonName = "WebRTC-" + randHex(8);
  // This pointer belongs to the certificate, so the entry is added in place; the issuer then
  // receives a copy, which is why it is set last.
  X509_NAME* name = X509_get_subject_name(certificate);
  return X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(commonName.data()),
                                    static_cast<int>(commonName.size()), -1, 0) == 1 &&
         X509_set_issuer_name(certificate, name) == 1;
}

Result<X509Ptr> selfSigned(EVP_PKEY* key) {
  X509Ptr certificate(X509_new());
  if (!certificate) return fail("X509_new failed");
  // The chain stops at the first failure. Signing must come last because the signature covers the
  // fields set before it; X509_sign returns the signature's length, hence the test for more than
  // zero.
  const bool made = X509_set_version(certificate.get(), X509_VERSION_3) == 1 && setRandomSerial(certificate.get()) &&
                    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), validFrom) != nullptr &&
                    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), validUntil) != nullptr &&
                    setRandomName(certificate.get()) && X509_set_pubkey(certificate.get(), key) == 1 &&
                    X509_sign(certificate.get(), key, EVP_sha256()) > 0;
  if (!made) return fail("cannot make the certificate");
  return certificate;
}

}  // namespace

bool Fingerprint::matches(X509* certificate) const {
  const EVP_MD* type = digestNamed(algorithm);
  if (type == nullptr || certificate == nullptr) return false;
  const std::vector<std::uint8_t> actual = digestOf(certificate, type);
  // The sizes must agree before CRYPTO_memcmp, which reads that many bytes from both sides: a
  // 20-byte digest announced as sha-256 fails here against 32. The emptiness test keeps a failed
  // hash from equalling an empty digest.
  return !actual.empty() && actual.size() == digest.size() &&
         CRYPTO_memcmp(actual.data(), digest.data(), digest.size()) == 0;
}

Result<std::shared_ptr<const Certificate>> Certificate::generate() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return fail("cannot generate the certificate key");
  auto certificate = selfSigned(key.get());
  if (!certificate) return std::unexpected(certificate.error());
  Fingerprint fingerprint{.algorithm = "sha-256", .digest = digestOf(certificate->get(), EVP_sha256())};
  if (fingerprint.digest.empty()) return fail("cannot fingerprint the certificate");
  // The handles keep ownership until the object exists, so a throwing allocation leaks nothing.
  // The constructor is private, which rules out make_unique.
  std::unique_ptr<Certificate> owner(new Certificate(certificate->get(), key.get(), std::move(fingerprint)));
  // From here the new object alone frees both; without these releases they would be freed twice.
  certificate->release();
  key.release();
  return std::shared_ptr<const Certificate>(std::move(owner));
}

// Takes over the caller's references without adding its own.
Certificate::Certificate(X509* x509, EVP_PKEY* key, Fingerprint fingerprint)
    : x509_(x509), key_(key), fingerprint_(std::move(fingerprint)) {}

Certificate::~Certificate() {
  X509_free(x509_);
  EVP_PKEY_free(key_);
}

}  // namespace corvia::rtc
