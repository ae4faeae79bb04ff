#pragma once

// Clip audio windows: one time window of one source file, from one audio stream or from a pair
// of streams that become left and right, as a 48 kHz 16-bit stereo WAV. This header holds the
// pure part: the cache file name and the ffmpeg argument list.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "media/tools/media_input.h"

namespace velkora {

struct ClipWindowRequest {
  std::string src;
  uint32_t audio_stream = 0;               // L, counted among audio streams
  std::optional<uint32_t> audio_stream_r;  // R: the window is the pair L, R
  int64_t window_start_ms = 0;             // negative seeks from 0
  int64_t window_dur_ms = 0;               // below 1 counts as 1
};

// "{key}-mic{L}-w{start}-{dur}.wav", or "{key}-pair{L}_{R}-w{start}-{dur}.wav" for a pair; the
// window values exactly as requested, negative ones with their sign.
std::string clip_window_file_name(const std::string& key, const ClipWindowRequest& request);

// The whole ffmpeg argument list without the output path (whose ".wav" extension picks the
// container): the window's start seeks in the input, and the stream arguments select one
// stream (made two-channel) or merge the pair into left and right.
std::vector<std::string> clip_window_args(const MediaInput& input,
                                          const ClipWindowRequest& request);

}  // namespace velkora
