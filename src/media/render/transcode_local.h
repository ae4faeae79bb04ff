#pragma once

// The local transcode: one local media file becomes a new file with the video encoder, rate,
// GOP, profile, pixel format, colour tags, codec tag and audio handling the page asks for.
// ffmpeg's progress output reaches the page as "variant-transcode-progress" events carrying the
// request's id; the answer describes the new file, including the MIME type it is uploaded under.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json_record.h"
#include "media/tools/media_input.h"
#include "shell/app_handle.h"
#include "shell/dispatcher.h"

namespace velkora {

inline constexpr const char* kTranscodeProgressEvent = "variant-transcode-progress";

struct TranscodeLocalRequest {
  std::string id;  // every event of this transcode carries it
  std::string input_path;
  std::string output_path;  // overwritten when present
  std::string video_encoder;
  std::optional<uint32_t> scale_height;  // the width keeps the aspect ratio (even)
  std::optional<int32_t> gop;
  std::optional<double> quality_vt;  // ignored when bitrate_kbps is given
  std::optional<uint32_t> bitrate_kbps;
  std::optional<std::string> profile;
  std::optional<std::string> tag;
  std::optional<std::string> pix_fmt;
  bool force_rec709 = false;                   // BT.709, limited range
  std::optional<std::string> audio_mode;       // "none", "copy", anything else: AAC
  std::optional<uint32_t> audio_bitrate_kbps;  // AAC only; 192 when not given
  std::optional<std::vector<std::string>> extra_args;

  static constexpr const char* kRecordName = "TranscodeLocalRequest";
  static constexpr auto fields() {
    using R = TranscodeLocalRequest;
    return std::tuple{field("id", &R::id),
                      field("inputPath", &R::input_path),
                      field("outputPath", &R::output_path),
                      field("videoEncoder", &R::video_encoder),
                      field("scaleHeight", &R::scale_height),
                      field("gop", &R::gop),
                      field("qualityVt", &R::quality_vt),
                      field("bitrateKbps", &R::bitrate_kbps),
                      field("profile", &R::profile),
                      field("tag", &R::tag),
                      field("pixFmt", &R::pix_fmt),
                      defaulted("forceRec709", &R::force_rec709),
                      field("audioMode", &R::audio_mode),
                      field("audioBitrateKbps", &R::audio_bitrate_kbps),
                      field("extraArgs", &R::extra_args)};
  }
};

// The answer: the output file and its first video stream.
struct TranscodeLocalResult {
  std::string output_path;
  uint64_t size_bytes = 0;  // 0 when the size cannot be read
  std::string codec_name;
  std::optional<std::string> profile;
  std::optional<int64_t> level;
  std::optional<std::string> codec_tag_string;
  std::optional<std::string> pix_fmt;
  std::optional<int64_t> width;
  std::optional<int64_t> height;
  bool all_intra = false;
  std::string content_type;
};

// Every key, in the declared order; absent values as null.
ordered_json to_json(const TranscodeLocalResult& result);

// The last lines of ffmpeg's error output, shared by the task that reads them and the command.
class ErrorTail {
 public:
  static constexpr size_t kCapacity = 40;
  // Appends a line, dropping the oldest beyond kCapacity.
  void push(std::string line);
  // The last `count` lines (fewer when there are fewer), oldest first.
  std::vector<std::string> last(size_t count) const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> lines_;
};

// The encoder to run for `requested`, given ffmpeg's encoder listing: the requested name when
// the listing contains it (as a plain substring; an empty name always passes), else the
// software equivalent of a VideoToolbox encoder when the listing contains that, else nullopt.
std::optional<std::string> choose_video_encoder(std::string_view requested,
                                                std::string_view listing);

// The expected output duration in whole microseconds from ffprobe's format=duration output:
// seconds (surrounding white space removed) times one million, truncated and saturated into
// the unsigned range (negative and NaN give 0); nullopt when the text is not a number ("N/A").
std::optional<uint64_t> expected_output_us(std::string_view duration_output);

// The ffmpeg arguments of a transcode of `input` (the checked input path) with `encoder`.
std::vector<std::string> transcode_ffmpeg_args(const TranscodeLocalRequest& request,
                                               const MediaInput& input, std::string_view encoder);

// transcode_local_file: parses `request_json`, checks the encoder, probes the input's duration,
// runs ffmpeg while relaying its progress lines as events, then examines the output. Blocks
// until the transcode has ended; call it from a task. Throws CommandError with the failure
// text. The last event is "complete" on success; after ffmpeg exits, the command waits (for a
// bounded time) until both of its output pipes are read to their end, so the failure text holds
// ffmpeg's last error lines and no progress line follows "complete".
TranscodeLocalResult transcode_local_file(AppHandle& app, const std::string& request_json);

void register_media_transcode_commands(CommandTable& table);

}  // namespace velkora
