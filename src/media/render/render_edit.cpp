/*
 * Joins the segments of an edit into one MP4 with a single ffmpeg run. The request is parsed and
 * checked, then turned into input arguments with a concat graph, followed by encoder and output
 * arguments. While ffmpeg runs, a relay task sends its error output on as events and collects the
 * same text. The command waits for the process first and the relay second, so a failure message
 * holds everything the relay read. On success the size of the output file goes into the closing
 * event.
 */
#include "media/render/render_edit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>

#include "common/command_error.h"
#include "common/number_text.h"
#include "common/process.h"
#include "common/utf8.h"
#include "media/render/render_output.h"
#include "media/tools/media_input.h"
#include "media/tools/tool_paths.h"
#include "shell/task_pool.h"

namespace velkora {

namespace {

constexpr const char* kProgressEvent = "render-progress";
// These defaults apply only where the request leaves a bitrate or the timecode out.
constexpr uint32_t kDefaultVideoKbps = 2800;
constexpr uint32_t kDefaultAudioKbps = 192;
constexpr const char* kDefaultTimecode = "01:00:00:00";

// Events are best effort: a failed delivery never changes the render.
void send_progress(AppHandle& app, const json& payload) {
  try {
    app.emit(kProgressEvent, payload);
  } catch (...) {
  }
}

// What the error relay read, handed back to the command when the relay ends.
struct RelayResult {
  std::mutex mutex;
  std::condition_variable cv;
  // Set under the mutex after text is filled in, so whoever sees it true also sees the complete
  // text.
  bool done = false;
  std::string text;
};

// Sends every line of ffmpeg's standard error as an "encoding" event (without its line feed and
// a carriage return before it; carriage returns inside a line stay) and keeps everything read,
// line ends included, for a failure message.
void start_error_relay(AppHandle& app, int stderr_fd, std::shared_ptr<RelayResult> result) {
  spawn_task([&app, stderr_fd, result] {
    std::string text;
    try {
      read_lines(
          stderr_fd,
          [&](std::string&& line) {
            text += line;
            std::string_view message = line;
            // Tested before the lone line feed, which would otherwise leave the carriage return in
            // the message: "a\r\n" becomes "a", and "a\rb\n" becomes "a\rb".
            if (message.ends_with("\r\n")) {
              message.remove_suffix(2);
            } else if (message.ends_with('\n')) {
              message.remove_suffix(1);
            }
            send_progress(app, json{{"step", "encoding"}, {"message", message}});
          },
          LineReaderOptions{.keep_endings = true});
    } catch (...) {
      // A failed relay is not reported; the command still gets what was read.
    }

    // Reached after a failed read as well, because of the catch above. Without that,
    // wait_for_relay would never wake up.
    std::lock_guard lock(result->mutex);
    result->text = std::move(text);
    result->done = true;
    result->cv.notify_all();
  });
}

// Waits without a time limit and moves the text out, so it is meant to be called once per result.
std::string wait_for_relay(RelayResult& result) {
  std::unique_lock lock(result.mutex);
  result.cv.wait(lock, [&] { return result.done; });
  return std::move(result.text);
}

}  // namespace

// For two segments the result is "[0:v:0][0:a:0][1:v:0][1:a:0]concat=n=2:v=1:a=1[v][a]". Input k
// has to be segment k, which holds because render_edit_input_args adds one input per segment in
// the same order.
std::string render_edit_filter_graph(size_t segment_count) {
  std::string graph;
  for (size_t k = 0; k < segment_count; ++k) {
    const std::string n = int_text(k);
    graph += "[" + n + ":v:0][" + n + ":a:0]";
  }
  graph += "concat=n=" + int_text(segment_count) + ":v=1:a=1[v][a]";
  return graph;
}

// Throws UnsafeMediaSource from media_input, which render_edit turns into a CommandError.
std::vector<std::string> render_edit_input_args(const RenderEditRequest& request) {
  std::vector<std::string> args = {"-y", "-hide_banner"};
  for (const RenderEditSegment& segment : request.segments) {
    const MediaInput input = media_input(segment.url);
    // An out point at or before the in point still gives a cut of one millisecond: in 5 and out 5
    // become "-ss 5.000 -t 0.001".
    const double duration = std::max(segment.out_sec - segment.in_sec, 0.001);
    // ffmpeg applies options to the next file named after them, so the seek, the length and the
    // source's own options must all stand before this segment's "-i".
    args.insert(args.end(), {"-ss", fixed_text(segment.in_sec, 3), "-t", fixed_text(duration, 3)});
    args.insert(args.end(), input.options.begin(), input.options.end());
    args.insert(args.end(), {"-i", input.source});
  }
  // The labels [v] and [a] are the outputs of the concat graph; mapping them by name keeps the
  // streams of the single inputs out of the file.
  args.insert(args.end(), {"-filter_complex", render_edit_filter_graph(request.segments.size()),
                           "-map", "[v]", "-map", "[a]"});
  return args;
}

// Must be appended after the input arguments, because its options describe the output file and its
// last element is the output path.
std::vector<std::string> render_edit_output_args(const RenderEditRequest& request,
                                                 const RenderVideoEncoder& encoder) {
  std::vector<std::string> args = video_encoder_args(encoder);
  const uint32_t video_kbps = request.video_bitrate_kbps.value_or(kDefaultVideoKbps);
  const uint32_t audio_kbps = request.audio_bitrate_kbps.value_or(kDefaultAudioKbps);
  args.insert(args.end(), {"-b:v", int_text(video_kbps) + "k", "-pix_fmt", "yuv420p", "-c:a", "aac",
                           "-b:a", int_text(audio_kbps) + "k", "-ar", "48000", "-timecode",
                           request.timecode.value_or(kDefaultTimecode), "-movflags", "+faststart",
                           request.output_path});
  return args;
}

std::string render_edit(const std::string& request_text, AppHandle& app) {
  RenderEditRequest request;
  try {
    request = read_json_text<RenderEditRequest>(request_text);
  } catch (const JsonReadError& e) {
    throw CommandError(std::string("Failed to parse render request: ") + e.what());
  }
  const size_t count = request.segments.size();
  if (count == 0)
    throw CommandError("No segments to render");
  // 200 segments pass and 201 are refused. The message spells the limit out as text, so a change
  // of kRenderEditMaxSegments needs a change there too.
  if (count > kRenderEditMaxSegments) {
    throw CommandError("This sequence has " + int_text(count) +
                       " segments \u2014 too many to render as one MP4 (limit 200). Trim it down, "
                       "or export AAF instead.");
  }

  // A folder that cannot be made is reported by ffmpeg when it opens the output.
  const std::filesystem::path parent = std::filesystem::path(request.output_path).parent_path();
  if (!parent.empty()) {
    std::error_code ignored;
    std::filesystem::create_directories(parent, ignored);
  }

  std::vector<std::string> args;
  // The arguments are built before the "starting" event, so a refused source fails without any
  // event having been sent.
  try {
    args = render_edit_input_args(request);
  } catch (const UnsafeMediaSource& e) {
    throw CommandError(e.what());
  }
  const std::vector<std::string> output = render_edit_output_args(request, render_video_encoder());
  args.insert(args.end(), output.begin(), output.end());

  send_progress(app, json{{"step", "starting"}, {"segments", count}});
  ProcessSpec spec{bundled_bin("ffmpeg"), std::move(args)};
  spec.stdout_mode = Stdio::Pipe;
  spec.stderr_mode = Stdio::Pipe;
  Child child = spawn_render_ffmpeg(spec);

  auto relay = std::make_shared<RelayResult>();
  start_error_relay(app, child.take_stderr_fd(), relay);
  drain_pipe(child.take_stdout_fd());  // ffmpeg writes nothing here; drained so it never blocks
  // Both pipes are already being read at this point; otherwise ffmpeg could block on a full one
  // and this wait would not end.
  const ExitStatus status = child.wait();
  const std::string error_text = wait_for_relay(*relay);
  if (!status.success()) {
    throw CommandError("ffmpeg exited with status " + status.text() + ": " + error_text);
  }

  // Throws for an unreadable or empty file, so "complete" is sent only when there is output to
  // show for it.
  const uint64_t bytes = rendered_output_size(request.output_path);
  send_progress(app, json{{"step", "complete"}, {"bytes", bytes}});
  return request.output_path;
}

void register_render_edit_commands(CommandTable& table) {
  table.add("render_edit", CommandKind::Async, [](const Args& args, CommandContext& ctx) {
    const auto request = args.get<std::string>("request");
    // The page receives the output path as a JSON string.
    return Answer::of(json(render_edit(request, ctx.app)));
  });
}

}  // namespace velkora
