#pragma once

// The local multicam render's request and its ffmpeg command line.
//
// Every pane is a timeline of clips (local files) and gaps, counted in whole frames of the
// output rate. A black canvas as long as the longest pane is split into one base per pane; each
// clip is retimed to its start frame and laid over its pane's base for exactly its frames, gaps
// show the base. The panes are stacked into the grid of mc_layout, with optional burn-ins. The
// sound is one pane's ("single-source") or one stream per pane ("multi-track", plus an optional
// external file); gaps are filled with silence.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/json_record.h"
#include "media/tools/video_encoder.h"

namespace velkora {

// One piece of a pane's timeline: a clip of `path`, or a gap when `path` is empty.
struct McLocalSegment {
  std::string path;
  std::optional<double> source_start_sec;  // where the clip starts in the file (absent: 0)
  std::optional<double> duration_sec;      // length of the clip or gap (absent: 0)

  static constexpr const char* kRecordName = "McLocalSegment";
  static constexpr auto fields() {
    return std::tuple{field("path", &McLocalSegment::path),
                      field("sourceStartSec", &McLocalSegment::source_start_sec),
                      field("durationSec", &McLocalSegment::duration_sec)};
  }
};

// One camera angle: its timeline, or (when `segments` is empty) one clip given inline.
struct McLocalPaneInput {
  std::string label;
  std::vector<McLocalSegment> segments;
  std::optional<std::string> path;
  std::optional<double> source_start_sec;
  std::optional<double> duration_sec;

  static constexpr const char* kRecordName = "McLocalPaneInput";
  static constexpr auto fields() {
    return std::tuple{field("label", &McLocalPaneInput::label),
                      defaulted("segments", &McLocalPaneInput::segments),
                      field("path", &McLocalPaneInput::path),
                      field("sourceStartSec", &McLocalPaneInput::source_start_sec),
                      field("durationSec", &McLocalPaneInput::duration_sec)};
  }
};

struct McLocalRenderRequest {
  std::vector<McLocalPaneInput> panes;
  std::string output_path;
  std::optional<double> output_fps;  // absent: 25
  bool burn_in_camera_names = false;
  std::optional<uint32_t> video_bitrate_kbps;      // absent: 3000; clamped to 100 … 20000
  std::optional<uint32_t> audio_bitrate_kbps;      // absent: 192
  std::optional<std::string> video_encoder;        // read and ignored: the render's encoder rules
  std::optional<std::string> audio_mode;           // "multi-track", else single-source
  std::optional<uint32_t> audio_pane_index;        // single-source pane, capped at the last one
  std::optional<std::string> external_audio_path;  // an extra stream in multi-track mode
  std::optional<std::string> job_id;               // the export-job id that cancels the render
  std::optional<double> burn_tc_start_sec;         // running timecode burn-in start
  std::optional<double> container_tc_start_sec;    // container start timecode (absent: 0)
  std::optional<std::string> camera_corner;        // absent: "tl"
  std::optional<std::string> tc_corner;            // absent: "tr"

  static constexpr const char* kRecordName = "McLocalRenderRequest";
  static constexpr auto fields() {
    using R = McLocalRenderRequest;
    return std::tuple{field("panes", &R::panes),
                      field("outputPath", &R::output_path),
                      field("outputFps", &R::output_fps),
                      defaulted("burnInCameraNames", &R::burn_in_camera_names),
                      field("videoBitrateKbps", &R::video_bitrate_kbps),
                      field("audioBitrateKbps", &R::audio_bitrate_kbps),
                      field("videoEncoder", &R::video_encoder),
                      field("audioMode", &R::audio_mode),
                      field("audioPaneIndex", &R::audio_pane_index),
                      field("externalAudioPath", &R::external_audio_path),
                      field("jobId", &R::job_id),
                      field("burnTcStartSec", &R::burn_tc_start_sec),
                      field("containerTcStartSec", &R::container_tc_start_sec),
                      field("cameraCorner", &R::camera_corner),
                      field("tcCorner", &R::tc_corner)};
  }
};

inline constexpr double kMulticamLocalDefaultFps = 25.0;

// The render's frame rate: `outputFps`, else 25 (used as given, even when not positive).
double multicam_local_fps(const McLocalRenderRequest& request);

// The pane's timeline: its `segments` when there are any, else one segment made of its own
// `path`, `sourceStartSec` and `durationSec` when it has a path, else nothing.
std::vector<McLocalSegment> resolved_segments(const McLocalPaneInput& pane);

// The rate text ffmpeg gets for `fps`: "24000/1001", "30000/1001" or "60000/1001" near those
// rates, a whole number when `fps` is within 0.001 of one (at least 1), else `fps` with six
// decimals.
std::string fps_to_rational(double fps);

// Frame times on the output timeline: frame f sits at f × den ÷ num seconds of the rate that
// fps_to_rational gives, so that overlay windows line up with the canvas' frames.
struct OutputFrameRate {
  double num = 0;
  double den = 1;

  static OutputFrameRate of(double fps);
  // Seconds of frame `frame`; 0 for a rate of 0, which has no frames but frame 0.
  double seconds(int64_t frame) const;
  // Half a frame, the margin of an overlay window.
  double half_frame() const;
};

// The start of an audio filter chain that cuts a piece: "atrim=start=…:duration=…," with the
// start and the duration snapped to whole frames of `fps` (nine decimals), either part left out
// when it is not above 0; the empty text when both are.
std::string atrim_clause(double fps, std::optional<double> start_sec,
                         std::optional<double> duration_sec);

using AtrimFn = std::function<std::string(std::optional<double>, std::optional<double>)>;

// Appends the audio chain of pane `pane` to `graph`, ending in [label]: each segment's first
// audio stream (a clip cut to its length, a gap's silent filler) retimed to 0 and resampled to
// 48 kHz, joined with concat when there are several.
void append_pane_audio(std::string& graph, const std::vector<std::vector<McLocalSegment>>& segments,
                       const std::vector<std::vector<size_t>>& segment_inputs, const AtrimFn& trim,
                       size_t pane, const std::string& label);

// The container start timecode "HH:MM:SS:FF" for `containerTcStartSec` at `fps` (25 when not
// positive), wrapping after 24 hours.
std::string multicam_local_container_timecode(std::optional<double> start_sec, double fps);

// Microseconds the render will last: the longest pane's sum of `durationSec`, at least 0.
uint64_t multicam_local_expected_us(const std::vector<std::vector<McLocalSegment>>& segments);

// The ffmpeg arguments (without the program) of a render. `segments` holds every pane's
// resolved segments (none empty) and `channels` every pane's audio channel count. Local paths
// are handed to ffmpeg through media_input(): text that reads as a URL other than http(s) is
// refused with UnsafeMediaSource.
std::vector<std::string> build_multicam_local_args(
    const McLocalRenderRequest& request, const std::vector<std::vector<McLocalSegment>>& segments,
    const std::vector<uint32_t>& channels, const RenderVideoEncoder& encoder);

}  // namespace velkora
