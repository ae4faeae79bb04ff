#pragma once

// The page's access to local files: byte ranges and sizes of local media, and plain text files
// read and written whole. Local media reach the page as asset URLs; `asset_src_to_path` is the
// one rule that turns such a URL back into a path.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velkora::workspace {

// The most `read_local_range` reads in one call: the page reads media in small windows, and a
// larger length would be held in memory at once.
inline constexpr uint64_t kMaxRangeRead = 64ull << 20;

// The path of an asset URL: the first of "asset://localhost/", "https://asset.localhost/",
// "http://asset.localhost/" and "asset://" that `src` begins with is cut off and the rest
// percent-decoded ("%" and two hexadecimal digits become that byte; any other "%" and every
// "+" stay as they are). Nothing checks that the path is absolute or exists. Throws
// CommandError "not a local asset url: {src}" or "urldecode failed for {src}: {e}" when the
// decoded bytes are not UTF-8.
std::string asset_src_to_path(std::string_view src);

// Up to `length` bytes of the file that the asset URL `src` names, from byte `start`: fewer
// (possibly none) when the file ends first. Throws CommandError with the failure text of
// `asset_src_to_path`, "open {path}: {e}", "seek to {start} in {path}: {e}", "read {length}
// bytes from {path}: {e}", or "read {length} bytes from {path}: …" for a length over
// kMaxRangeRead.
std::vector<uint8_t> read_local_range(std::string_view src, uint64_t start, uint64_t length);

// The size that the file system reports for `src` (through links), read as an asset URL when it
// is one and as a plain path otherwise. Throws CommandError "stat {path}: {e}".
uint64_t local_file_size(std::string_view src);

// The whole file as text; the empty text when the file does not exist. Throws CommandError
// "read {path}: {e}" for any other failure, content that is not UTF-8 included.
std::string read_text_file(const std::string& path);

// Writes `contents` as the whole file, creating its missing parent folders. An existing file is
// replaced in one step (through a temporary sibling, keeping its permission bits), so a failed
// write never destroys it; a symbolic link's target is written, the link stays. Throws
// CommandError "Failed to create parent dir: {e}" or "Failed to write {path}: {e}".
void save_text_file(const std::string& path, std::string_view contents);

}  // namespace velkora::workspace
