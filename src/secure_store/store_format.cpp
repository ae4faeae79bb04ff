/*
 * Derives what the offline store needs from a user id and a file id: paths, a key, a keystream and
 * the JSON record. A ContentCipher is placed at an offset by its constructor, and apply then moves
 * it forward, so content must pass through it in order and a jump needs a new cipher.
 * read_download_meta takes back the text that download_meta_file_text writes.
 */
#include "secure_store/store_format.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <chrono>
#include <climits>
#include <stdexcept>
#include <system_error>

#include "build_settings.h"
#include "common/app_data_dir.h"
#include "common/crypto.h"
#include "common/number_text.h"
#include "common/text_codec.h"
#include "common/unique_handle.h"

namespace velkora::secure_store {
namespace {

namespace fs = std::filesystem;

using UniqueCipherCtx = UniqueHandle<EVP_CIPHER_CTX*, &EVP_CIPHER_CTX_free>;

constexpr char kStoreFolder[] = "encrypted_files";

uint64_t read_be64(const uint8_t* bytes) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i)
    value = (value << 8) | bytes[i];
  return value;
}

void write_be64(uint64_t value, uint8_t* out) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(value & 0xFF);
    value >>= 8;
  }
}

std::string two_digits(unsigned value) {
  return value < 10 ? "0" + int_text(value) : int_text(value);
}

}  // namespace

fs::path storage_dir(const AppHandle& app) {
  const fs::path store = app.app_data_dir() / kStoreFolder;
  (void)create_app_data_dir(store.parent_path());
  // The content is encrypted, but its names and records are not: only the owner may look.
  ::mkdir(store.c_str(), 0700);
  return store;
}

bool is_storable_file_id(std::string_view file_id) {
  return !file_id.empty() && file_id.find('/') == std::string_view::npos &&
         file_id.find("..") == std::string_view::npos &&
         file_id.find('\0') == std::string_view::npos;
}

// The id must have passed is_storable_file_id: joined to the store, one beginning with '/' would
// replace the folder instead of extending it.
fs::path enc_path(const fs::path& store, std::string_view file_id) {
  return store / (std::string(file_id) + ".enc");
}

fs::path meta_path(const fs::path& store, std::string_view file_id) {
  return store / (std::string(file_id) + ".meta");
}

// The key depends on the user, not the file, so each download's random IV keeps the keystreams
// apart. A changed label makes earlier files undecryptable.
FileKey derive_key(std::string_view uid) {
  std::string input(uid);
  input += settings::kSecureStoreKeyLabel;
  return sha256(input);
}

std::string compute_hmac(const FileKey& key, std::string_view bytes) {
  HmacSha256 mac(key);
  mac.update(bytes);
  return hex_encode(mac.finish());
}

// The key position follows from the offset alone, so reading can begin anywhere: offset 70 starts
// at key byte 6.
void xor_apply(char* data, size_t size, const FileKey& key, uint64_t offset) {
  size_t k = static_cast<size_t>(offset % key.size());
  for (size_t i = 0; i < size; ++i) {
    data[i] = static_cast<char>(static_cast<uint8_t>(data[i]) ^ key[k]);
    k = k + 1 == key.size() ? 0 : k + 1;
  }
}

// OpenSSL's counter mode carries out of the low 64 bits into the IV's first half, which this
// format never does: the keystream is therefore restarted, at a low half of zero, exactly
// where the low half wraps.
struct ContentCipher::State {
  UniqueCipherCtx ctx;
  // IV bytes 0-7, kept because the restart at a wrap needs the same first half again.
  std::array<uint8_t, 8> high{};
  // Content bytes left before the low half of the counter wraps; kFar when out of reach.
  uint64_t until_wrap = 0;

  static constexpr uint64_t kFar = UINT64_MAX;

  // Places the keystream `skip` bytes (0 to 15) into counter `block`. `high` must be set first,
  // and the first call must pass a key.
  void start(const FileKey* key, uint64_t block, size_t skip) {
    ContentIv counter{};
    std::copy(high.begin(), high.end(), counter.begin());
    write_be64(block, counter.data() + 8);
    // A null key keeps the key already set.
    if (EVP_EncryptInit_ex(ctx.get(), key != nullptr ? EVP_aes_256_ctr() : nullptr, nullptr,
                           key != nullptr ? key->data() : nullptr, counter.data()) != 1) {
      throw std::runtime_error("AES-256-CTR: init failed");
    }
    // Block 2^64 - 3 leaves 3 blocks, so until_wrap becomes 48 bytes.
    const uint64_t blocks_left = 0 - block;  // mod 2^64; 0 means all 2^64 blocks
    // From 2^59 blocks on, the distance is at least 2^63 bytes, and multiplying larger counts by
    // 16 could overflow.
    until_wrap = blocks_left == 0 || blocks_left >= (uint64_t(1) << 59) ? kFar : blocks_left * 16;
    // Counter mode starts at a block border, so the skipped bytes are spent on scratch data. run
    // deducts them from until_wrap, which must already be set.
    if (skip > 0) {
      char scratch[16] = {};
      run(scratch, skip);
    }
  }

  // Works in place. `size` must not exceed until_wrap, or the subtraction would wrap around, nor
  // what an int holds.
  void run(char* data, size_t size) {
    int written = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(data);
    if (EVP_EncryptUpdate(ctx.get(), bytes, &written, bytes, static_cast<int>(size)) != 1 ||
        static_cast<size_t>(written) != size) {
      throw std::runtime_error("AES-256-CTR: update failed");
    }
    if (until_wrap != kFar)
      until_wrap -= size;
  }
};

ContentCipher::ContentCipher(const FileKey& key, const ContentIv& iv, uint64_t content_offset)
    : state_(std::make_unique<State>()) {
  state_->ctx.reset(EVP_CIPHER_CTX_new());
  if (!state_->ctx)
    throw std::runtime_error("AES-256-CTR: no cipher context");
  std::copy(iv.begin(), iv.begin() + 8, state_->high.begin());
  // Content offset 35 lies 3 bytes into block 2. The unsigned sum wraps at 2^64, as the format's
  // counter does.
  const uint64_t block = read_be64(iv.data() + 8) + content_offset / 16;
  state_->start(&key, block, static_cast<size_t>(content_offset % 16));
}

ContentCipher::~ContentCipher() = default;
ContentCipher::ContentCipher(ContentCipher&&) noexcept = default;
ContentCipher& ContentCipher::operator=(ContentCipher&&) noexcept = default;

void ContentCipher::apply(char* data, size_t size) {
  constexpr size_t kMostAtOnce = size_t(1) << 30;  // the library counts in int
  while (size > 0) {
    // No piece crosses the wrap: 100 bytes with 48 left run as 48, a restart at block 0, then 52.
    const size_t n = std::min<uint64_t>({size, state_->until_wrap, kMostAtOnce});
    state_->run(data, n);
    data += n;
    size -= n;
    if (state_->until_wrap == 0)
      state_->start(nullptr, 0, 0);
  }
}

DownloadMeta read_download_meta(std::string_view text) {
  const JsonDocument doc = parse_json_document(text);
  if (!doc.value.is_object())
    throw_invalid_type(doc.value, "struct DownloadMeta");
  return read_json_value<DownloadMeta>(doc.value, JsonReadContext(&doc));
}

// ordered_json keeps insertion order, so these lines fix the key order on disk. The names must
// match DownloadMeta::fields for records to be read back.
ordered_json download_meta_json(const DownloadMeta& meta) {
  ordered_json out = ordered_json::object();
  out["uid"] = meta.uid;
  out["fileId"] = meta.file_id;
  out["downloadedAt"] = meta.downloaded_at;
  out["encrypted"] = meta.encrypted;
  if (meta.file_name)
    out["fileName"] = *meta.file_name;
  if (meta.file_size)
    out["fileSize"] = *meta.file_size;
  if (meta.package_name)
    out["packageName"] = *meta.package_name;
  if (meta.encryption_version)
    out["encryptionVersion"] = *meta.encryption_version;
  if (meta.hmac)
    out["hmac"] = *meta.hmac;
  return out;
}

// The replace handler turns invalid UTF-8 in a field into U+FFFD, where the default one would
// throw and fail the download.
std::string download_meta_file_text(const DownloadMeta& meta) {
  return download_meta_json(meta).dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

// Whole days give the date and the remainder the time: 86461 is one day and 61 seconds, so
// 1970-01-02T00:01:01Z.
std::string utc_timestamp_text(int64_t seconds) {
  using namespace std::chrono;
  const sys_seconds at{std::chrono::seconds(seconds < 0 ? 0 : seconds)};
  const sys_days day = floor<days>(at);
  const year_month_day date(day);
  const hh_mm_ss time(at - day);
  std::string year = int_text(static_cast<int>(date.year()));
  year.insert(0, year.size() < 4 ? 4 - year.size() : 0, '0');
  return year + "-" + two_digits(static_cast<unsigned>(date.month())) + "-" +
         two_digits(static_cast<unsigned>(date.day())) + "T" +
         two_digits(static_cast<unsigned>(time.hours().count())) + ":" +
         two_digits(static_cast<unsigned>(time.minutes().count())) + ":" +
         two_digits(static_cast<unsigned>(time.seconds().count())) + "Z";
}

std::string now_iso() {
  const auto now = std::chrono::system_clock::now();
  return utc_timestamp_text(
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
}

}  // namespace velkora::secure_store
