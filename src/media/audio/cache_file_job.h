#pragma once

// Making one file of the media cache with ffmpeg.
//
// ffmpeg never writes under the final name: it writes a temporary file beside it, and only a
// successful, non-empty result is renamed into place, so a reader never meets a partial file.
// Requests of this process for the same cache file at the same time share one ffmpeg run.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/process.h"
#include "shell/app_handle.h"

namespace velkora {

// The folder frag_cache of the application data directory, created with its parents when
// missing (errors are ignored: they show later as a failure of ffmpeg). Throws
// CommandError(`unresolved_text`) when the application data directory is unknown.
std::filesystem::path frag_cache_dir(const AppHandle& app, const std::string& unresolved_text);

// True when `path` names something whose status reads with a size above 0.
bool cache_file_ready(const std::filesystem::path& path);

// Sets the modification time of `path` to now, leaving its access time; errors are ignored.
void refresh_modification_time(const std::filesystem::path& path);

// The failure texts of one ffmpeg run that makes a cache file.
struct FfmpegJobTexts {
  std::string what;        // "{what} failed (exit {status})", "{what} produced an empty file"
  bool path_hint = false;  // the start failure ends with ". Is ffmpeg on PATH?"
  // The whole text for an empty result, when it is not "{what} produced an empty file".
  std::string empty_text = {};
};

// How ffmpeg is started and awaited: run_inherit, or a stand-in in tests.
using ToolRunner = std::function<ExitStatus(ProcessSpec)>;

// Runs `ffmpeg` with `args` followed by a temporary output path beside `target` (with the
// target's extension), its standard streams attached to ours, and moves the result onto
// `target` when ffmpeg exited successfully and left a non-empty file. Otherwise removes the
// temporary file and throws CommandError: "Failed to run ffmpeg: {e}" (+ ". Is ffmpeg on
// PATH?"), "{what} failed (exit {status})" or "{what} produced an empty file" (`empty_text`
// when set). `run` starts and awaits ffmpeg.
void make_with_ffmpeg(const std::string& ffmpeg, std::vector<std::string> args,
                      const std::filesystem::path& target, const FfmpegJobTexts& texts,
                      const ToolRunner& run = run_inherit);

// Runs `make` for `target` unless a call of this process for the same target is already
// running; then waits for that one and shares its outcome (returns, or rethrows its failure).
void make_once(const std::filesystem::path& target, const std::function<void()>& make);

}  // namespace velkora
