#pragma once

// The hardware video encoder of this process and the encoder policy of renders.
//
// The detection asks ffmpeg once per process for its encoder list and looks for
// "h264_videotoolbox"; the platforms this build runs on never report it, so renders fall back
// to the software encoder libx264 and never fail for lack of hardware.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/dispatcher.h"

namespace velkora {

inline constexpr const char* kHardwareH264Encoder = "h264_videotoolbox";
inline constexpr const char* kSoftwareH264Encoder = "libx264";

// One encoder detection: the first get() runs `<ffmpeg> -hide_banner -encoders` (standard input
// from /dev/null, both outputs captured), blocks concurrent callers until it has finished and
// keeps the result for good. The value is kHardwareH264Encoder when the decoded standard output
// contains that text anywhere, nullopt otherwise (also when ffmpeg cannot be started). Writes
// one "[encoder] " line to the log when ffmpeg ran.
class EncoderDetection {
 public:
  explicit EncoderDetection(std::string ffmpeg_program) : ffmpeg_(std::move(ffmpeg_program)) {}
  const std::optional<std::string>& get();

 private:
  std::string ffmpeg_;
  std::once_flag once_;
  std::optional<std::string> value_;
};

// The process-wide detection, run with bundled_bin("ffmpeg") on first use.
const std::optional<std::string>& HW_ENCODER();

// The video encoder a render uses: the detected hardware encoder, else libx264.
struct RenderVideoEncoder {
  std::string name;
  bool hardware = false;
};
RenderVideoEncoder render_video_encoder();

// The encoder arguments of a render: "-c:v" and the name, then "-allow_sw" "1" when the
// encoder is h264_videotoolbox.
std::vector<std::string> video_encoder_args(const RenderVideoEncoder& encoder);

// For an encoder name that ffmpeg does not list: the software equivalent of a VideoToolbox
// encoder (h264_videotoolbox -> libx264, hevc_videotoolbox -> libx265,
// prores_videotoolbox -> prores_ks); nullopt for any other name.
std::optional<std::string> software_equivalent_encoder(std::string_view name);

// available_video_encoders: [] or [{"name": HW_ENCODER, "kind": "hardware"}].
ordered_json available_video_encoders();

void register_media_tools_commands(CommandTable& table);

}  // namespace velkora
