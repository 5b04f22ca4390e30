// The per-connection DTLS identity: a self-signed ECDSA P-256 certificate and its SHA-256
// fingerprint, and the fingerprint a peer announces in its SDP.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace corvia::rtc {

// "sha-256 AB:CD:…" as in a=fingerprint.
struct Fingerprint {
  std::string algorithm;  // lower case: "sha-256", "sha-1", …
  std::vector<std::uint8_t> digest;

  static Result<Fingerprint> parse(std::string_view text);
  [[nodiscard]] std::string text() const;  // "sha-256 AB:CD:…", upper-case hex
  // The fingerprint of `certificate` with this algorithm; an error for an unknown one.
  [[nodiscard]] bool matches(X509* certificate) const;
  bool operator==(const Fingerprint&) const = default;
};

class Certificate {
 public:
  static Result<std::shared_ptr<const Certificate>> generate();
  ~Certificate();
  Certificate(const Certificate&) = delete;  // owns its OpenSSL objects
  Certificate& operator=(const Certificate&) = delete;

  [[nodiscard]] X509* x509() const { return x509_; }
  [[nodiscard]] EVP_PKEY* key() const { return key_; }
  [[nodiscard]] const Fingerprint& fingerprint() const { return fingerprint_; }  // sha-256

 private:
  Certificate(X509* x509, EVP_PKEY* key, Fingerprint fingerprint);
  X509* x509_;
  EVP_PKEY* key_;
  Fingerprint fingerprint_;
};

}  // namespace corvia::rtc
