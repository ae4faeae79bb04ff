#pragma once

// Freeing the disk space of the media engine's derived files (fragmented MP4s, audio windows,
// probe answers) in `frag_cache` and `probe_cache` of the application data folder. Neither purge
// ever fails: a file that cannot be examined or removed is passed over and not counted. Neither
// creates a cache folder nor removes a folder.

#include <cstdint>
#include <string>
#include <vector>

#include "common/json_text.h"
#include "shell/app_handle.h"

namespace velkora::workspace {

struct CachePurgeResult {
  uint64_t files_removed = 0;
  uint64_t bytes_freed = 0;  // the sizes (through links) read just before each removal
};

// Removes `frag_cache/<key>.mp4` and every `probe_cache` entry named "<key>." followed by
// anything, for the identity key of each source file as it is now. A source file that cannot be
// examined has no key and nothing of it is removed.
CachePurgeResult purge_cache_for_files(const AppHandle& app, const std::vector<std::string>& paths);

// Removes every regular file directly in `frag_cache` and `probe_cache` (through links) whose
// modification time lies strictly before now less `days` × 86400 seconds.
CachePurgeResult purge_cache_older_than(const AppHandle& app, uint32_t days);

ordered_json to_json(const CachePurgeResult& result);

}  // namespace velkora::workspace
