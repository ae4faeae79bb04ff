#pragma once

// Whole-file reads, and whole-file writes that a crash, a killed process or a full disk never
// leave half done in the place of the file. Each answers 0 or the error number of the step that
// failed, so that the caller words its own failure text.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/fd_io.h"

namespace velkora::workspace {

// The most a workspace command reads of one file whole (a sidecar, a text file, the session
// document): far above any real one, and a bound on what a wrong file can cost.
inline constexpr size_t kWholeFileReadLimit = size_t{64} << 20;

// The failure text of an answer of open_regular_file or read_regular_file (0 excluded).
std::string file_read_error_text(int err);

// Creates or truncates `path` (a new file gets `mode` less the umask), writes all of `bytes`
// and flushes them to the disk before closing.
int write_file_synced(const std::filesystem::path& path, std::string_view bytes,
                      unsigned mode = 0666);

// Creates or truncates `path` and writes all of `bytes` into it, without a flush.
int write_file_in_place(const std::filesystem::path& path, std::string_view bytes);

// Replaces (or creates) `target` with `bytes` through a temporary sibling that is flushed and
// renamed over it: `target` is at every moment the old or the whole new file. An existing
// target keeps its permission bits, and one that may not be written fails with EACCES. On failure
// the sibling is removed and `target` untouched. `target` must be a regular file or missing,
// and not a symbolic link (the link itself would be replaced).
int replace_file(const std::filesystem::path& target, std::string_view bytes);

}  // namespace velkora::workspace
