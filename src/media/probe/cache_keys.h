#pragma once

// Identity keys of local source files and the cache folders named after them.
//
// Every derived item of a source file (probe answers, fragmented MP4s, audio windows) is named
// after the file's identity key, which changes whenever the path text, the size or the
// modification time changes; a stale item is never found again and stays until a purge.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/app_data_dir.h"
#include "shell/app_handle.h"

namespace velkora {

inline constexpr const char* kFragCacheFolder = "frag_cache";
inline constexpr const char* kProbeCacheFolder = "probe_cache";

// The key of "<path>|<size>|<mtime_ns>": SipHash-1-3 (zero key) over those UTF-8 bytes followed
// by one 0xFF byte, as 16 lowercase hexadecimal digits. identity_key("a", 1, 2) is
// "3066bb184b63afdc".
std::string identity_key(std::string_view path, uint64_t size, unsigned __int128 mtime_ns);

// The key of `path` from a file status already read for it (st_size and st_mtim; a
// modification time before the epoch counts as 0).
std::string identity_key_from_stat(std::string_view path, const struct stat& status);

// The identity key of the file at `path` (the text exactly as given; its status is read
// following symbolic links), or nullopt when the status cannot be read (missing file, no
// permission, a URL). Reads nothing but the status.
std::optional<std::string> file_identity_key(std::string_view path);

// <app data>/frag_cache/<key>.mp4, creating the frag_cache folder (errors ignored). Neither
// creates nor examines the file. Throws CommandError(kNoAppDataDirText) when the application
// data directory is unknown.
std::filesystem::path frag_cache_path(const AppHandle& app, std::string_view key);

// <app data>/probe_cache/<key>.<kind>.json, creating the probe_cache folder (errors ignored).
// Throws CommandError(kNoAppDataDirText) when the application data directory is unknown.
std::filesystem::path probe_cache_path(const AppHandle& app, std::string_view key,
                                       std::string_view kind);

}  // namespace velkora
