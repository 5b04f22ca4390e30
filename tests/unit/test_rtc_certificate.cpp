// The per-connection certificate and the fingerprint check of a peer's certificate.
#include "rtc/certificate.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include <ctime>
#include <string>

#include "common/crypto.hpp"

namespace corvia::rtc {
namespace {

std::shared_ptr<const Certificate> generated() {
  auto certificate = Certificate::generate();
  EXPECT_TRUE(certificate) << certificate.error().message;
  return *certificate;
}

// Given a null pointer, i2d_X509 allocates the buffer itself, so it must be released with
// OPENSSL_free. A negative size reports failure and becomes an empty string here. The explicit
// length keeps zero bytes inside the DER.
std::string der(X509* certificate) {
  unsigned char* bytes = nullptr;
  const int size = i2d_X509(certificate, &bytes);
  std::string text(reinterpret_cast<const char*>(bytes), size > 0 ? static_cast<std::size_t>(size) : 0);
  OPENSSL_free(bytes);
  return text;
}

std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

TEST(RtcCertificate, IsAFreshSelfSignedP256CertificateValidNow) {
  const auto certificate = generated();
  X509* x509 = certificate->x509();
  EXPECT_EQ(X509_get_version(x509), X509_VERSION_3);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x509), X509_get_issuer_name(x509)), 0);
  // Equal subject and issuer names alone don't prove self-signing; the signature must also verify
  // with the certificate's own key.
  EXPECT_EQ(X509_verify(x509, certificate->key()), 1);
  EXPECT_EQ(X509_get_signature_nid(x509), NID_ecdsa_with_SHA256);
  EXPECT_TRUE(EVP_PKEY_is_a(certificate->key(), "EC"));
  EXPECT_EQ(EVP_PKEY_get_bits(certificate->key()), 256);

  std::time_t now = std::time(nullptr);
  std::time_t inAMonth = now + 31 * 24 * 60 * 60;
  // X509_cmp_time returns 0 on error, so the strict comparisons also fail on an unreadable time.
  // The end must lie after now but less than 31 days ahead.
  EXPECT_LT(X509_cmp_time(X509_get0_notBefore(x509), &now), 0);
  EXPECT_GT(X509_cmp_time(X509_get0_notAfter(x509), &now), 0);
  EXPECT_LT(X509_cmp_time(X509_get0_notAfter(x509), &inAMonth), 0);

  // A second certificate must share neither serial number, name nor fingerprint with the first,
  // which a cached or fixed one would.
  const auto other = generated();
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(x509), X509_get0_serialNumber(other->x509())), 0);
  EXPECT_NE(X509_NAME_cmp(X509_get_subject_name(x509), X509_get_subject_name(other->x509())), 0);
  EXPECT_NE(certificate->fingerprint(), other->fingerprint());
}

TEST(RtcCertificate, FingerprintIsTheSha256OfTheDerCertificate) {
  const auto certificate = generated();
  EXPECT_EQ(certificate->fingerprint().algorithm, "sha-256");
  // The digest is computed again here from the encoded certificate, so the check doesn't rely on
  // the fingerprint code.
  EXPECT_EQ(certificate->fingerprint().digest, bytesOf(sha256(der(certificate->x509()))));
}

TEST(RtcCertificate, FingerprintMatchesOnlyItsCertificate) {
  const auto certificate = generated();
  const auto other = generated();
  const std::string encoded = der(certificate->x509());
  struct Case {
    const char* name;
    Fingerprint fingerprint;
    bool matches;
  };
  // The algorithm name chooses the hash, so a right digest under a wrong name must fail. The cut
  // digest has 31 of 32 bytes and the empty one has none: comparing only the bytes present would
  // wrongly accept both.
  const Case cases[] = {
      {"own sha-256", certificate->fingerprint(), true},
      {"sha-1", {"sha-1", bytesOf(sha1(encoded))}, true},
      {"another certificate's", other->fingerprint(), false},
      {"digest under another algorithm's name", {"sha-512", certificate->fingerprint().digest}, false},
      {"unknown algorithm", {"md5", certificate->fingerprint().digest}, false},
      {"cut digest", {"sha-256", {certificate->fingerprint().digest.begin(), certificate->fingerprint().digest.end() - 1}},
       false},
      {"empty digest", {"sha-256", {}}, false},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(test.fingerprint.matches(certificate->x509()), test.matches) << test.name;
  }
  EXPECT_FALSE(certificate->fingerprint().matches(nullptr));
}

// The parsed copy must still refuse a stranger's certificate, so a parser that lost the digest
// could not pass.
TEST(RtcCertificate, FingerprintSurvivesTheSdpText) {
  const auto certificate = generated();
  const auto parsed = Fingerprint::parse(certificate->fingerprint().text());
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_TRUE(parsed->matches(certificate->x509()));
  EXPECT_FALSE(parsed->matches(generated()->x509()));
}

}  // namespace
}  // namespace corvia::rtc
