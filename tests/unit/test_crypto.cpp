// Hashes, HMAC and Base64 against published test vectors; random output by shape.
#include "common/crypto.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvia {
namespace {

struct DigestCase {
  std::string input;
  // Lower case is required, since the text is compared directly with what hexEncode returns.
  std::string want;  // hex
};

// These 56 bytes need a second 64-byte block: the padding byte and the 8-byte length bring the
// total to 65.
const std::string kAlphabetBlocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

TEST(Digest, SHA1MatchesFIPSVectors) {
  const std::vector<DigestCase> cases = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {kAlphabetBlocks, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  // The message shows the input's size, because the last input is a million characters long.
  for (const auto& c : cases) EXPECT_EQ(hexEncode(sha1(c.input)), c.want) << c.input.size();
}

TEST(Digest, SHA256MatchesFIPSVectors) {
  const std::vector<DigestCase> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {kAlphabetBlocks, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) EXPECT_EQ(hexEncode(sha256(c.input)), c.want) << c.input.size();
}

TEST(HmacSHA1, MatchesRFC2202) {
  struct Case {
    std::string key;
    std::string data;
    std::string want;
  };
  std::string countingKey;
  // Builds the 25 key bytes 0x01 to 0x19.
  for (char b = 1; b <= 25; ++b) countingKey += b;
  // The 80-byte keys exceed SHA-1's 64-byte block, so HMAC has to hash them before use. The
  // truncation row still expects the full 20-byte digest, because hmacSHA1 is compared without
  // shortening.
  const std::vector<Case> cases = {
      {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {countingKey, std::string(50, '\xcd'), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {std::string(20, '\x0c'), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {std::string(80, '\xaa'),
       "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
  };
  for (const auto& c : cases) EXPECT_EQ(hexEncode(hmacSHA1(c.key, c.data)), c.want) << c.data;
}

TEST(Base64, MatchesRFC4648) {
  struct Case {
    std::string input;
    std::string want;
  };
  // Bytes fb ff bf split into the six-bit values 62, 63, 62, 63, which reach the last two letters
  // of the alphabet, '+' and '/'. The zero bytes need an explicit length, or the string would be
  // built empty. One and two left-over bytes give two and one '=' signs.
  const std::vector<Case> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/"},
      {std::string("\x00\x00", 2), "AAA="},
  };
  for (const auto& c : cases) EXPECT_EQ(base64Encode(c.input), c.want) << c.input;
}

TEST(HexEncode, WritesTwoLowerCaseDigitsPerByte) {
  EXPECT_EQ(hexEncode(""), "");
  // The length of 4 keeps the leading zero byte in the input. Bytes 00 and 0f check that small
  // values are padded to two digits.
  EXPECT_EQ(hexEncode(std::string("\x00\x0f\xa5\xff", 4)), "000fa5ff");
}

TEST(Random, HexHasTwoLowerCaseDigitsPerByteAndDiffers) {
  EXPECT_EQ(randHex(0), "");
  EXPECT_EQ(randomBytes(32).size(), 32u);
  const auto first = randHex(32);
  // Two digits per byte make 64 characters out of 32 bytes.
  ASSERT_EQ(first.size(), 64u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos) << first;
  // Two equal results from 32 random bytes have a chance of 1 in 2^256, so a match means that the
  // output repeats.
  EXPECT_NE(randHex(32), first);
}

}  // namespace
}  // namespace corvia
