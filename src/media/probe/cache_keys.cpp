/*
 * Turns a source file's path, size and modification time into a short hash and builds the cache
 * paths that carry it. The key comes from a stat result alone, and building a cache path also
 * tries to create its folder.
 */
#include "media/probe/cache_keys.h"

#include <system_error>

#include "common/app_data_dir.h"
#include "common/command_error.h"
#include "common/siphash.h"

namespace velkora {
namespace {

// Peels digits off from the right and puts each in front: 120 yields 0, then 2, then 1. Zero needs
// its own case, as the loop would leave the text empty.
std::string u128_text(unsigned __int128 value) {
  if (value == 0)
    return "0";
  std::string digits;
  while (value != 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return digits;
}

std::filesystem::path cache_folder(const AppHandle& app, const char* folder) {
  const std::filesystem::path data_dir = app.app_data_dir();
  if (data_dir.empty())
    throw CommandError(kNoAppDataDirText);
  std::filesystem::path dir = data_dir / folder;
  (void)create_app_data_dir(data_dir);
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  return dir;
}

}  // namespace

std::string identity_key(std::string_view path, uint64_t size, unsigned __int128 mtime_ns) {
  std::string text;
  text.reserve(path.size() + 64);
  text += path;
  text += '|';
  text += std::to_string(size);
  text += '|';
  text += u128_text(mtime_ns);
  // Changing this text, even a separator, gives files new keys and orphans what is already cached.
  text += '\xff';
  return hex16(siphash13(text));
}

std::string identity_key_from_stat(std::string_view path, const struct stat& status) {
  unsigned __int128 mtime_ns = 0;
  // A negative tv_sec would turn into a huge number when cast to unsigned. Otherwise 2 s and 5 ns
  // give 2000000005.
  if (status.st_mtim.tv_sec >= 0) {
    mtime_ns = static_cast<unsigned __int128>(status.st_mtim.tv_sec) * 1'000'000'000u +
               static_cast<unsigned __int128>(status.st_mtim.tv_nsec);
  }
  return identity_key(path, static_cast<uint64_t>(status.st_size), mtime_ns);
}

std::optional<std::string> file_identity_key(std::string_view path) {
  // c_str() would end at the NUL, and stat would describe a different file.
  if (path.find('\0') != std::string_view::npos)
    return std::nullopt;
  struct stat status;
  if (::stat(std::string(path).c_str(), &status) != 0)
    return std::nullopt;
  return identity_key_from_stat(path, status);
}

std::filesystem::path frag_cache_path(const AppHandle& app, std::string_view key) {
  return cache_folder(app, kFragCacheFolder) / (std::string(key) + ".mp4");
}

std::filesystem::path probe_cache_path(const AppHandle& app, std::string_view key,
                                       std::string_view kind) {
  return cache_folder(app, kProbeCacheFolder) /
         (std::string(key) + "." + std::string(kind) + ".json");
}

}  // namespace velkora
