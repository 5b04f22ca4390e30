// Hashes, HMAC, Base64 and random bytes through OpenSSL's one-shot calls.
#include "common/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <climits>
#include <cstdlib>

namespace corvia {
namespace {

const unsigned char* bytesOf(std::string_view data) {
  // OpenSSL may refuse a null pointer even with a zero length.
  static const unsigned char empty = 0;
  return data.empty() ? &empty : reinterpret_cast<const unsigned char*>(data.data());
}

std::string digest(std::string_view data, const EVP_MD* type) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytesOf(data), data.size(), out, &size, type, nullptr) != 1) std::abort();
  return std::string(reinterpret_cast<const char*>(out), size);
}

}  // namespace

std::string randomBytes(std::size_t n) {
  std::string out(n, '\0');
  // No identity or secret may ever be made from weak randomness, so there is no fallback.
  if (n > INT_MAX || (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()),
                                          static_cast<int>(n)) != 1)) {
    std::abort();
  }
  return out;
}

std::string randHex(std::size_t n) { return hexEncode(randomBytes(n)); }

std::string hexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xF];
  }
  return out;
}

std::string sha1(std::string_view data) { return digest(data, EVP_sha1()); }

std::string sha256(std::string_view data) { return digest(data, EVP_sha256()); }

std::string hmacSHA1(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (key.size() > INT_MAX ||
      HMAC(EVP_sha1(), bytesOf(key), static_cast<int>(key.size()), bytesOf(data), data.size(), out,
           &size) == nullptr) {
    std::abort();
  }
  return std::string(reinterpret_cast<const char*>(out), size);
}

std::string base64Encode(std::string_view bytes) {
  std::string out;
  // EVP_EncodeBlock takes an int length: encode in whole groups of three bytes.
  constexpr std::size_t kPiece = 3 * 1024 * 1024;
  for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
    const auto piece = bytes.substr(at, kPiece);
    std::string encoded(4 * ((piece.size() + 2) / 3) + 1, '\0');
    const int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                     bytesOf(piece), static_cast<int>(piece.size()));
    out.append(encoded.data(), static_cast<std::size_t>(size));
  }
  return out;
}

}  // namespace corvia
