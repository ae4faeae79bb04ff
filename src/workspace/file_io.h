#pragma once

// Whole-file reads, and whole-file writes that a crash, a killed process or a full disk never
// leave half done in the place of the file. Each answers 0 or the error number of the step that
// failed, so that the caller words its own failure text.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/fd_io.h"

namespace velkora::workspace {

// Creates or truncates `path` with permission bits 0666 less the umask, writes all of `bytes`
// and flushes them to the disk before closing.
int write_file_synced(const std::filesystem::path& path, std::string_view bytes);

// Creates or truncates `path` and writes all of `bytes` into it, without a flush.
int write_file_in_place(const std::filesystem::path& path, std::string_view bytes);

// Replaces (or creates) `target` with `bytes` through a temporary sibling that is flushed and
// renamed over it: `target` is at every moment the old or the whole new file. An existing
// target keeps its permission bits, and one that may not be written fails with EACCES. On failure
// the sibling is removed and `target` untouched. `target` must be a regular file or missing,
// and not a symbolic link (the link itself would be replaced).
int replace_file(const std::filesystem::path& target, std::string_view bytes);

}  // namespace velkora::workspace
