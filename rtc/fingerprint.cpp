// Certificate fingerprints as a=fingerprint gives them (RFC 8122): "sha-256 AB:CD:…".
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "common/text.hpp"
#include "rtc/certificate.hpp"

namespace corvia::rtc {
namespace {

// The hash functions of RFC 8122's registry that are still fit for use, by digest length.
constexpr std::array<std::pair<std::string_view, std::size_t>, 5> digestSizes{{
    {"sha-1", 20},
    {"sha-224", 28},
    {"sha-256", 32},
    {"sha-384", 48},
    {"sha-512", 64},
}};

// Gives 0 for a name outside the table. The match is case-sensitive, which is why parse lowercases
// the algorithm first.
std::size_t digestSize(std::string_view algorithm) {
  for (const auto& [name, size] : digestSizes) {
    if (name == algorithm) return size;
  }
  return 0;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

// "AB:CD:…": exactly two hex digits per byte, one ':' between bytes.
Result<std::vector<std::uint8_t>> parseDigest(std::string_view hex) {
  std::vector<std::uint8_t> digest;
  for (std::size_t at = 0;; at += 3) {
    // Catches empty text, a lone digit and a trailing colon: for "AB:" the second round has at =
    // 3, and 5 > 3 fails.
    if (at + 2 > hex.size()) return fail("bad fingerprint");
    const int high = hexValue(hex[at]);
    const int low = hexValue(hex[at + 1]);
    if (high < 0 || low < 0) return fail("bad fingerprint");
    digest.push_back(static_cast<std::uint8_t>(high * 16 + low));
    // The only successful exit: "AB:CD" has 5 characters, so the round at 3 ends here. Past this
    // check hex[at + 2] is in range.
    if (at + 2 == hex.size()) return digest;
    if (hex[at + 2] != ':') return fail("bad fingerprint");
  }
}

}  // namespace

// Accepts blanks around and between the two parts. The digest length must fit the algorithm, so
// "sha-256 AB" fails with 1 byte instead of 32.
Result<Fingerprint> Fingerprint::parse(std::string_view text) {
  text = trimBlanks(text);
  const std::size_t blank = text.find_first_of(" \t");
  if (blank == std::string_view::npos) return fail("bad fingerprint");
  Fingerprint fingerprint;
  fingerprint.algorithm = toLowerASCII(text.substr(0, blank));
  const std::size_t expectedSize = digestSize(fingerprint.algorithm);
  if (expectedSize == 0) return fail("unknown fingerprint algorithm");
  // The rest starts with the separator itself, so trimming also takes a run of several blanks.
  auto digest = parseDigest(trimBlanks(text.substr(blank)));
  if (!digest) return std::unexpected(digest.error());
  if (digest->size() != expectedSize) return fail("bad fingerprint");
  fingerprint.digest = std::move(*digest);
  return fingerprint;
}

// Writes a form that parse reads back, with upper-case digits whatever case was parsed.
std::string Fingerprint::text() const {
  static constexpr std::string_view hexDigits = "0123456789ABCDEF";
  std::string text = algorithm;
  text += ' ';
  for (std::size_t i = 0; i < digest.size(); ++i) {
    if (i > 0) text += ':';
    // High nibble first: 0xAB gives index 10, 'A', then index 11, 'B'.
    text += hexDigits[digest[i] >> 4];
    text += hexDigits[digest[i] & 0x0f];
  }
  return text;
}

}  // namespace corvia::rtc
