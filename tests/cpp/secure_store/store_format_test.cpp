// The offline store's format: the counter-mode keystream against independent references, the
// legacy cipher, the key, the record and its texts, the timestamp.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>

#include "build_settings.h"
#include "common/crypto.h"
#include "common/process.h"
#include "common/text_codec.h"
#include "secure_store/store_format.h"
#include "secure_store/stored_files.h"
#include "support/temp_dir.h"

namespace velkora::secure_store {
namespace {

using testing::iv_of;
using testing::random_bytes;
using testing::TempDir;

// The key the cipher tests share: 32 bytes, as AES-256 needs and as the legacy test's wrap from
// index 31 to 0 shows.
const FileKey kKey = derive_key("user-7");

// The openssl command takes its IV as hex digits, so 16 bytes become 32 characters.
std::string hex_of(const std::array<uint8_t, 16>& bytes) {
  return hex_encode(std::span<const uint8_t>(bytes));
}

// The keystream as the format defines it, one AES block at a time: block i encrypts IV bytes
// 0-7 followed by the big-endian (B + i) mod 2^64.
std::string ecb_keystream(const FileKey& key, const ContentIv& iv, size_t blocks) {
  // ECB encrypts each block on its own, so the counter arithmetic stays in this function and does
  // not lean on OpenSSL's own counter mode.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key.data(), nullptr), 1);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  uint64_t low = 0;
  // Reads IV bytes 8-15 as one big-endian number: bytes ending in 01 02 add up to 0x0102.
  for (int i = 8; i < 16; ++i)
    low = (low << 8) | iv[i];
  std::string out(blocks * 16, '\0');
  for (size_t i = 0; i < blocks; ++i) {
    // The zero high half is a filler, since only bytes 8-15 of this value are copied. With low =
    // 2^64 - 1 and i = 1 the sum is 0.
    const ContentIv counter = iv_of(0, low + i);  // wraps by itself, as uint64_t does
    // Starting from the IV again for each block keeps bytes 0-7 the same whatever the counter
    // does.
    ContentIv block = iv;
    std::copy(counter.begin() + 8, counter.end(), block.begin() + 8);
    int written = 0;
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data() + i * 16), &written,
                      block.data(), 16);
  }
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// Applying the cipher to zero bytes leaves the bare keystream, because XOR with zero changes
// nothing. The offset counts content bytes, not blocks.
std::string keystream(const ContentIv& iv, uint64_t offset, size_t size) {
  std::string out(size, '\0');
  ContentCipher(kKey, iv, offset).apply(out.data(), out.size());
  return out;
}

// OpenSSL's counter mode carries through all 16 bytes, while this format counts in the low 8 only.
// The two agree as long as the low half does not overflow, and 6251 blocks from 0xfedcba9876543210
// stay far below 2^64.
TEST(StoreCipher, MatchesTheOpensslCommandWhileTheCounterDoesNotWrap) {
  const TempDir dir;
  // 100,003 bytes are 6250 whole blocks and 3 bytes more, so a partial last block is compared too.
  const std::string content = random_bytes(100'003, 1);
  testing::write_text(dir / "plain", content);
  const ContentIv iv = iv_of(0x0123456789abcdefULL, 0xfedcba9876543210ULL);
  const CapturedOutput run = run_capture(ProcessSpec{
      "openssl",
      {"enc", "-aes-256-ctr", "-K", hex_encode(std::span<const uint8_t>(kKey)), "-iv", hex_of(iv),
       "-in", (dir / "plain").string(), "-out", (dir / "sealed").string()}});
  ASSERT_TRUE(run.status.success()) << run.stderr_bytes;

  std::string sealed = content;
  // The cipher works in place, hence the copy of the content above.
  ContentCipher(kKey, iv, 0).apply(sealed.data(), sealed.size());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing 100 KB of binary data.
  EXPECT_TRUE(sealed == testing::file_text(dir / "sealed"));
}

// Compares the cipher with the block-by-block reference where a 128-bit counter would differ from
// the format's: at the overflow of the low half, which must leave IV bytes 0-7 alone.
TEST(StoreCipher, LowHalfWrapsToZeroWithoutCarryingIntoTheHighHalf) {
  const uint64_t high = 0x1122334455667788ULL;
  // Low halves at and just before the wrap, and one far from it, read from several offsets
  // (including ones inside a block and across the wrap).
  for (const uint64_t low : {~0ULL, ~0ULL - 1, ~0ULL - 4, 42ULL}) {
    const ContentIv iv = iv_of(high, low);
    // Twelve blocks are 192 bytes. The wrap comes at byte 16 for the first low half, 32 for the
    // second and 80 for the third; 42 does not wrap.
    const std::string reference = ecb_keystream(kKey, iv, 12);
    // Offset 5 lies inside block 0, 31 is the last byte of block 1, and 40 is byte 8 of block 2.
    for (const uint64_t offset : {0, 5, 16, 31, 40}) {
      SCOPED_TRACE(::testing::Message() << "low " << low << " offset " << offset);
      EXPECT_EQ(hex_encode(keystream(iv, offset, reference.size() - offset)),
                hex_encode(reference.substr(offset)));
    }
  }
  // With the low half all 0xFF, block 1's counter is IV bytes 0-7 followed by eight zeros.
  EXPECT_EQ(hex_encode(keystream(iv_of(high, ~0ULL), 16, 16)),
            hex_encode(ecb_keystream(kKey, iv_of(high, 0), 1)));
}

// Random access is what range requests rely on: a cipher started at a content offset must give the
// bytes that decrypting from the beginning would give there.
TEST(StoreCipher, AnyRangeDecryptsAsTheSameSliceOfTheWhole) {
  // The wrap falls inside the content, at byte 160.
  const std::string content = random_bytes(64 << 10, 2);
  // Blocks 0-9 use the counters 2^64 - 10 to 2^64 - 1, so block 10, at 10 x 16 = 160, is the first
  // with a zero low half.
  const ContentIv iv = iv_of(0xdeadbeef00c0ffeeULL, ~0ULL - 9);
  const std::string sealed = testing::seal_v2(kKey, iv, content);
  // The round trip from offset 0 has to hold first, so that a failure in the loop points to the
  // handling of offsets.
  ASSERT_TRUE(testing::open_v2(kKey, sealed) == content);

  // A fixed seed gives the same 1000 ranges on each run, so a failure can be repeated.
  std::mt19937_64 rng(3);
  for (int i = 0; i < 1000; ++i) {
    const uint64_t start = rng() % content.size();
    // The length is at least 1, at most 3000, and does not pass the end: with start 65535 one byte
    // remains, and 1 + rng() % 1 is 1.
    const uint64_t length = 1 + rng() % std::min<uint64_t>(content.size() - start, 3000);
    // The IV takes the first 16 bytes of the file, so content byte `start` is at 16 + start. The
    // cipher below takes the content offset without those 16.
    std::string part = sealed.substr(16 + start, length);
    ContentCipher(kKey, iv, start).apply(part.data(), part.size());
    ASSERT_TRUE(part == content.substr(start, length)) << start << "+" << length;
  }
}

// The legacy cipher XORs the byte at position p with key byte p mod 32. Zero bytes from position
// 30 therefore show key bytes 30, 31, 0 and 1.
TEST(StoreCipher, LegacyXorFollowsTheFileOffset) {
  std::string bytes(4, '\0');
  xor_apply(bytes.data(), bytes.size(), kKey, 30);
  EXPECT_EQ(hex_encode(bytes),
            hex_encode(std::string{char(kKey[30]), char(kKey[31]), char(kKey[0]), char(kKey[1])}));
  const std::string content = random_bytes(100, 4);
  // Sealed from position 0 and opened from 30: this only works if the offset, not the start of the
  // buffer, selects the key byte.
  std::string tail = testing::seal_v1(kKey, content).substr(30);
  xor_apply(tail.data(), tail.size(), kKey, 30);
  EXPECT_TRUE(tail == content.substr(30));
}

// The id and the label are joined with no separator and hashed with SHA-256.
TEST(StoreKeys, KeyIsTheDigestOfTheUserIdAndTheLabel) {
  const std::string label = settings::kSecureStoreKeyLabel;
  // The label is part of every derived key, so a changed label would leave files sealed under the
  // former keys unreadable.
  EXPECT_EQ(label.size(), 14u);
  EXPECT_EQ(derive_key("user-7"), sha256("user-7" + label));
  // An empty id is not refused here; its key is the digest of the label alone.
  EXPECT_EQ(derive_key(""), sha256(label));
  EXPECT_NE(derive_key("user-7"), derive_key("user-8"));
  EXPECT_EQ(compute_hmac(kKey, "").size(), 64u);
}

TEST(StoreRecord, IndentedFileKeepsTheDeclaredOrderWithoutAFinalNewline) {
  // Values that are easy to spoil: quotes that need escaping, a letter outside ASCII that must
  // stay as it is, and 2^64 - 1, which a double cannot hold exactly.
  const DownloadMeta meta{.uid = "u-1",
                          .file_id = "clip \"A\"",
                          .downloaded_at = "2025-12-06T05:46:40Z",
                          .encrypted = true,
                          .file_name = "Día 1.mov",
                          .file_size = 18446744073709551615ULL,
                          .package_name = "Dailies",
                          .encryption_version = 2,
                          .hmac = std::string(64, 'a')};
  const std::string text = download_meta_file_text(meta);
  EXPECT_EQ(text,
            "{\n"
            "  \"uid\": \"u-1\",\n"
            "  \"fileId\": \"clip \\\"A\\\"\",\n"
            "  \"downloadedAt\": \"2025-12-06T05:46:40Z\",\n"
            "  \"encrypted\": true,\n"
            "  \"fileName\": \"Día 1.mov\",\n"
            "  \"fileSize\": 18446744073709551615,\n"
            "  \"packageName\": \"Dailies\",\n"
            "  \"encryptionVersion\": 2,\n"
            "  \"hmac\": \"" +
                std::string(64, 'a') +
                "\"\n"
                "}");
  // Ten newlines separate eleven lines: two braces and nine keys.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n') + 1, 11);
  // Reading the text back and writing both records as JSON compares all the written fields at
  // once.
  const DownloadMeta back = read_download_meta(text);
  EXPECT_EQ(download_meta_json(back), download_meta_json(meta));
}

TEST(StoreRecord, OptionalKeysNullOrMissingReadAsAbsentAndAreNotWrittenBack) {
  // The keys come in another order than the writer's, with an unknown one among them, and must
  // still be read.
  const DownloadMeta meta = read_download_meta(
      R"({"extra":[1],"hmac":null,"encrypted":false,"downloadedAt":"d","fileId":"f","uid":"u",)"
      R"("packageName":"p","fileName":null})");
  EXPECT_FALSE(meta.hmac);
  EXPECT_FALSE(meta.file_name);
  // A record with no encryptionVersion counts as the legacy version.
  EXPECT_FALSE(meta.is_version_2());
  EXPECT_EQ(to_json_text(download_meta_json(meta)),
            R"({"uid":"u","fileId":"f","downloadedAt":"d","encrypted":false,"packageName":"p"})");
}

TEST(StoreRecord, ReaderRefusesWhatIsNotOneWellTypedRecord) {
  // These four keys are enough for a record, so a text built on them fails for what it adds. The
  // numbers 18446744073709551616 and 4294967296 are 2^64 and 2^32, each one too large for its
  // field.
  const std::string base = R"("uid":"u","fileId":"f","downloadedAt":"d","encrypted":true)";
  for (const std::string& text : std::vector<std::string>{
           "{" + base + R"(,"uid":"v"})",                            // a key twice
           R"({"fileId":"f","downloadedAt":"d","encrypted":true})",  // uid missing
           "{" + base + R"(,"fileSize":-1})",
           "{" + base + R"(,"fileSize":1.5})",
           "{" + base + R"(,"fileSize":18446744073709551616})",
           "{" + base + R"(,"encryptionVersion":4294967296})",
           "{" + base + R"(,"encryptionVersion":"2"})",
           R"({"uid":"u","fileId":"f","downloadedAt":"d","encrypted":"true"})",
           R"({"uid":7,"fileId":"f","downloadedAt":"d","encrypted":true})",
           R"(["u","f","d",true])",
           "{" + base + "} {}",
           "{" + base + ",}",
           "",
           "null",
       }) {
    // The type matters as well: any other exception fails the test.
    EXPECT_THROW(read_download_meta(text), JsonReadError) << text;
  }
}

TEST(StoreRecord, VersionFollowsEncryptionVersionAboveOne) {
  for (const auto& [version, v2] : std::vector<std::pair<std::optional<uint32_t>, bool>>{
           {std::nullopt, false}, {0, false}, {1, false}, {2, true}, {7, true}}) {
    DownloadMeta meta;
    meta.encryption_version = version;
    // The 99 makes an absent version tell itself apart from 0 and 1 in a failure message.
    EXPECT_EQ(meta.is_version_2(), v2) << version.value_or(99);
  }
}

TEST(StoreTimestamp, IsTheCalendarDateAndTimeInUtc) {
  EXPECT_EQ(utc_timestamp_text(0), "1970-01-01T00:00:00Z");
  // Times before 1970 are held at the epoch.
  EXPECT_EQ(utc_timestamp_text(-5), "1970-01-01T00:00:00Z");
  // A leap day in a century year, which exists because 2000 is divisible by 400.
  EXPECT_EQ(utc_timestamp_text(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(utc_timestamp_text(1765000000), "2025-12-06T05:46:40Z");
  EXPECT_EQ(utc_timestamp_text(1797552000), "2026-12-18T00:00:00Z");
  // The current time cannot be compared with a fixed text, so only its shape is checked.
  EXPECT_THAT(now_iso(), ::testing::MatchesRegex(R"(20[0-9]{2}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z)"));
}

// The empty id would name hidden files that no listing shows.
TEST(StoreNames, IdsThatCouldLeaveTheFolderOrHideInItNameNoFile) {
  // A single dot, even a leading one, is allowed, and so is a percent sign: the check takes the id
  // literally and decodes nothing.
  for (const std::string_view id : {"a", "a.b", ".x", "a%2Fb"})
    EXPECT_TRUE(is_storable_file_id(id)) << id;
  // Any slash, any two dots in a row and a NUL are refused. The explicit length 3 is needed, or
  // the view would end before the NUL.
  for (const std::string_view id : std::vector<std::string_view>{
           "", "a/b", "/", "..", "a..b", "...a", std::string_view("a\0b", 3)})
    EXPECT_FALSE(is_storable_file_id(id)) << id;
}

}  // namespace
}  // namespace velkora::secure_store
