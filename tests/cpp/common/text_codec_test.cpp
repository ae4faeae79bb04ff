/*
 * Checks the hex, Base64 and ASCII case helpers against fixed values, and the random helpers by
 * shape, since their output cannot be predicted. Decoders are tested in both directions and must
 * answer nullopt for malformed text instead of a partial result.
 */
#include "common/text_codec.h"

#include <gtest/gtest.h>

#include <regex>

#include "common/random.h"

namespace velkora {
namespace {

TEST(TextCodec, HexBothWays) {
  // The length is given because the first byte is zero, which would otherwise end the string at
  // once.
  EXPECT_EQ(hex_encode(std::string("\x00\x0f\xa5\xff", 4)), "000fa5ff");
  EXPECT_EQ(hex_encode(std::vector<uint8_t>{0xde, 0xad}), "dead");
  EXPECT_EQ(hex_decode("000fA5ff"), std::string("\x00\x0f\xa5\xff", 4));
  EXPECT_EQ(hex_decode(""), "");
  for (const char* bad : {"abc", "0g", " 0", "0x"})
    EXPECT_EQ(hex_decode(bad), std::nullopt) << bad;
  EXPECT_EQ(hex_digit_value('F'), 15);
  EXPECT_EQ(hex_digit_value('g'), -1);
}

TEST(TextCodec, HexNumberPadsOnlyToTheAskedWidth) {
  EXPECT_EQ(hex_number(0), "0");
  EXPECT_EQ(hex_number(0x1F600), "1f600");
  EXPECT_EQ(hex_number(0x7, 2, HexCase::upper), "07");
  EXPECT_EQ(hex_number(0xAB, 2, HexCase::upper), "AB");
  // The width is a minimum: longer numbers are not cut.
  EXPECT_EQ(hex_number(0x10FFFF, 2), "10ffff");
  EXPECT_EQ(hex_number(UINT64_MAX), "ffffffffffffffff");
}

TEST(TextCodec, Base64MatchesTheStandardVectors) {
  const std::pair<const char*, const char*> vectors[] = {{"", ""},
                                                         {"f", "Zg=="},
                                                         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},
                                                         {"foob", "Zm9vYg=="},
                                                         {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64_encode(std::string_view(plain)), encoded);
    EXPECT_EQ(base64_decode(encoded), plain) << encoded;
  }
  // These bytes split into the six-bit values 62, 63 and 60, which covers "+" and "/", the two
  // characters the URL-safe alphabet replaces.
  EXPECT_EQ(base64_encode(std::vector<uint8_t>{0xfb, 0xff}), "+/8=");
  // Decoding is strict: missing padding, data after padding, a line feed and the URL-safe alphabet
  // are all refused.
  for (const char* bad : {"Zg", "Zm9v!", "Zg==Zg==", "Zm9v\n", "-_8="})
    EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
}

TEST(TextCodec, AsciiCaseLeavesOtherBytesAlone) {
  EXPECT_EQ(ascii_lower("MiXeD-09 \xC3\x84Z"), "mixed-09 \xC3\x84z");
  EXPECT_TRUE(ascii_iequals("Content-Type", "content-TYPE"));
  // The second bytes differ by 0x20, just as ASCII cases do, but lie outside ASCII and so must not
  // match.
  EXPECT_FALSE(ascii_iequals("\xC3\x84", "\xC3\xA4"));
  EXPECT_FALSE(ascii_iequals("abc", "abcd"));
  EXPECT_TRUE(ascii_istarts_with("HTTP/1.1", "http/"));
  EXPECT_FALSE(ascii_istarts_with("HT", "http"));
  EXPECT_TRUE(ascii_iends_with("INDEX.HTML", ".html"));
  EXPECT_FALSE(ascii_iends_with("l", ".html"));
}

TEST(Random, HexHasTheAskedLengthAndVaries) {
  const std::string a = random_hex(16);
  // The argument counts bytes, and each becomes two digits: 16 give 32.
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{32}"))) << a;
  EXPECT_NE(a, random_hex(16));
  unsigned char bytes[8] = {};
  EXPECT_EQ(fill_random(bytes, sizeof bytes), 0);
}

}  // namespace
}  // namespace velkora
