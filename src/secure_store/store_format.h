#pragma once

// What the encrypted offline store keeps on disk: the folder `encrypted_files` in the
// application data folder and, per stored download, `<fileId>.enc` (the content) beside
// `<fileId>.meta` (its DownloadMeta record).
//
// Version 2 content, the only one written: a 16-byte random IV, then the content under
// AES-256 in counter mode. Keystream block i is the encryption of IV bytes 0-7 followed by the
// big-endian 64-bit (B + i) mod 2^64, B being IV bytes 8-15: the low half wraps by itself and
// never carries into byte 7. Version 1 (read only): content byte p XOR key byte p mod 32.
//
// The file key of both versions, and the HMAC key, is SHA-256(user id ‖ key label).

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "common/json_record.h"
#include "shell/app_handle.h"

namespace velkora::secure_store {

using FileKey = std::array<uint8_t, 32>;
using ContentIv = std::array<uint8_t, 16>;

inline constexpr uint64_t kIvSize = 16;

// The store folder, created with its missing parents when needed (the store folder itself
// readable by its owner only). A failure to create it is not reported here: the file
// operations that follow meet the missing folder.
std::filesystem::path storage_dir(const AppHandle& app);

// False for an id that must never become part of a path: one holding '/', "..", or a NUL
// (which would silently shorten the name at the system call); and for the empty id, whose
// files would be hidden ones that the listing cannot show.
bool is_storable_file_id(std::string_view file_id);

std::filesystem::path enc_path(const std::filesystem::path& store, std::string_view file_id);
std::filesystem::path meta_path(const std::filesystem::path& store, std::string_view file_id);

// SHA-256 of the user id's bytes followed by the key label of the settings.
FileKey derive_key(std::string_view uid);

// HMAC-SHA256 keyed with the file key, as 64 lowercase hexadecimal digits.
std::string compute_hmac(const FileKey& key, std::string_view bytes);

// The version 1 cipher, in place: data byte i is XORed with key byte (offset + i) mod 32.
void xor_apply(char* data, size_t size, const FileKey& key, uint64_t offset);

// The version 2 keystream from any content offset on, applied in place (encryption and
// decryption are the same operation). Throws std::runtime_error when the library fails.
class ContentCipher {
 public:
  ContentCipher(const FileKey& key, const ContentIv& iv, uint64_t content_offset);
  ~ContentCipher();
  ContentCipher(ContentCipher&&) noexcept;
  ContentCipher& operator=(ContentCipher&&) noexcept;

  void apply(char* data, size_t size);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The record of one stored download. Keys in this order; optional ones are left out when
// absent, never written as null.
struct DownloadMeta {
  std::string uid;
  std::string file_id;
  std::string downloaded_at;
  bool encrypted = false;
  std::optional<std::string> file_name;
  std::optional<uint64_t> file_size;
  std::optional<std::string> package_name;
  std::optional<uint32_t> encryption_version;
  std::optional<std::string> hmac;

  static constexpr const char* kRecordName = "DownloadMeta";
  static constexpr auto fields() {
    return std::tuple{field("uid", &DownloadMeta::uid),
                      field("fileId", &DownloadMeta::file_id),
                      field("downloadedAt", &DownloadMeta::downloaded_at),
                      field("encrypted", &DownloadMeta::encrypted),
                      field("fileName", &DownloadMeta::file_name),
                      field("fileSize", &DownloadMeta::file_size),
                      field("packageName", &DownloadMeta::package_name),
                      field("encryptionVersion", &DownloadMeta::encryption_version),
                      field("hmac", &DownloadMeta::hmac)};
  }

  // Version 2 when encryptionVersion is above 1; version 1 when it is absent, 0 or 1.
  bool is_version_2() const { return encryption_version.value_or(0) > 1; }
};

// Reads one record from the text of a `.meta` file. Throws JsonReadError for text that is
// not one JSON object, a required key missing, a known key given twice, or a value of the
// wrong type or out of range for its width. Optional keys may be missing or null; unknown
// keys are ignored.
DownloadMeta read_download_meta(std::string_view text);

// The record as JSON (the compact form of command answers).
ordered_json download_meta_json(const DownloadMeta& meta);

// The `.meta` file's text: indented by two spaces, one key per line, no final newline.
std::string download_meta_file_text(const DownloadMeta& meta);

// "YYYY-MM-DDTHH:MM:SSZ", the UTC date and time `seconds` after the Unix epoch (a time before
// the epoch reads as the epoch).
std::string utc_timestamp_text(int64_t seconds);

// The current time as utc_timestamp_text.
std::string now_iso();

}  // namespace velkora::secure_store
