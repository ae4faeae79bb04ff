#pragma once

// render_edit: an edit (segments of sources, each cut between an in and an out point) joined
// end to end into one MP4 by a single ffmpeg run, with render-progress events.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/json_record.h"
#include "media/tools/video_encoder.h"
#include "shell/app_handle.h"
#include "shell/dispatcher.h"

namespace velkora {

struct RenderEditSegment {
  std::string url;  // a local path or an http(s) URL
  double in_sec = 0;
  double out_sec = 0;

  static constexpr const char* kRecordName = "RenderEditSegment";
  static constexpr auto fields() {
    return std::tuple{field("url", &RenderEditSegment::url),
                      field("inSec", &RenderEditSegment::in_sec),
                      field("outSec", &RenderEditSegment::out_sec)};
  }
};

struct RenderEditRequest {
  std::vector<RenderEditSegment> segments;
  std::string output_path;
  std::optional<std::string> timecode;
  std::optional<uint32_t> video_bitrate_kbps;
  std::optional<uint32_t> audio_bitrate_kbps;

  static constexpr const char* kRecordName = "RenderEditRequest";
  static constexpr auto fields() {
    return std::tuple{field("segments", &RenderEditRequest::segments),
                      field("outputPath", &RenderEditRequest::output_path),
                      field("timecode", &RenderEditRequest::timecode),
                      field("videoBitrateKbps", &RenderEditRequest::video_bitrate_kbps),
                      field("audioBitrateKbps", &RenderEditRequest::audio_bitrate_kbps)};
  }
};

inline constexpr size_t kRenderEditMaxSegments = 200;

// The concat graph of `segment_count` segments: the first video and the first audio stream of
// every input, [0:v:0][0:a:0]…concat=n=N:v=1:a=1[v][a]. A source without audio makes ffmpeg
// refuse the graph (filter graph inputs cannot be optional).
std::string render_edit_filter_graph(size_t segment_count);

// The ffmpeg arguments (without the program) of a render, in two parts. The inputs: each
// segment seeked and cut by ffmpeg, then the concat graph and its maps; URLs other than
// http(s) are refused with UnsafeMediaSource.
std::vector<std::string> render_edit_input_args(const RenderEditRequest& request);
// The encoding and output options: `encoder` for the video, AAC at 48 kHz, the start timecode,
// the index at the front, and the output path.
std::vector<std::string> render_edit_output_args(const RenderEditRequest& request,
                                                 const RenderVideoEncoder& encoder);

// Runs the render described by the JSON text `request_text` and answers its output path.
// Sends render-progress events through `app`; throws CommandError with the failure text.
std::string render_edit(const std::string& request_text, AppHandle& app);

void register_render_edit_commands(CommandTable& table);

}  // namespace velkora
