// Hashes, HMAC, Base64 and the system's cryptographic random source (OpenSSL).
#pragma once

#include <string>
#include <string_view>

namespace corvia {

// n random bytes as 2n lower-case hexadecimal digits. Aborts if the random source fails,
// since no identity or secret may ever be made from weak randomness.
std::string randHex(std::size_t n);
std::string randomBytes(std::size_t n);

std::string hexEncode(std::string_view bytes);  // lower case
std::string sha1(std::string_view data);        // raw 20 bytes
std::string sha256(std::string_view data);      // raw 32 bytes
std::string hmacSHA1(std::string_view key, std::string_view data);  // raw 20 bytes
std::string base64Encode(std::string_view bytes);                   // standard alphabet, padded

}  // namespace corvia
