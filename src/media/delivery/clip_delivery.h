#pragma once

// Clip delivery: finished media moved to where the page needs it. Slices (a stream-copied time
// range with a new start timecode) and whole-file copies go below a destination folder; local
// proxies are remuxed into cached fragmented MP4s for playback; an edit render's output is read
// back as bytes and removed once uploaded.
//
// Every function blocks (ffmpeg, file copies); call them from a task, not the main thread.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/path_names.h"
#include "media/audio/cache_file_job.h"
#include "shell/app_handle.h"
#include "shell/dispatcher.h"

namespace velkora {

// A local file path as an ffmpeg input or output argument: prefixed with "file:" when ffmpeg
// would otherwise read it as a protocol URL ("name:…") or as an option ("-…").
std::string ffmpeg_file_arg(const std::filesystem::path& path);

// `dest_dir` joined with `rel_name`, after checking that the result names an entry strictly
// below `dest_dir`: `rel_name` must not be absolute, must have no ".." component, must not
// reach outside `dest_dir` through a symbolic link that already exists on the way, and must not
// pass through a symbolic link whose target does not exist. Throws CommandError ("Refusing
// destination: …") otherwise. Creates nothing.
std::filesystem::path delivery_dest_path(std::string_view dest_dir, std::string_view rel_name);

struct SliceRequest {
  std::string src;  // a local path or an http(s) URL
  std::string dest_dir;
  std::string rel_name;
  double start_sec = 0;
  double duration_sec = 0;
  std::string out_timecode;  // passed to ffmpeg as given, even when empty
};

// The ffmpeg arguments of a slice into `dest`: stream copy from max(start, 0) for
// max(duration, 0) seconds (three decimals), the new timecode, index at the front. Throws
// CommandError when `src` is a URL whose scheme is not http or https.
std::vector<std::string> slice_ffmpeg_args(const SliceRequest& request,
                                           const std::filesystem::path& dest);

// slice_mp4_to_dest: writes the slice and answers its size in bytes. ffmpeg writes a temporary
// sibling of the destination, created for it, which replaces the destination only once the
// slice is whole; on any failure it is removed and the destination stays as it was. Failure
// texts: "create_dir_all {p}: {e}", "create output {dest}: {e}", "ffmpeg spawn failed: {e}",
// "ffmpeg slice exited {status}", "stat output: {e}", "rename output {dest}: {e}".
uint64_t slice_mp4_to_dest(const SliceRequest& request);

// copy_file_to_dest: copies the contents and permission bits of the regular file `src` to the
// destination, replacing what is there (through a temporary sibling renamed over it), and
// answers the number of bytes copied. Failure texts: "create_dir_all {p}: {e}", "copy {src} →
// {dest}: {e}" (the folder made for it stays; the destination stays as it was).
uint64_t copy_file_to_dest(const std::string& src, std::string_view dest_dir,
                           std::string_view rel_name);

// The ffmpeg arguments of the remux of the local file `src`, without the output path: its first
// video stream only, stream copy, as a fragmented MP4 (empty movie header). Each fragment starts
// at a key frame and lasts a second or more: a player seeks to a fragment and decodes from its
// first sample, and a fragment cut inside a GOP (or between a B-frame and the frame it refers
// to) could not be decoded from there. All-intra sources still get one-second fragments.
std::vector<std::string> fragment_ffmpeg_args(const std::string& src);

// fragment_mp4: the path to play for the local MP4 `src`. A file that is already fragmented is
// answered unchanged; otherwise the cached remux <app data>/frag_cache/<identity key>.mp4, whose
// modification time a hit renews. The remux is made by make_with_ffmpeg and make_once: written
// under a temporary name and renamed into place, so a partial file is never a hit, and
// concurrent calls for the same cache file share one remux and its outcome. Failure texts:
// "Cannot stat {src}: {e}", "failed to resolve app data dir", "Failed to run ffmpeg: {e}. Is
// ffmpeg on PATH?", "ffmpeg fragmentation failed (exit {status})", "Fragmentation produced an
// empty file", "ffmpeg fragmentation failed: {e}" (the rename into place).
std::string fragment_mp4(const AppHandle& app, const std::string& src,
                         const ToolRunner& run = run_inherit);

// The largest file read_rendered_file answers: its answer spells each byte as up to four
// characters of JSON text.
inline constexpr uint64_t kMaxRenderedFileBytes = uint64_t{512} << 20;

// read_rendered_file: the file's bytes as the JSON text of an array of numbers, produced while
// reading. Failure texts: "Failed to read rendered file: {e}", "Failed to read rendered file:
// file too large ({n} bytes)" for a file above `max_bytes`.
std::string read_rendered_file_json(const std::string& path,
                                    uint64_t max_bytes = kMaxRenderedFileBytes);

// delete_rendered_file: removes the file (never a folder). Failure text "Failed to delete
// rendered file: {e}", a missing file included.
void delete_rendered_file(const std::string& path);

void register_media_delivery_commands(CommandTable& table);

}  // namespace velkora
