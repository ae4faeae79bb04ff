#include "common/crypto.h"

#include <gtest/gtest.h>

#include <string>

#include "common/text_codec.h"

namespace velkora {
namespace {

TEST(Md5Digest, MatchesTheReferenceSuite) {
  // RFC 1321, appendix A.5.
  const std::pair<std::string, std::string> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [text, hex] : cases) {
    EXPECT_EQ(hex_encode(md5_digest(text)), hex) << text;
    // Given piece by piece, in pieces of 7 bytes.
    Md5 pieces;
    for (size_t at = 0; at < text.size(); at += 7)
      pieces.update(std::string_view(text).substr(at, 7));
    EXPECT_EQ(hex_encode(pieces.finish()), hex) << text;
  }
  // As a Content-MD5 value: Base64 of the 16 bytes, not of the hex.
  EXPECT_EQ(base64_encode(md5_digest("")), "1B2M2Y8AsgTpgAmY7PhCfg==");
}

}  // namespace
}  // namespace velkora
