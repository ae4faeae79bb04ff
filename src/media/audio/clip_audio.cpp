/*
 * Builds the cache file name and the ffmpeg arguments for one window of one file, taking either a
 * single audio stream or a left and right pair.
 */
#include "media/audio/clip_audio.h"

#include <algorithm>

#include "media/audio/run_audio.h"

namespace velkora {

// Stream 1 at 5000 for 2000 ms gives <key>-mic1-w5000-2000.wav; with right stream 2 it is
// <key>-pair1_2-w5000-2000.wav.
std::string clip_window_file_name(const std::string& key, const ClipWindowRequest& request) {
  std::string streams = std::to_string(request.audio_stream);
  std::string kind = "-mic";
  if (request.audio_stream_r.has_value()) {
    kind = "-pair";
    streams += "_" + std::to_string(*request.audio_stream_r);
  }
  return key + kind + streams + "-w" + std::to_string(request.window_start_ms) + "-" +
         std::to_string(request.window_dur_ms) + ".wav";
}

std::vector<std::string> clip_window_args(const MediaInput& input,
                                          const ClipWindowRequest& request) {
  std::vector<std::string> args = ffmpeg_head_args();
  // Placed before the input, -ss seeks in the source instead of decoding and dropping everything
  // up to the start. A negative start becomes 0.
  args.push_back("-ss");
  args.push_back(seconds_text(std::max<int64_t>(request.window_start_ms, 0)));
  append_input_args(args, input);
  const std::vector<std::string> output = {
      "-t",       seconds_text(std::max<int64_t>(request.window_dur_ms, 1)),
      "-vn",      "-ar",
      "48000",    "-c:a",
      "pcm_s16le"};
  args.insert(args.end(), output.begin(), output.end());
  const std::string left = std::to_string(request.audio_stream);
  if (request.audio_stream_r.has_value()) {
    const std::string right = std::to_string(*request.audio_stream_r);
    args.insert(args.end(),
                {"-filter_complex",
                 "[0:a:" + left + "][0:a:" + right + "]amerge=inputs=2,pan=stereo|c0=c0|c1=c1[a]",
                 "-map", "[a]"});
  } else {
    // A single stream is converted to two channels, so both branches yield stereo.
    args.insert(args.end(), {"-map", "0:a:" + left, "-ac", "2"});
  }
  return args;
}

}  // namespace velkora
