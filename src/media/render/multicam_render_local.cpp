/*
 * Renders a grid of local files with one ffmpeg process and reports on it through progress events.
 * The command thread parses the request, builds the arguments and starts ffmpeg. Three tasks then
 * read its two pipes and wait for its exit, and they meet the command in a mutex-guarded RenderRun
 * held by shared_ptr. The command waits for the exit, or with a job id also watches a cancel flag,
 * and then gives the pipes a limited time to drain. Only after that does it send the closing
 * "complete" or "cancelled" event.
 */
#include "media/render/multicam_render_local.h"

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "common/command_error.h"
#include "common/log.h"
#include "common/number_text.h"
#include "common/process.h"
#include "media/jobs/export_jobs.h"
#include "media/probe/media_probes.h"
#include "media/render/multicam_local.h"
#include "media/tools/media_input.h"
#include "media/tools/tool_paths.h"
#include "media/tools/video_encoder.h"
#include "shell/task_pool.h"
#include "shell/trace.h"

namespace velkora {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kLogTag = "multicam_render_local";
// Up to 40 lines of error output are kept and logged, but the error given to the caller quotes
// only the last 8 of them.
constexpr size_t kErrorTailLines = 40;
constexpr size_t kFailureTextLines = 8;
// Stands in for the channel count when a pane has no file to probe or when the probe throws.
constexpr uint32_t kAssumedChannels = 2;
// How long the command waits for ffmpeg's pipes to reach their end once ffmpeg has exited;
// only a process that inherited them (none of ffmpeg's own) keeps them open longer.
constexpr auto kPipeDrainLimit = std::chrono::seconds(2);

// Events are best effort: a failed delivery never changes the render.
void send_progress(AppHandle& app, const std::string& line) {
  try {
    app.emit(kMulticamLocalProgressEvent, json(line));
  } catch (...) {
  }
}

// What the render shares with its tasks: the end of ffmpeg and of its two pipes, and the last
// lines of its error output.
struct RenderRun {
  // Guards exit, open_pipes and error_tail, which the tasks write while the command reads them.
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<ExitStatus> exit;
  // Must equal the number of reader tasks in start_tasks, each of which calls pipe_closed once.
  // With a higher number, wait_for_pipes would run to its time limit on every render.
  int open_pipes = 2;
  std::deque<std::string> error_tail;

  void pipe_closed() {
    std::lock_guard lock(mutex);
    --open_pipes;
    changed.notify_all();
  }
  void wait_for_pipes() {
    std::unique_lock lock(mutex);
    // Running out of time is not an error here: the command goes on with the lines read so far.
    changed.wait_for(lock, kPipeDrainLimit, [this] { return open_pipes == 0; });
  }
  ExitStatus wait_for_exit() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return exit.has_value(); });
    return *exit;
  }
  // The exit status, once ffmpeg has exited by `deadline`.
  std::optional<ExitStatus> wait_for_exit_until(Clock::time_point deadline) {
    std::unique_lock lock(mutex);
    // Returns an empty optional when the deadline passes first, which the cancel loop takes as its
    // cue to look at the flag.
    changed.wait_until(lock, deadline, [this] { return exit.has_value(); });
    return exit;
  }
  std::vector<std::string> tail_lines() {
    std::lock_guard lock(mutex);
    return {error_tail.begin(), error_tail.end()};
  }
};

// Starts one task per pipe and one for the exit. Both pipes are read at the same time because
// ffmpeg would block once a pipe nobody reads is full. A reader can outlast the command when the
// drain limit runs out, so run is shared; app is captured by reference and must outlive the tasks.
void start_tasks(const std::shared_ptr<Child>& child, const std::shared_ptr<RenderRun>& run,
                 AppHandle& app) {
  const int out_fd = child->take_stdout_fd();
  const int err_fd = child->take_stderr_fd();
  spawn_task([out_fd, run, &app] {
    read_lines(out_fd, [&](std::string&& line) { send_progress(app, line); });
    run->pipe_closed();
  });
  spawn_task([err_fd, run] {
    read_lines(err_fd, [&](std::string&& line) {
      std::lock_guard lock(run->mutex);
      run->error_tail.push_back(std::move(line));
      // The 41st line pushes out the first, so memory stays bounded however much ffmpeg writes.
      if (run->error_tail.size() > kErrorTailLines)
        run->error_tail.pop_front();
    });
    run->pipe_closed();
  });
  // The task shares ownership of the child, because the command may call kill on it while this
  // wait is still in progress.
  spawn_task([child, run] {
    const ExitStatus status = child->wait();
    std::lock_guard lock(run->mutex);
    run->exit = status;
    run->changed.notify_all();
  });
}

// Joins the lines from index `from` on, with no line feed at the end: {"a", "b", "c"} from 1 gives
// "b\nc". An index past the end gives an empty text.
std::string joined(const std::vector<std::string>& lines, size_t from) {
  std::string text;
  for (size_t i = from; i < lines.size(); ++i) {
    if (i > from)
      text += '\n';
    text += lines[i];
  }
  return text;
}

// Gives one count per pane, in pane order. The first segment that has a path decides for its whole
// pane; later segments are not probed.
std::vector<uint32_t> pane_channel_counts(const std::vector<std::vector<McLocalSegment>>& panes) {
  std::vector<uint32_t> counts;
  counts.reserve(panes.size());
  for (const auto& segments : panes) {
    uint32_t channels = kAssumedChannels;
    for (const McLocalSegment& segment : segments) {
      if (segment.path.empty())
        continue;
      try {
        // A failed probe does not stop the render; the pane falls back to two channels.
        channels = probe_track_channels(segment.path, 0);
      } catch (const std::exception&) {
        channels = kAssumedChannels;
      }
      break;
    }
    counts.push_back(channels);
  }
  return counts;
}

}  // namespace

// Returns normally only when ffmpeg succeeds; bad input, a failed start, a failed run and a cancel
// are thrown as CommandError.
void multicam_render_local(const std::string& request_text, AppHandle& app) {
  McLocalRenderRequest request;
  try {
    request = read_json_text<McLocalRenderRequest>(request_text);
  } catch (const JsonReadError& e) {
    throw CommandError(std::string("Bad request JSON: ") + e.what());
  }
  if (request.panes.empty())
    throw CommandError("No panes");

  // Stays empty without a job id, and that later selects the plain wait that cannot be cancelled.
  CancelFlag cancel;
  std::optional<ExportJobGuard> job;
  if (request.job_id.has_value()) {
    // Registered before the folder, encoder and probe work, so that the flag already exists while
    // those steps run. It is not read until ffmpeg has started.
    cancel = register_export_job(*request.job_id, request.output_path);
    job.emplace(*request.job_id);
  }

  const fs::path folder = fs::path(request.output_path).parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
      throw CommandError("Failed to create output directory " + folder.string() + ": " +
                         os_error_text(ec.value()));
    }
  }

  const RenderVideoEncoder encoder = render_video_encoder();

  std::vector<std::vector<McLocalSegment>> segments;
  segments.reserve(request.panes.size());
  for (size_t p = 0; p < request.panes.size(); ++p) {
    segments.push_back(resolved_segments(request.panes[p]));
    if (segments.back().empty()) {
      // The pane number in the message counts from 0, so the first pane is "Pane 0".
      throw CommandError("Pane " + int_text(p) + " has no segments (label \"" +
                         request.panes[p].label + "\")");
    }
  }

  const std::vector<uint32_t> channels = pane_channel_counts(segments);
  std::vector<std::string> args;
  try {
    args = build_multicam_local_args(request, segments, channels, encoder);
  } catch (const UnsafeMediaSource& e) {
    throw CommandError(e.what());
  }
  log_info(kLogTag, "encoder=" + encoder.name +
                        " mode=" + request.audio_mode.value_or("single-source") +
                        " panes=" + int_text(request.panes.size()));
  // Sent before ffmpeg starts, so the expected length goes out ahead of the first progress line.
  send_progress(app, "expected_output_us=" + int_text(multicam_local_expected_us(segments)));

  ProcessSpec spec{bundled_bin("ffmpeg"), std::move(args)};
  spec.stdout_mode = Stdio::Pipe;
  spec.stderr_mode = Stdio::Pipe;
  std::shared_ptr<Child> child;
  try {
    child = std::make_shared<Child>(Child::spawn(spec));
  } catch (const SpawnError& e) {
    throw CommandError(std::string("ffmpeg failed to spawn: ") + e.what());
  }
  const auto run = std::make_shared<RenderRun>();
  start_tasks(child, run, app);

  std::optional<ExitStatus> status;
  if (!cancel) {
    status = run->wait_for_exit();
  } else {
    // The flag is first read one period after the start, then once per period.
    Clock::time_point tick = Clock::now();
    while (!status) {
      tick += kMulticamLocalCancelPoll;
      // Deadlines are absolute, at 200 ms, 400 ms, 600 ms and so on after the start, so time spent
      // in the loop does not add up. An exit seen within a period wins over a cancel made in that
      // same period.
      status = run->wait_for_exit_until(tick);
      if (!status && cancel->load(std::memory_order_acquire))
        break;
    }
  }

  // No status means that the loop above was left through the cancel flag. That flag exists only
  // for a request with a job id, which is why job_id can be dereferenced below.
  if (!status) {
    child->kill();
    // The exit must come before the removal, or ffmpeg could still be writing to the file being
    // deleted.
    run->wait_for_exit();
    run->wait_for_pipes();  // no progress event after "cancelled"
    std::error_code ignored;
    fs::remove(request.output_path, ignored);
    core_trace("export", "aborted_render",
               json{{"deletedPartial", request.output_path}, {"jobId", *request.job_id}});
    // Ends the job guard before the page hears of the cancel.
    job.reset();
    send_progress(app, "cancelled");
    throw CommandError("cancelled");
  }

  // Let the readers reach the end of ffmpeg's output: the last progress lines go out before
  // "complete", and a failure quotes ffmpeg's last words.
  run->wait_for_pipes();
  if (status->success()) {
    send_progress(app, "complete");
    return;
  }
  const std::string tail = joined(run->tail_lines(), 0);
  log_error(kLogTag, "ffmpeg failed (status=" + status->text() + "). stderr tail:\n" + tail);
  throw CommandError("ffmpeg exited with status " + status->text() + "\n\n" +
                     last_lines(tail, kFailureTextLines));
}

void register_multicam_local_commands(CommandTable& table) {
  // The answer carries no data: success is a null answer, and failure is the thrown CommandError.
  table.add("multicam_render_local", CommandKind::Async, [](const Args& args, CommandContext& ctx) {
    const auto request = args.get<std::string>("request");
    multicam_render_local(request, ctx.app);
    return Answer::null();
  });
}

}  // namespace velkora
