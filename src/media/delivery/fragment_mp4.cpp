// fragment_mp4: local proxies remuxed into fragmented MP4s for playback, cached by the source's
// identity key.
#include <sys/stat.h>

#include <cerrno>

#include "common/command_error.h"
#include "common/utf8.h"
#include "media/delivery/clip_delivery.h"
#include "media/probe/cache_keys.h"
#include "media/probe/media_probes.h"
#include "media/tools/tool_paths.h"

namespace velkora {
namespace {

namespace fs = std::filesystem;

const FfmpegJobTexts kFragmentTexts{"ffmpeg fragmentation", true,
                                    "Fragmentation produced an empty file"};

std::string path_text(const fs::path& path) {
  return utf8_lossy(path.native());
}

// A valid cache file (its status reads, its size is above 0) is a hit; a hit renews the file's
// modification time so that files in use outlast the age purge.
bool take_cache_hit(const fs::path& cache) {
  if (!cache_file_ready(cache))
    return false;
  refresh_modification_time(cache);
  return true;
}

}  // namespace

std::vector<std::string> fragment_ffmpeg_args(const std::string& src) {
  return {"-y",
          "-nostdin",
          "-hide_banner",
          "-loglevel",
          "error",
          "-i",
          ffmpeg_file_arg(src),
          "-map",
          "0:v:0",
          "-an",
          "-c",
          "copy",
          "-movflags",
          "+frag_keyframe+empty_moov+default_base_moof",
          "-min_frag_duration",
          "1000000"};
}

std::string fragment_mp4(const AppHandle& app, const std::string& src, const ToolRunner& run) {
  if (detect_mfra(src))
    return src;
  if (src.find('\0') != std::string::npos)
    throw CommandError("Cannot stat " + shown_path(src) + ": file name contains a NUL byte");
  struct stat st;
  if (::stat(src.c_str(), &st) != 0)
    throw CommandError("Cannot stat " + src + ": " + os_error_text(errno));
  const fs::path cache = frag_cache_path(app, identity_key_from_stat(src, st));
  if (take_cache_hit(cache))
    return path_text(cache);
  make_once(cache, [&] {
    // A remux that finished since the first look makes this a hit.
    if (take_cache_hit(cache))
      return;
    make_with_ffmpeg(bundled_bin("ffmpeg"), fragment_ffmpeg_args(src), cache, kFragmentTexts, run);
  });
  return path_text(cache);
}

}  // namespace velkora
