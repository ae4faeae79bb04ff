#pragma once

// multicam_render: camera angles ("panes") side by side on the 1280 × 720 grid canvas, each
// pane a sequence of clips (http(s) URLs or local paths) and black, silent gaps, rendered by one
// ffmpeg run into a MOV with one titled audio stream per pane, with optional camera-name and
// running-timecode burn-ins, a colour look, a periodic watermark and a container timecode.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json_record.h"
#include "media/tools/video_encoder.h"
#include "shell/app_handle.h"
#include "shell/dispatcher.h"

namespace velkora {

// A cut of a clip, or a gap when `url` is empty.
struct McPaneSegment {
  std::string url;
  double source_start_sec = 0;  // where the cut starts in the source
  double duration_sec = 0;      // length of the cut or the gap

  static constexpr const char* kRecordName = "McPaneSegment";
  static constexpr auto fields() {
    return std::tuple{field("url", &McPaneSegment::url),
                      defaulted("sourceStartSec", &McPaneSegment::source_start_sec),
                      field("durationSec", &McPaneSegment::duration_sec)};
  }
};

struct McPaneInput {
  std::optional<std::string> label;  // the camera name
  std::vector<McPaneSegment> segments;

  static constexpr const char* kRecordName = "McPaneInput";
  static constexpr auto fields() {
    return std::tuple{field("label", &McPaneInput::label),
                      field("segments", &McPaneInput::segments)};
  }
};

// Read with the request; it does not change the render.
struct AudioChannelSelection {
  uint32_t track = 0;
  uint32_t ch = 0;

  static constexpr const char* kRecordName = "AudioChannelSelection";
  static constexpr auto fields() {
    return std::tuple{field("track", &AudioChannelSelection::track),
                      field("ch", &AudioChannelSelection::ch)};
  }
};

struct MulticamRenderRequest {
  std::vector<McPaneInput> panes;
  std::string output_path;
  double duration_sec = 0;
  std::optional<uint32_t> audio_pane_index;  // read and ignored
  std::optional<double> output_fps;          // absent: 25, and no "-fps_mode"
  std::optional<double> burn_tc_start_sec;   // absent: no running timecode
  std::optional<double> container_tc_start_sec;
  std::optional<std::string> watermark_text;
  std::optional<uint32_t> video_bitrate_kbps;  // absent: 10000; capped at 10000
  std::optional<uint32_t> audio_bitrate_kbps;  // absent: 192
  std::optional<std::vector<AudioChannelSelection>> audio_channels;  // read and ignored
  bool burn_in_camera_names = false;
  std::optional<std::string> burn_in_lut_filter;  // CSS filter functions
  std::optional<std::string> burn_in_lut_name;    // only for the diagnostic line
  std::optional<std::string> video_encoder;       // read and ignored
  std::optional<std::string> camera_corner;       // absent: "tl"
  std::optional<std::string> tc_corner;           // absent: "tr"

  static constexpr const char* kRecordName = "MulticamRenderRequest";
  static constexpr auto fields() {
    using R = MulticamRenderRequest;
    return std::tuple{field("panes", &R::panes),
                      field("outputPath", &R::output_path),
                      field("durationSec", &R::duration_sec),
                      field("audioPaneIndex", &R::audio_pane_index),
                      field("outputFps", &R::output_fps),
                      field("burnTcStartSec", &R::burn_tc_start_sec),
                      field("containerTcStartSec", &R::container_tc_start_sec),
                      field("watermarkText", &R::watermark_text),
                      field("videoBitrateKbps", &R::video_bitrate_kbps),
                      field("audioBitrateKbps", &R::audio_bitrate_kbps),
                      field("audioChannels", &R::audio_channels),
                      defaulted("burnInCameraNames", &R::burn_in_camera_names),
                      field("burnInLutFilter", &R::burn_in_lut_filter),
                      field("burnInLutName", &R::burn_in_lut_name),
                      field("videoEncoder", &R::video_encoder),
                      field("cameraCorner", &R::camera_corner),
                      field("tcCorner", &R::tc_corner)};
  }
};

// The container start timecode "HH:MM:SS:FF" for `start_sec` (absent or negative: 0), wrapping
// after 24 hours. The frames are the fraction of a second at `fps` (25 when not above 0),
// rounded half away from zero, and 0 when that reaches the whole rate (no carry).
std::string multicam_container_timecode(std::optional<double> start_sec, double fps);

// The ffmpeg channel layout name of a pane's silent gaps: "mono", "stereo", else "{n}c".
std::string multicam_channel_layout(uint32_t channels);

// The largest of the request's duration and every pane's summed segment durations.
double multicam_expected_output_sec(const MulticamRenderRequest& request);

// The ffmpeg arguments (without the program) of a render. `pane_channels` holds the channel
// count of every pane (for its silent gaps), `font_file` is the burn-in font. Every segment is
// fitted into its pane's rectangle before a pane's segments are joined, so panes may mix frame
// sizes. Throws UnsafeMediaSource for a URL whose scheme is not http or https.
std::vector<std::string> multicam_render_args(const MulticamRenderRequest& request,
                                              const std::vector<uint32_t>& pane_channels,
                                              const RenderVideoEncoder& encoder,
                                              std::string_view font_file);

// Runs the render described by the JSON text `request_text` and answers its output path.
// Sends multicam-render-progress events through `app`; throws CommandError with the failure
// text.
std::string multicam_render(const std::string& request_text, AppHandle& app);

void register_multicam_render_commands(CommandTable& table);

}  // namespace velkora
