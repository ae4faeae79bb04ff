/*
 * Builds the whole ffmpeg argument list for a render that places panes of clips and gaps on a
 * grid. Durations become frame counts at the output rate, and inputs are added in a fixed order:
 * clips, silence for gaps, the black canvas, external audio. Their numbers are kept, because the
 * filter graph written afterwards refers to inputs by number. In that graph each pane's clips are
 * overlaid on a copy of the canvas in their time windows, then burned in and stacked, while audio
 * segments are joined end to end. Picture and sound are cut on the same frame grid so that they
 * stay together.
 */
#include "media/render/multicam_local.h"

#include <algorithm>
#include <cmath>

#include "common/number_text.h"
#include "media/render/burn_in_font.h"
#include "media/render/multicam_grid.h"
#include "media/tools/media_input.h"

namespace velkora {

namespace {

constexpr uint32_t kDefaultVideoKbps = 3000;
constexpr uint32_t kMinVideoKbps = 100;
constexpr uint32_t kMaxVideoKbps = 20000;
constexpr uint32_t kDefaultAudioKbps = 192;
// The black canvas runs this many frames past the timeline; the graph cuts it to length.
constexpr int64_t kCanvasSpareFrames = 24;
constexpr double kSecondsPerDay = 86400;

struct NtscRate {
  double num;
  const char* text;
};
constexpr NtscRate kNtscRates[] = {
    {24000, "24000/1001"}, {30000, "30000/1001"}, {60000, "60000/1001"}};

// The rate ffmpeg is given for `fps`, as its text and as the fraction num/den it stands for.
struct ChosenRate {
  double num;
  double den;
  std::string text;
};

ChosenRate chosen_rate(double fps) {
  for (const NtscRate& ntsc : kNtscRates) {
    if (std::fabs(fps - ntsc.num / 1001.0) < 0.005)
      return {ntsc.num, 1001, ntsc.text};
  }
  const double whole = std::round(fps);
  if (whole >= 1 && std::fabs(fps - whole) < 0.001)
    return {whole, 1, int_text(saturating_cast<int64_t>(whole))};
  return {fps, 1, fixed_text(fps, 6)};
}

// Seconds given to a frame count: absent and negative count as 0.
int64_t frame_count(std::optional<double> seconds, double fps) {
  const double s = seconds.value_or(0.0);
  // Written as a negation so that NaN, which compares false, also gives 0 frames.
  if (!(s > 0))
    return 0;
  return saturating_cast<int64_t>(std::round(s * fps));
}

// Seconds snapped to whole frames; 0 unless both the seconds and fps are above 0.
double snapped_seconds(double seconds, double fps) {
  if (!(seconds > 0) || !(fps > 0))
    return 0;
  return std::round(seconds * fps) / fps;
}

std::string two_digits(uint64_t value) {
  std::string text = int_text(value);
  if (text.size() < 2)
    text.insert(0, 1, '0');
  return text;
}

// Other counts use FFmpeg's form of a number followed by "c": six channels give "6c".
std::string pane_layout_name(uint32_t channels) {
  if (channels == 1)
    return "mono";
  if (channels == 2)
    return "stereo";
  return int_text(channels) + "c";
}

// An empty path marks a gap: a stretch of black picture and silence that still takes up its
// duration.
bool is_clip(const McLocalSegment& segment) {
  return !segment.path.empty();
}

// The arguments that open `path` as the next input: its options, then "-i" and the source.
void add_input(std::vector<std::string>& args, const std::string& path) {
  // ffmpeg applies options to the input that follows them, so they must precede "-i". The input
  // number is not advanced here; each caller does that once per call.
  const MediaInput input = media_input(path);
  args.insert(args.end(), input.options.begin(), input.options.end());
  args.insert(args.end(), {"-i", input.source});
}

// A clip on the pane's timeline: its ffmpeg input number, its length in output frames, and the gap
// frames between it and the previous clip or the pane's start.
struct PaneClip {
  size_t input = 0;
  int64_t frames = 0;
  int64_t gap_frames_before = 0;
};

// The timeline of one pane in output frames. A gap of 50, a clip of 100 and a gap of 25 give one
// clip with 50 gap frames before it, a tail gap of 25 and a total of 175. blank_frames counts just
// for a pane without clips, whose gaps have no clip to attach to.
struct PaneVideoPlan {
  std::vector<PaneClip> clips;
  int64_t tail_gap_frames = 0;
  int64_t blank_frames = 0;

  int64_t total_frames() const {
    if (clips.empty())
      return blank_frames;
    int64_t total = tail_gap_frames;
    for (const PaneClip& clip : clips) {
      total = saturating_add(total, saturating_add(clip.frames, clip.gap_frames_before));
    }
    return total;
  }
};

// The window opens half a frame before the first frame and closes half a frame after the last, so
// that rounded timestamps cannot lose a frame at either end. At 25 fps, 100 frames from frame 50
// give 1.98 to 5.98, and the next clip, at frame 150 (6.00), starts outside it.
std::string overlay_window(const OutputFrameRate& rate, int64_t start, int64_t frames) {
  const double t0 = rate.seconds(start);
  const double from = t0 - rate.half_frame();
  const double to =
      rate.seconds(saturating_sub(saturating_add(start, frames), int64_t{1})) + rate.half_frame();
  return "between(t\\," + fixed_text(from, 9) + "\\," + fixed_text(to, 9) + ")";
}

// The picture keeps its shape and black fills the rest: a 1920 × 1080 clip in a 640 × 720 pane
// becomes 640 × 360 with 180 black rows above and below. Setting square pixels gives the overlaid
// pictures a common pixel shape.
std::string fit_to_pane(const PaneRect& rect) {
  const std::string w = int_text(rect.width);
  const std::string h = int_text(rect.height);
  return "scale=" + w + ":" + h + ":force_original_aspect_ratio=decrease,pad=" + w + ":" + h +
         ":(ow-iw)/2:(oh-ih)/2:black,setsar=1";
}

}  // namespace

double multicam_local_fps(const McLocalRenderRequest& request) {
  return request.output_fps.value_or(kMulticamLocalDefaultFps);
}

// A segment list wins over the single path, which is turned into a list of one. With neither, the
// pane has no segments.
std::vector<McLocalSegment> resolved_segments(const McLocalPaneInput& pane) {
  if (!pane.segments.empty())
    return pane.segments;
  if (pane.path.has_value())
    return {McLocalSegment{*pane.path, pane.source_start_sec, pane.duration_sec}};
  return {};
}

std::string fps_to_rational(double fps) {
  return chosen_rate(fps).text;
}

// Uses the same choice as fps_to_rational, so the times computed from this rate match the rate
// text given to ffmpeg.
OutputFrameRate OutputFrameRate::of(double fps) {
  const ChosenRate rate = chosen_rate(fps);
  return {rate.num, rate.den};
}

// At 30000/1001, frame 30 falls at 30 × 1001 ÷ 30000 = 1.001 s. A zero numerator gives 0 instead
// of a division by zero.
double OutputFrameRate::seconds(int64_t frame) const {
  if (num == 0)
    return 0;
  return static_cast<double>(frame) * den / num;
}

double OutputFrameRate::half_frame() const {
  if (num == 0)
    return 0;
  return den / (2 * num);
}

std::string atrim_clause(double fps, std::optional<double> start_sec,
                         std::optional<double> duration_sec) {
  const double start = snapped_seconds(start_sec.value_or(0.0), fps);
  const double duration = snapped_seconds(duration_sec.value_or(0.0), fps);
  if (start > 0 && duration > 0)
    return "atrim=start=" + fixed_text(start, 9) + ":duration=" + fixed_text(duration, 9) + ",";
  if (duration > 0)
    return "atrim=duration=" + fixed_text(duration, 9) + ",";
  if (start > 0)
    return "atrim=start=" + fixed_text(start, 9) + ",";
  return "";
}

void append_pane_audio(std::string& graph, const std::vector<std::vector<McLocalSegment>>& segments,
                       const std::vector<std::vector<size_t>>& segment_inputs, const AtrimFn& trim,
                       size_t pane, const std::string& label) {
  const std::vector<McLocalSegment>& pieces = segments[pane];
  const std::vector<size_t>& inputs = segment_inputs[pane];
  // The start is left out for clips because "-ss" has already moved the input to it; trimming it
  // again would skip that stretch twice. Gaps need no cut, as "-t" limits their silence.
  // Timestamps restart at 0 and the sample rate becomes that of the gap silence.
  const auto piece = [&](size_t k, const std::string& out) {
    const std::string cut =
        is_clip(pieces[k]) ? trim(std::nullopt, pieces[k].duration_sec) : std::string();
    graph += ";[" + int_text(inputs[k]) + ":a:0]" + cut + "asetpts=PTS-STARTPTS,aresample=48000[" +
             out + "]";
  };
  // A single piece takes the final label itself and needs no concat.
  if (pieces.size() == 1) {
    piece(0, label);
    return;
  }
  // The labels are collected in segment order while the pieces are written, because concat plays
  // its inputs in the order listed. The names carry the pane and segment numbers to stay unique in
  // the graph.
  std::string joined = ";";
  for (size_t k = 0; k < pieces.size(); ++k) {
    const std::string name = "a_p" + int_text(pane) + "_s" + int_text(k);
    piece(k, name);
    joined += "[" + name + "]";
  }
  graph += joined + "concat=n=" + int_text(pieces.size()) + ":v=0:a=1[" + label + "]";
}

std::string multicam_local_container_timecode(std::optional<double> start_sec, double fps) {
  const double seconds = std::max(start_sec.value_or(0.0), 0.0);
  const double floor_seconds = std::floor(seconds);
  // The day wrap is done on the double, before the cast, so that very large starts still fit:
  // 90000 s leaves 3600 s, shown as 01:00:00:00.
  const auto whole = static_cast<uint64_t>(std::fmod(floor_seconds, kSecondsPerDay));
  const double fraction = seconds - floor_seconds;
  const double rate = fps > 0 ? fps : kMulticamLocalDefaultFps;
  // A start of 1.99 s at 25 fps has a fraction of 24.75 frames, which rounds to 25, a frame number
  // that does not exist; it is set to 0 and the result is 00:00:01:00.
  uint64_t frames = saturating_cast<uint64_t>(std::round(fraction * rate));
  if (static_cast<double>(frames) >= std::trunc(rate))
    frames = 0;  // no carry into the seconds
  return two_digits(whole / 3600) + ":" + two_digits((whole / 60) % 60) + ":" +
         two_digits(whole % 60) + ":" + two_digits(frames);
}

// Panes run side by side, so the longest one sets the length; gaps count like clips. Panes of 10 +
// 2.5 s and 8 s give 12,500,000.
uint64_t multicam_local_expected_us(const std::vector<std::vector<McLocalSegment>>& segments) {
  double longest = 0;
  for (const auto& pane : segments) {
    double sum = 0;
    for (const McLocalSegment& segment : pane)
      sum += segment.duration_sec.value_or(0.0);
    longest = std::max(longest, sum);
  }
  return saturating_cast<uint64_t>(longest * 1'000'000.0);
}

// Needs at least one pane, an entry in channels for each of them and, when names are burned in, an
// entry in request.panes too. The input numbers used in the graph rest on the order in which this
// function adds the inputs.
std::vector<std::string> build_multicam_local_args(
    const McLocalRenderRequest& request, const std::vector<std::vector<McLocalSegment>>& segments,
    const std::vector<uint32_t>& channels, const RenderVideoEncoder& encoder) {
  const double fps = multicam_local_fps(request);
  const std::string rate_text = fps_to_rational(fps);
  const OutputFrameRate rate = OutputFrameRate::of(fps);
  const size_t pane_count = segments.size();
  const std::vector<PaneRect> rects = mc_layout(pane_count);

  std::vector<std::string> args = {"-y", "-hide_banner", "-stats", "-progress", "pipe:1"};
  // ffmpeg numbers inputs by the order of their "-i" arguments, so this must grow by one with each
  // input added; a missed step would shift later references in the graph.
  size_t next_input = 0;

  // Clip inputs, each seeked to its first frame, and every pane's video plan.
  std::vector<PaneVideoPlan> plans(pane_count);
  // clip_starts runs parallel to the clips of a plan, whereas segment_inputs runs parallel to the
  // segments, gaps included.
  std::vector<std::vector<int64_t>> clip_starts(pane_count);
  std::vector<std::vector<size_t>> segment_inputs(pane_count);
  for (size_t p = 0; p < pane_count; ++p) {
    segment_inputs[p].resize(segments[p].size());
    int64_t position = 0;
    int64_t pending_gap = 0;
    for (size_t k = 0; k < segments[p].size(); ++k) {
      const McLocalSegment& segment = segments[p][k];
      const int64_t frames = frame_count(segment.duration_sec, fps);
      if (is_clip(segment)) {
        // The seek point is rounded to a whole frame like the durations. "-ss" goes before "-i"
        // and so acts on this input alone; a start of 0 needs none.
        const double start = static_cast<double>(frame_count(segment.source_start_sec, fps)) / fps;
        if (start > 0)
          args.insert(args.end(), {"-ss", fixed_text(start, 9)});
        args.insert(args.end(), {"-thread_queue_size", "1024"});
        add_input(args, segment.path);
        segment_inputs[p][k] = next_input;
        plans[p].clips.push_back({next_input, frames, pending_gap});
        clip_starts[p].push_back(position);
        ++next_input;
        pending_gap = 0;
      } else {
        // Neighbouring gaps add up until a clip takes them over or the pane ends.
        pending_gap = saturating_add(pending_gap, frames);
      }
      // Gaps move the position as well, which is what puts the following clip at its right frame.
      position = saturating_add(position, frames);
    }
    if (plans[p].clips.empty()) {
      plans[p].blank_frames = pending_gap;
    } else {
      plans[p].tail_gap_frames = pending_gap;
    }
  }

  // Silence for every gap, whatever the audio mode.
  for (size_t p = 0; p < pane_count; ++p) {
    // The silence takes the pane's channel layout, so that it matches the clips it is joined with.
    const std::string layout = pane_layout_name(channels[p]);
    for (size_t k = 0; k < segments[p].size(); ++k) {
      if (is_clip(segments[p][k]))
        continue;
      double seconds = std::max(segments[p][k].duration_sec.value_or(0.0), 0.0);
      if (fps > 0)
        seconds = snapped_seconds(seconds, fps);
      args.insert(args.end(), {"-f", "lavfi", "-t", fixed_text(seconds, 9), "-i",
                               "anullsrc=channel_layout=" + layout + ":sample_rate=48000"});
      segment_inputs[p][k] = next_input++;
    }
  }

  // The black canvas.
  int64_t total_frames = 0;
  // The longest pane sets the length of the picture; shorter panes show the black canvas after
  // their last clip.
  for (const PaneVideoPlan& plan : plans)
    total_frames = std::max(total_frames, plan.total_frames());
  // The canvas is made in the size of pane 0; fit_to_pane then brings each copy to its own pane's
  // size.
  const uint32_t canvas_w = rects.empty() ? kMulticamCanvasWidth : rects[0].width;
  const uint32_t canvas_h = rects.empty() ? kMulticamCanvasHeight : rects[0].height;
  // 250 frames at 25 fps ask for 274 ÷ 25 = 10.96 s of black. The spare keeps a duration rounded
  // to milliseconds from ending before the trim that sets the exact length.
  const double canvas_seconds =
      static_cast<double>(saturating_add(total_frames, kCanvasSpareFrames)) / fps;
  args.insert(args.end(), {"-f", "lavfi", "-t", fixed_text(canvas_seconds, 3), "-i",
                           "color=c=black:s=" + int_text(canvas_w) + "x" + int_text(canvas_h) +
                               ":r=" + rate_text});
  const size_t canvas_input = next_input++;

  std::optional<size_t> external_input;
  if (request.external_audio_path.has_value()) {
    add_input(args, *request.external_audio_path);
    external_input = next_input++;
  }

  // Video: one base per pane, each pane's clips laid over it at their frames, burn-ins, grid.
  std::string graph = "[" + int_text(canvas_input) + ":v]trim=end_frame=" + int_text(total_frames) +
                      ",setpts=PTS-STARTPTS,fps=" + rate_text + ",split=" + int_text(pane_count);
  for (size_t p = 0; p < pane_count; ++p)
    graph += "[canvas_raw_" + int_text(p) + "]";
  graph += ";";

  const std::string font = burn_in_font_file();
  for (size_t p = 0; p < pane_count; ++p) {
    const std::string pane = int_text(p);
    const std::string fit = fit_to_pane(rects[p]);
    // Holds the label of the pane's picture so far. With two clips in pane 0 it goes from p0_base
    // through p0_after0 to p0_pre, each overlay reading the previous result.
    std::string below = "p" + pane + "_base";
    graph += "[canvas_raw_" + pane + "]" + fit + "[" + below + "];";

    const std::vector<PaneClip>& clips = plans[p].clips;
    for (size_t k = 0; k < clips.size(); ++k) {
      const PaneClip& clip = clips[k];
      const int64_t start = clip_starts[p][k];
      const std::string trim =
          clip.frames > 0 ? "trim=start_frame=0:end_frame=" + int_text(clip.frames) + "," : "";
      const std::string label = "p" + pane + "_c" + int_text(k);
      const std::string out =
          k + 1 == clips.size() ? "p" + pane + "_pre" : "p" + pane + "_after" + int_text(k);
      // The cut counts frames of the output rate, so that a clip shot at another rate (or
      // at a variable one) lasts its duration.
      graph += "[" + int_text(clip.input) + ":v]setpts=PTS-STARTPTS,fps=" + rate_text + "," + trim +
               fit + ",setpts=PTS+" + fixed_text(rate.seconds(start), 9) + "/TB[" + label + "];";
      // eof_action=pass lets the picture below run on when the clip ends; the filter's default
      // would repeat the clip's last frame.
      graph += "[" + below + "][" + label + "]overlay=eof_action=pass:enable='" +
               overlay_window(rate, start, clip.frames) + "'[" + out + "];";
      below = out;
    }
    if (clips.empty()) {
      // Without clips the base is passed on unchanged, under the label that the last overlay would
      // have produced.
      graph += "[" + below + "]null[p" + pane + "_pre];";
      below = "p" + pane + "_pre";
    }

    std::string burn_in;
    // This flag governs both texts; burn_tc_start_sec then decides whether the timecode joins the
    // name.
    if (request.burn_in_camera_names) {
      burn_in = mc_overlay_drawtext(request.camera_corner.value_or("tl"),
                                    request.tc_corner.value_or("tr"), font, request.panes[p].label,
                                    request.burn_tc_start_sec.value_or(0.0), fps,
                                    request.burn_tc_start_sec.has_value());
      // The clauses begin with a comma for appending to a chain, but here they follow an input
      // label directly, where a leading comma would be a syntax error. The commas between clauses
      // stay.
      burn_in.erase(0, burn_in.find_first_not_of(','));
    }
    graph += "[" + below + "]" + (burn_in.empty() ? "null" : burn_in) + "[v" + pane + "];";
  }

  // xstack needs at least two inputs, so one pane is passed straight through.
  if (pane_count == 1) {
    graph += "[v0]null[grid]";
  } else {
    // Positions are listed in pane order, the same order as the input labels: two panes give
    // "0_0|640_0".
    std::string cells;
    for (size_t p = 0; p < pane_count; ++p) {
      graph += "[v" + int_text(p) + "]";
      if (p > 0)
        cells += "|";
      cells += int_text(rects[p].x) + "_" + int_text(rects[p].y);
    }
    // Cells that no pane covers (five panes on a 3 × 2 grid) are black, not left undefined.
    graph += "xstack=inputs=" + int_text(pane_count) + ":layout=" + cells + ":fill=black[grid]";
  }

  // Audio.
  const AtrimFn trim = [fps](std::optional<double> start, std::optional<double> duration) {
    return atrim_clause(fps, start, duration);
  };
  std::vector<std::string> audio_maps;
  if (request.audio_mode == "multi-track") {
    for (size_t p = 0; p < pane_count; ++p) {
      const std::string label = "a_pane_" + int_text(p);
      append_pane_audio(graph, segments, segment_inputs, trim, p, label);
      audio_maps.push_back("[" + label + "]");
    }
    if (external_input.has_value()) {
      // External audio is not seeked with "-ss", so here the trim receives the start as well. It
      // is cut to the source range of the first segment of pane 0, which must exist, and becomes
      // the last audio track.
      const McLocalSegment& first = segments[0][0];
      graph += ";[" + int_text(*external_input) + ":a:0]" +
               trim(first.source_start_sec, first.duration_sec) +
               "asetpts=PTS-STARTPTS,aresample=48000[a_ext]";
      audio_maps.push_back("[a_ext]");
    }
  } else {
    // An index beyond the panes selects the last one: 7 with four panes gives pane 3.
    const size_t pane = std::min<size_t>(request.audio_pane_index.value_or(0), pane_count - 1);
    append_pane_audio(graph, segments, segment_inputs, trim, pane, "a_main");
    audio_maps.push_back("[a_main]");
  }

  // Output streams follow the order of the maps: the picture first, then the audio tracks in the
  // order they were collected.
  args.insert(args.end(), {"-filter_complex", graph, "-map", "[grid]"});
  for (const std::string& label : audio_maps)
    args.insert(args.end(), {"-map", label});
  // The graph has already set the frame rate, so frames keep their timestamps and the output stage
  // neither repeats nor drops them.
  args.insert(args.end(), {"-fps_mode", "passthrough"});
  const std::vector<std::string> video = video_encoder_args(encoder);
  args.insert(args.end(), video.begin(), video.end());
  // An absent rate gives 3000, 50 is raised to 100 and 50000 lowered to 20000. The audio rate is
  // used as given.
  const uint32_t video_kbps = std::clamp(request.video_bitrate_kbps.value_or(kDefaultVideoKbps),
                                         kMinVideoKbps, kMaxVideoKbps);
  const uint32_t audio_kbps = request.audio_bitrate_kbps.value_or(kDefaultAudioKbps);
  // The rate buffer is twice the video rate, 6000k for 3000k. The output path stays last, because
  // ffmpeg applies the options before it to that file.
  args.insert(args.end(),
              {"-b:v", int_text(video_kbps) + "k", "-maxrate", int_text(video_kbps) + "k",
               "-bufsize", int_text(uint64_t{2} * video_kbps) + "k", "-pix_fmt", "yuv420p", "-c:a",
               "aac", "-b:a", int_text(audio_kbps) + "k", "-ar", "48000", "-timecode",
               multicam_local_container_timecode(request.container_tc_start_sec, fps), "-movflags",
               "+faststart", request.output_path});
  return args;
}

}  // namespace velkora
