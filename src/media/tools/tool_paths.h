#pragma once

// Where the media engine finds the programs it starts: ffmpeg, ffprobe and python3 ship beside
// the executable, and a bare program name (looked up through PATH by the launcher) stands in
// for a missing one.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velkora {

// Names the folder where the sidecar tools are looked for first, instead of the folder of the
// running executable. Read once per process; empty or unset means "the executable's folder".
inline constexpr const char* kToolsDirVariable = "VELKORA_TOOLS_DIR";

// The folder the sidecar tools are looked for in: $VELKORA_TOOLS_DIR when set (read once),
// else the folder of the running executable; nullopt when neither can be determined.
std::optional<std::filesystem::path> tools_dir();

// The path to start for `tool` ("ffmpeg", "ffprobe" or "python3"): the entry of that name in
// tools_dir() when its file status can be read (any kind of entry counts; the executable bit is
// not looked at), else `tool` itself as a bare name. Never fails; examines the file system on
// every call, so it may be called from any thread.
std::string bundled_bin(std::string_view tool);

// bundled_bin with an explicit folder (nullopt: no folder, the bare name).
std::string bundled_bin_in(const std::optional<std::filesystem::path>& folder,
                           std::string_view tool);

// The interpreter for the AAF export: the sidecar python3 only when both it and
// ../Resources/python/bin/python3 (relative to tools_dir()) exist, else "python3". Never fails.
std::string resolve_python3();

// resolve_python3 with an explicit folder.
std::string resolve_python3_in(const std::optional<std::filesystem::path>& folder);

}  // namespace velkora
