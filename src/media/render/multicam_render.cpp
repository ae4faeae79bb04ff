/*
 * Renders several camera panes into one grid video with one audio track per pane by running ffmpeg
 * as a child process. The request is parsed and checked, the panes' channel counts are probed, and
 * an argument list is built around one large filter graph. Input numbers tie the two halves
 * together: the graph refers to inputs by position, so the arguments must list them in exactly the
 * order in which they were numbered. While ffmpeg runs, a background task turns its error output
 * into progress events and keeps the last lines, which become the failure message if the exit
 * status is bad.
 */
#include "media/render/multicam_render.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>

#include "common/command_error.h"
#include "common/log.h"
#include "common/number_text.h"
#include "common/process.h"
#include "common/utf8.h"
#include "media/probe/media_probes.h"
#include "media/render/burn_in_font.h"
#include "media/render/filter_escape.h"
#include "media/render/multicam_grid.h"
#include "media/render/render_output.h"
#include "media/tools/media_input.h"
#include "media/tools/tool_paths.h"
#include "shell/task_pool.h"

namespace velkora {

namespace {

constexpr const char* kProgressEvent = "multicam-render-progress";
constexpr const char* kLogTag = "multicam_render";
constexpr double kDefaultFps = 25.0;
// Both the ceiling and the value used when the request names no video bitrate.
constexpr uint32_t kMaxVideoKbps = 10000;
constexpr uint32_t kDefaultAudioKbps = 192;
// Used for panes made of gaps alone and for clips whose probe fails.
constexpr uint32_t kFallbackChannels = 2;
// More lines are kept than the failure message quotes; the cap bounds memory during long renders,
// since ffmpeg keeps printing progress.
constexpr size_t kErrorTailKept = 200;
constexpr size_t kErrorTailQuoted = 40;

double render_fps(const MulticamRenderRequest& request) {
  return request.output_fps.value_or(kDefaultFps);
}

// An empty url is the only mark of a gap; such a segment becomes generated black video plus
// generated silence.
bool is_gap(const McPaneSegment& segment) {
  return segment.url.empty();
}

// Pads to at least two digits: 7 gives "07", while 123 stays "123".
std::string two_digits(uint64_t value) {
  std::string text = int_text(value);
  return text.size() < 2 ? "0" + text : text;
}

// Scales a picture into the pane keeping its aspect ratio, centred on black, square pixels.
std::string fit_to_pane(const PaneRect& rect) {
  const std::string w = int_text(rect.width);
  const std::string h = int_text(rect.height);
  // Scaling fits the picture inside the pane and padding fills the rest. A 1440x1080 source in a
  // 960x540 pane becomes 720x540 with (960-720)/2 = 120 black columns on each side. Without
  // setsar, clips with different pixel shapes could not be joined by concat.
  return "scale=" + w + ":" + h + ":force_original_aspect_ratio=decrease,pad=" + w + ":" + h +
         ":(ow-iw)/2:(oh-ih)/2:black,setsar=1";
}

// The input index of every segment of every pane, and of every gap's silent filler.
struct InputNumbers {
  std::vector<size_t> first;                     // first input of each pane
  // Clips hold 0 here, which is also a real input number, so check is_gap before reading an entry.
  std::vector<std::vector<size_t>> gap_fillers;  // per pane and segment; only gaps are set
};

// Numbers all segments first, pane by pane, then the silent fillers in the same order. For panes
// {clip, gap} and {gap}, first is {0, 2}, the segments take inputs 0 to 2, and the fillers are {0,
// 3} and {4}. multicam_render_args adds its inputs in two matching passes; changing the order in
// one place only would connect streams to the wrong panes.
InputNumbers number_inputs(const std::vector<McPaneInput>& panes) {
  InputNumbers numbers;
  size_t next = 0;
  for (const McPaneInput& pane : panes) {
    numbers.first.push_back(next);
    next += pane.segments.size();
  }
  for (const McPaneInput& pane : panes) {
    std::vector<size_t>& fillers = numbers.gap_fillers.emplace_back(pane.segments.size(), 0);
    for (size_t k = 0; k < pane.segments.size(); ++k) {
      if (is_gap(pane.segments[k]))
        fillers[k] = next++;
    }
  }
  return numbers;
}

// Builds the whole -filter_complex text. Picture chains end in [v0], [v1] and so on, are stacked
// into [grid] and may pass through the watermark into [wm]; sound chains end in [a_pane_0],
// [a_pane_1] and so on. The caller maps these labels by name, so renaming one means changing
// multicam_render_args too. Every pane needs at least one segment.
std::string filter_graph(const MulticamRenderRequest& request, const InputNumbers& inputs,
                         std::string_view font_file) {
  const double fps = render_fps(request);
  const std::string fps_text = fixed_text(fps, 3);
  const std::vector<PaneRect> rects = mc_layout(request.panes.size());

  // Starts with a comma so that it can be appended to a chain, and stays empty when there is no
  // filter or it has no ffmpeg form.
  std::string look;
  if (request.burn_in_lut_filter) {
    if (const auto filters = mc_css_filter_to_ffmpeg(*request.burn_in_lut_filter))
      look = "," + *filters;
  }

  std::string graph;
  for (size_t p = 0; p < request.panes.size(); ++p) {
    const McPaneInput& pane = request.panes[p];
    const std::string pn = int_text(p);
    std::string overlays;
    if (request.burn_in_camera_names) {
      overlays = mc_overlay_drawtext(
          request.camera_corner.value_or("tl"), request.tc_corner.value_or("tr"), font_file,
          pane.label ? std::optional<std::string_view>(*pane.label) : std::nullopt,
          request.burn_tc_start_sec.value_or(0.0), fps, request.burn_tc_start_sec.has_value());
    }
    // Every segment is fitted into the pane first, so that the join sees one frame size.
    const auto segment_chain = [&](size_t k) {
      // Timestamps are reset to 0 before the rate conversion, so each piece starts at its own
      // beginning whatever its source timestamps were.
      return "[" + int_text(inputs.first[p] + k) + ":v]setpts=PTS-STARTPTS,fps=" + fps_text + "," +
             fit_to_pane(rects[p]);
    };
    const size_t count = pane.segments.size();
    if (count == 1) {
      graph += segment_chain(0) + look + overlays + "[v" + pn + "];";
      continue;
    }
    std::string labels;
    for (size_t k = 0; k < count; ++k) {
      const std::string label = "[vseg" + pn + "_" + int_text(k) + "]";
      graph += segment_chain(k) + label + ";";
      labels += label;
    }
    graph += labels + "concat=n=" + int_text(count) + ":v=1:a=0[paneraw" + pn + "];";
    // The look and the burn-ins are applied once, after the join, so that they see the pane's
    // continuous time instead of restarting with each segment. The null filter keeps the chain
    // valid when both are empty.
    graph += "[paneraw" + pn + "]null" + look + overlays + "[v" + pn + "];";
  }

  // xstack needs at least two inputs, so a single pane is just passed on under the label the later
  // steps expect.
  if (request.panes.size() == 1) {
    graph += "[v0]null[grid]";
  } else {
    std::string cells;
    for (size_t p = 0; p < request.panes.size(); ++p) {
      graph += "[v" + int_text(p) + "]";
      if (p > 0)
        cells += "|";
      // Cells are "x_y" pairs joined by "|", in pane order: panes at (0,0) and (960,0) give
      // "0_0|960_0".
      cells += int_text(rects[p].x) + "_" + int_text(rects[p].y);
    }
    graph += "xstack=inputs=" + int_text(request.panes.size()) + ":layout=" + cells +
             ":fill=black[grid]";
  }

  const std::string_view owner = request.watermark_text
                                     ? trim_unicode_whitespace(*request.watermark_text)
                                     : std::string_view();
  // Text of only whitespace counts as no watermark. The text shows for the first 15 seconds of
  // every 900: at t=905 the remainder is 5, so it is visible; at t=20 it is not. This step
  // consumes [grid], which is why the output must then map [wm].
  if (!owner.empty()) {
    graph += ";[grid]drawtext=fontfile='" + quoted_filter_value(font_file) + "':text='" +
             quoted_drawtext_text("Property of " + std::string(owner)) +
             "':x=(w-tw)/2:y=h-th-50:fontsize=34:fontcolor=white@0.4:box=1:boxcolor=black@0.15:"
             "boxborderw=10:enable='lt(mod(t\\,900)\\,15)'[wm]";
  }

  for (size_t p = 0; p < request.panes.size(); ++p) {
    const McPaneInput& pane = request.panes[p];
    const std::string pn = int_text(p);
    std::string labels;
    for (size_t k = 0; k < pane.segments.size(); ++k) {
      // A gap's picture input has no sound, so its audio comes from the separate filler input. A
      // clip gives its first audio stream and must have one, or ffmpeg rejects the graph.
      const std::string source = is_gap(pane.segments[k])
                                     ? int_text(inputs.gap_fillers[p][k]) + ":a"
                                     : int_text(inputs.first[p] + k) + ":a:0";
      const std::string label = "[aseg_" + pn + "_" + int_text(k) + "]";
      // The separator comes first because the picture part ends without one. Resampling brings the
      // clips to the 48 kHz rate of the silent fillers before they are joined.
      graph += ";[" + source + "]asetpts=PTS-STARTPTS,aresample=48000" + label;
      labels += label;
    }
    graph +=
        ";" + labels +
        (pane.segments.size() == 1 ? "anull"
                                   : "concat=n=" + int_text(pane.segments.size()) + ":v=0:a=1") +
        "[a_pane_" + pn + "]";
  }
  return graph;
}

// Events are best effort: a failed delivery never changes the render.
void send_progress(AppHandle& app, const json& payload) {
  try {
    app.emit(kProgressEvent, payload);
  } catch (...) {
  }
}

// The last lines of ffmpeg's error output, filled by the error task while ffmpeg runs.
struct StderrTail {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::deque<std::string> lines;

  void add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
    if (lines.size() > kErrorTailKept)
      lines.pop_front();
  }
  // Must run on every path out of the reading task, since last() waits for it without a time
  // limit.
  void finish() {
    std::lock_guard lock(mutex);
    done = true;
    cv.notify_all();
  }
  // Waits for the task to end, then joins the last `count` lines with line feeds.
  std::string last(size_t count) {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return done; });
    // Taking the smaller count keeps the start from wrapping below zero: with 12 lines and a count
    // of 40 it is 0, with 200 lines it is 160.
    const size_t from = lines.size() - std::min(count, lines.size());
    std::string text;
    for (size_t i = from; i < lines.size(); ++i) {
      if (i > from)
        text += "\n";
      text += lines[i];
    }
    return text;
  }
};

// Sends every non-empty line of ffmpeg's error output (ended by a line feed or a carriage
// return: progress lines end in "\r") as an "encoding" event and keeps the last ones.
void start_error_task(AppHandle& app, int stderr_fd, std::shared_ptr<StderrTail> tail) {
  // Reading while ffmpeg runs also keeps its error pipe from filling up, which would stall the
  // render. The task shares ownership of the tail, so the tail stays alive even if the caller
  // leaves early by an exception.
  spawn_task([&app, stderr_fd, tail] {
    try {
      read_lines(
          stderr_fd,
          [&](std::string&& line) {
            // The event goes out before the line is moved into the tail, which leaves the string
            // unusable.
            send_progress(app, json{{"step", "encoding"}, {"message", line}});
            tail->add(std::move(line));
          },
          LineReaderOptions{.split_on_cr = true, .skip_empty = true});
    } catch (...) {
      // What was read so far still makes the failure text.
    }
    tail->finish();
  });
}

// Returns one count per pane, in pane order, taken from the pane's first clip. The counts only
// shape the silence that fills gaps, so that it matches the sound around it.
std::vector<uint32_t> probe_pane_channels(const std::vector<McPaneInput>& panes) {
  std::vector<uint32_t> channels;
  for (const McPaneInput& pane : panes) {
    const auto clip = std::find_if(pane.segments.begin(), pane.segments.end(),
                                   [](const McPaneSegment& s) { return !is_gap(s); });
    uint32_t count = kFallbackChannels;
    if (clip != pane.segments.end()) {
      try {
        count = probe_track_channels(clip->url, 0);
      } catch (const std::exception&) {
        // A source that cannot be probed gets stereo gaps; ffmpeg reports real problems.
      }
    }
    channels.push_back(count);
  }
  return channels;
}

}  // namespace

std::string multicam_container_timecode(std::optional<double> start_sec, double fps) {
  double seconds = start_sec.value_or(0.0);
  // Written as a negated comparison so that NaN also becomes 0, as negative values do.
  if (!(seconds >= 0))
    seconds = 0;
  const double floor_seconds = std::floor(seconds);
  // Whole seconds wrap after a day, so 90000 becomes 3600 and reads 01:00:00. For the frames,
  // 3661.5 at 25 fps leaves 0.5 × 25 = 12.5, rounded to 13, giving "01:01:01:13".
  const auto whole = saturating_cast<uint64_t>(std::fmod(floor_seconds, 86400.0));
  const double fraction = seconds - floor_seconds;
  const double rate = fps > 0 ? fps : kDefaultFps;
  uint64_t frames = saturating_cast<uint64_t>(std::round(fraction * rate));
  if (static_cast<double>(frames) >= std::trunc(rate))
    frames = 0;
  return two_digits(whole / 3600) + ":" + two_digits((whole / 60) % 60) + ":" +
         two_digits(whole % 60) + ":" + two_digits(frames);
}

std::string multicam_channel_layout(uint32_t channels) {
  if (channels == 1)
    return "mono";
  if (channels == 2)
    return "stereo";
  // Other counts use ffmpeg's form for a bare number of channels: 6 gives "6c".
  return int_text(channels) + "c";
}

// Segments in a pane play one after another while panes play side by side, so lengths are summed
// within a pane and the longest wins. With a requested 10 seconds and a pane of 6 + 8, the result
// is 14. It is only reported in the "starting" event; the output itself is cut to duration_sec.
double multicam_expected_output_sec(const MulticamRenderRequest& request) {
  double expected = request.duration_sec;
  for (const McPaneInput& pane : request.panes) {
    double sum = 0;
    for (const McPaneSegment& segment : pane.segments)
      sum += segment.duration_sec;
    expected = std::max(expected, sum);
  }
  return expected;
}

std::vector<std::string> multicam_render_args(const MulticamRenderRequest& request,
                                              const std::vector<uint32_t>& pane_channels,
                                              const RenderVideoEncoder& encoder,
                                              std::string_view font_file) {
  const double fps = render_fps(request);
  const std::vector<PaneRect> rects = mc_layout(request.panes.size());
  const InputNumbers inputs = number_inputs(request.panes);

  std::vector<std::string> args = {"-y", "-hide_banner"};
  for (size_t p = 0; p < request.panes.size(); ++p) {
    for (const McPaneSegment& segment : request.panes[p].segments) {
      const std::string duration = fixed_text(segment.duration_sec, 3);
      if (is_gap(segment)) {
        // The black picture already has the pane's size and the render's rate. An ffmpeg input
        // option applies to the next -i, so -t must stand before it.
        args.insert(args.end(), {"-f", "lavfi", "-t", duration, "-i",
                                 "color=c=black:s=" + int_text(rects[p].width) + "x" +
                                     int_text(rects[p].height) + ":r=" + fixed_text(fps, 6)});
        continue;
      }
      const MediaInput input = media_input(segment.url);
      // Seeking before -i lets ffmpeg jump within the source instead of decoding everything up to
      // the start. A negative start is raised to 0.
      args.insert(args.end(),
                  {"-ss", fixed_text(std::max(segment.source_start_sec, 0.0), 3), "-t", duration});
      args.insert(args.end(), input.options.begin(), input.options.end());
      args.insert(args.end(), {"-i", input.source});
    }
  }
  // Second pass over the segments, adding one silent input per gap after all picture inputs, as
  // number_inputs counted them.
  for (size_t p = 0; p < request.panes.size(); ++p) {
    const uint32_t channels = p < pane_channels.size() ? pane_channels[p] : kFallbackChannels;
    for (const McPaneSegment& segment : request.panes[p].segments) {
      if (!is_gap(segment))
        continue;
      args.insert(args.end(), {"-f", "lavfi", "-t", fixed_text(segment.duration_sec, 3), "-i",
                               "anullsrc=channel_layout=" + multicam_channel_layout(channels) +
                                   ":sample_rate=48000"});
    }
  }

  // Must agree with the watermark test in filter_graph, because [wm] exists only when the text is
  // drawn.
  const bool watermark =
      request.watermark_text && !trim_unicode_whitespace(*request.watermark_text).empty();
  args.insert(args.end(), {"-filter_complex", filter_graph(request, inputs, font_file), "-map",
                           watermark ? "[wm]" : "[grid]"});
  for (size_t p = 0; p < request.panes.size(); ++p)
    args.insert(args.end(), {"-map", "[a_pane_" + int_text(p) + "]"});
  // Placed after the inputs, so it limits the output: panes that run longer are cut here.
  args.insert(args.end(), {"-t", fixed_text(request.duration_sec, 3)});
  // The graph's fps filters have already set the frame times, so the muxer is told to keep them as
  // they are.
  if (request.output_fps)
    args.insert(args.end(), {"-fps_mode", "passthrough"});

  const std::vector<std::string> video = video_encoder_args(encoder);
  args.insert(args.end(), video.begin(), video.end());
  // A request for 15000 is lowered to 10000, and the buffer size is then twice that, 20000k.
  const uint32_t video_kbps =
      std::min(request.video_bitrate_kbps.value_or(kMaxVideoKbps), kMaxVideoKbps);
  const uint32_t audio_kbps = request.audio_bitrate_kbps.value_or(kDefaultAudioKbps);
  args.insert(args.end(), {"-b:v",
                           int_text(video_kbps) + "k",
                           "-maxrate",
                           int_text(video_kbps) + "k",
                           "-bufsize",
                           int_text(uint64_t{video_kbps} * 2) + "k",
                           "-pix_fmt",
                           "yuv420p",
                           "-c:a",
                           "aac",
                           "-profile:a",
                           "aac_low",
                           "-b:a",
                           int_text(audio_kbps) + "k",
                           "-ar",
                           "48000",
                           "-timecode",
                           multicam_container_timecode(request.container_tc_start_sec, fps),
                           "-f",
                           "mov",
                           "-movflags",
                           "+faststart",
                           "-map_metadata",
                           "-1",
                           "-metadata",
                           "encoder=",
                           "-metadata",
                           "encoding_tool=",
                           "-metadata",
                           "handler_name=",
                           "-metadata:s:v:0",
                           "handler_name="});
  // Output audio streams follow the order of the -map options, so stream i belongs to pane i. A
  // pane without a label is titled by its position from 1: the first becomes "Cam 1".
  for (size_t i = 0; i < request.panes.size(); ++i) {
    const std::string stream = "-metadata:s:a:" + int_text(i);
    const std::string title = request.panes[i].label.value_or("Cam " + int_text(i + 1));
    args.insert(args.end(),
                {stream, "title=" + title, stream, "handler_name=", stream, "language=eng"});
  }
  // Comes last because ffmpeg applies the preceding output options to the file named after them.
  args.push_back(request.output_path);
  return args;
}

// Blocks until ffmpeg ends and returns the output path; the failures it detects itself are thrown
// as CommandError.
std::string multicam_render(const std::string& request_text, AppHandle& app) {
  MulticamRenderRequest request;
  try {
    request = read_json_text<MulticamRenderRequest>(request_text);
  } catch (const JsonReadError& e) {
    throw CommandError(std::string("Failed to parse multicam render request: ") + e.what());
  }
  if (request.panes.empty())
    throw CommandError("Multicam render needs at least 1 pane");
  // The negated test also refuses NaN.
  if (!(request.duration_sec > 0))
    throw CommandError("Multicam render duration must be > 0");
  for (size_t p = 0; p < request.panes.size(); ++p) {
    // Checked before the graph is built, since a pane without segments would yield a concat of
    // zero inputs.
    if (request.panes[p].segments.empty()) {
      throw CommandError("Pane " + int_text(p + 1) +
                         " has no segments \u2014 the frontend must supply at least one clip per "
                         "pane.");
    }
  }
  const std::filesystem::path folder = std::filesystem::path(request.output_path).parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // A folder that already exists is not an error.
    if (ec) {
      throw CommandError("Couldn't create output directory " + folder.string() + ": " +
                         os_error_text(ec.value()));
    }
  }
  for (const McPaneInput& pane : request.panes) {
    for (const McPaneSegment& segment : pane.segments) {
      if (is_gap(segment))
        continue;
      try {
        // Called only for its refusal. Doing this before probing turns a bad source into a command
        // error; the probe step would swallow the exception and fall back to stereo.
        media_input(segment.url);
      } catch (const UnsafeMediaSource& e) {
        throw CommandError(e.what());
      }
    }
  }

  const std::vector<uint32_t> channels = probe_pane_channels(request.panes);
  if (request.burn_in_lut_filter && request.burn_in_lut_name &&
      mc_css_filter_to_ffmpeg(*request.burn_in_lut_filter)) {
    log_info(kLogTag, "LUT burn-in active: " + *request.burn_in_lut_name);
  }
  const RenderVideoEncoder encoder = render_video_encoder();
  std::vector<std::string> args =
      multicam_render_args(request, channels, encoder, burn_in_font_file());
  log_info(kLogTag, "using video encoder: " + encoder.name);

  send_progress(app, json{{"step", "starting"},
                          {"durationSec", request.duration_sec},
                          {"expectedOutputSec", multicam_expected_output_sec(request)},
                          {"outputPath", request.output_path},
                          {"panes", request.panes.size()}});
  ProcessSpec spec{bundled_bin("ffmpeg"), std::move(args)};
  spec.stdout_mode = Stdio::Null;
  spec.stderr_mode = Stdio::Pipe;
  Child child = spawn_render_ffmpeg(spec);
  auto tail = std::make_shared<StderrTail>();
  // The reader must be started before the wait below, because ffmpeg could block on a full pipe
  // and never exit.
  start_error_task(app, child.take_stderr_fd(), tail);
  const ExitStatus status = child.wait();
  // Also needed on success: it waits until the task has sent its last "encoding" event, so none
  // can follow "complete" and the task no longer uses app after this function returns.
  const std::string last_lines = tail->last(kErrorTailQuoted);
  if (!status.success()) {
    throw CommandError("ffmpeg exited with status " + status.text() +
                       ".\n\nLast lines of stderr:\n" + last_lines);
  }

  const uint64_t bytes = rendered_output_size(request.output_path);
  send_progress(app, json{{"step", "complete"}, {"bytes", bytes}});
  return request.output_path;
}

void register_multicam_render_commands(CommandTable& table) {
  table.add("multicam_render", CommandKind::Async, [](const Args& args, CommandContext& ctx) {
    // The argument is a string that itself holds JSON, parsed inside multicam_render.
    const auto request = args.get<std::string>("request");
    return Answer::of(json(multicam_render(request, ctx.app)));
  });
}

}  // namespace velkora
