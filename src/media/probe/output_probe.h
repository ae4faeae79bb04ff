#pragma once

// Examination of a freshly written output file: the codec details of its first video stream,
// whether its first half second holds only key frames, and the MIME type (with an RFC 6381
// codecs parameter for HEVC) under which the file is uploaded.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_text.h"

namespace velkora {

// The first video stream of a file, as ffprobe describes it.
struct ProbedVideo {
  std::string codec_name;  // empty when ffprobe gives no text
  std::optional<std::string> profile;
  std::optional<int64_t> level;
  std::optional<std::string> codec_tag_string;
  std::optional<std::string> pix_fmt;
  std::optional<int64_t> width;
  std::optional<int64_t> height;
  bool all_intra = false;  // every packet of the first half second is a key frame

  bool operator==(const ProbedVideo&) const = default;
};

// The fields of one ffprobe stream record (all_intra left false). A member that is missing,
// null or of another JSON type is empty; integers written with a fraction or an exponent, or
// beyond the signed 64-bit range, are absent.
ProbedVideo probed_video_from_stream(const json& stream);

// Runs ffprobe (bundled_bin) twice on `path`: the first video stream, then the packet flags of
// its first half second. Blocks until both have ended. Throws CommandError with
// "ffprobe failed: {e}", ffprobe's trimmed error output alone (non-zero exit),
// "parse ffprobe json: {e}", "no video stream in output" or "ffprobe packets: {e}". A packet run
// that ends badly or prints no JSON only makes all_intra false.
ProbedVideo ffprobe_video_stream(const std::string& path);

// The MIME type of an output: by codec name ("prores" -> video/quicktime, "hevc"/"h265" ->
// video/mp4 with codecs, "h264" -> video/mp4), else by the output's file extension (mp4, m4v,
// mov, mxf; any case), else application/octet-stream. `tag` is the requested codec tag and
// `video_encoder` the encoder that wrote the file. Never fails.
std::string variant_content_type(std::string_view codec_name,
                                 const std::optional<std::string>& profile,
                                 std::optional<int64_t> level,
                                 const std::optional<std::string>& tag,
                                 std::string_view video_encoder, std::string_view output_path);

}  // namespace velkora
