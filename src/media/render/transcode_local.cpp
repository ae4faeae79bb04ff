/*
 * Transcodes one source with ffmpeg and describes the file that came out. The command picks an
 * encoder that this ffmpeg lists, announces the expected length if it can be probed, and starts
 * the process. One task turns standard output into progress events, while another keeps the last
 * error lines in an ErrorTail. After the exit the command gives both readers a limited time to
 * finish, then either throws with the last error lines or probes the output for the result.
 */
#include "media/render/transcode_local.h"

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <memory>

#include "common/command_error.h"
#include "common/number_text.h"
#include "common/process.h"
#include "common/utf8.h"
#include "media/probe/output_probe.h"
#include "media/tools/tool_paths.h"
#include "media/tools/video_encoder.h"
#include "shell/task_pool.h"

namespace velkora {
namespace {

constexpr size_t kFailureTailLines = 8;
constexpr uint32_t kDefaultAudioBitrateKbps = 192;
// How long the command waits, once ffmpeg has exited, for its pipes to be read to their end.
// They close with ffmpeg, unless something ffmpeg started still holds them.
constexpr auto kPipeDrainLimit = std::chrono::seconds(5);

// An absent value becomes an explicit null, so the key is still present in the answer.
template <class T>
ordered_json optional_json(const std::optional<T>& value) {
  return value.has_value() ? ordered_json(*value) : ordered_json(nullptr);
}

void emit_progress(AppHandle& app, const std::string& id, std::string line) {
  try {
    app.emit(kTranscodeProgressEvent, json{{"id", id}, {"line", std::move(line)}});
  } catch (...) {
    // A failed event changes nothing for the transcode.
  }
}

// The two tasks that read ffmpeg's pipes, and when they have reached the end.
class PipeReaders {
 public:
  void finished() {
    // Called once by each reader as its last step; the command thread reads the counter under the
    // same lock.
    std::lock_guard lock(mutex_);
    --running_;
    cv_.notify_all();
  }
  void wait_for_end() {
    std::unique_lock lock(mutex_);
    // The outcome is ignored: after the limit the command carries on with whatever has been read.
    cv_.wait_for(lock, kPipeDrainLimit, [&] { return running_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  // Must match the number of reader tasks that transcode_local_file starts.
  int running_ = 2;
};

std::string encoder_listing() {
  try {
    const CapturedOutput out =
        run_capture(ProcessSpec{bundled_bin("ffmpeg"), {"-hide_banner", "-encoders"}});
    return utf8_lossy(out.stdout_bytes);
  } catch (const SpawnError& e) {
    throw CommandError(std::string("ffmpeg -encoders failed: ") + e.what());
  }
}

std::optional<uint64_t> probe_expected_output_us(const MediaInput& input) {
  // These options make ffprobe print the bare duration in seconds, without a section wrapper or a
  // key, which is the form expected_output_us parses.
  std::vector<std::string> args{
      "-v", "error", "-show_entries", "format=duration", "-of", "default=nw=1:nk=1"};
  args.insert(args.end(), input.options.begin(), input.options.end());
  args.push_back(input.source);
  try {
    return expected_output_us(
        utf8_lossy(run_capture(ProcessSpec{bundled_bin("ffprobe"), std::move(args)}).stdout_bytes));
  } catch (const SpawnError&) {
    // The length only feeds a progress event, so an ffprobe that cannot be started does not stop
    // the transcode.
    return std::nullopt;
  }
}

// Unlike a failed probe of the output, a failed size lookup does not throw; the result then
// reports 0 bytes.
uint64_t file_size_or_zero(const std::string& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0)
    return 0;
  return static_cast<uint64_t>(status.st_size);
}

}  // namespace

// The keys come out in the order they are set here, since ordered_json keeps insertion order.
ordered_json to_json(const TranscodeLocalResult& r) {
  ordered_json out = ordered_json::object();
  out["outputPath"] = r.output_path;
  out["sizeBytes"] = r.size_bytes;
  out["codecName"] = r.codec_name;
  out["profile"] = optional_json(r.profile);
  out["level"] = optional_json(r.level);
  out["codecTagString"] = optional_json(r.codec_tag_string);
  out["pixFmt"] = optional_json(r.pix_fmt);
  out["width"] = optional_json(r.width);
  out["height"] = optional_json(r.height);
  out["allIntra"] = r.all_intra;
  out["contentType"] = r.content_type;
  return out;
}

// Runs on the reader task while the command may call last, hence the lock. The oldest lines are
// dropped first once kCapacity is exceeded.
void ErrorTail::push(std::string line) {
  std::lock_guard lock(mutex_);
  lines_.push_back(std::move(line));
  while (lines_.size() > kCapacity)
    lines_.pop_front();
}

std::vector<std::string> ErrorTail::last(size_t count) const {
  std::lock_guard lock(mutex_);
  // With 12 lines held and a count of 8, skip is 4. With 5 lines held it is 0; the comparison is
  // needed because the unsigned subtraction would otherwise wrap around.
  const size_t skip = lines_.size() > count ? lines_.size() - count : 0;
  return std::vector<std::string>(lines_.begin() + static_cast<std::ptrdiff_t>(skip), lines_.end());
}

// Prefers the requested encoder and tries its software equivalent only when the listing does not
// contain it. Nothing is returned when neither name occurs. The test is a plain text search over
// the whole listing.
std::optional<std::string> choose_video_encoder(std::string_view requested,
                                                std::string_view listing) {
  if (listing.find(requested) != std::string_view::npos)
    return std::string(requested);
  const std::optional<std::string> software = software_equivalent_encoder(requested);
  if (software.has_value() && listing.find(*software) != std::string_view::npos)
    return software;
  return std::nullopt;
}

// Turns ffprobe's seconds into microseconds: "12.5\n" gives 12500000. Text that does not parse
// gives no value, which is different from 0: the caller sends no event for the former and an event
// with 0 for the latter.
std::optional<uint64_t> expected_output_us(std::string_view duration_output) {
  const std::optional<double> seconds =
      parse_double(trim_unicode_whitespace(utf8_lossy(duration_output)));
  if (!seconds.has_value())
    return std::nullopt;
  const double micros = *seconds * 1000000.0;
  // Written as a negated comparison because every comparison with NaN is false, so "micros <= 0"
  // would let NaN through to the cast.
  if (!(micros > 0))
    return 0;  // negative, zero or NaN
  return saturating_cast<uint64_t>(micros);
}

// The order matters to ffmpeg: the source's own options stand before "-i", the output options
// after it, and the output path last.
std::vector<std::string> transcode_ffmpeg_args(const TranscodeLocalRequest& r,
                                               const MediaInput& input, std::string_view encoder) {
  std::vector<std::string> args{"-y"};
  args.insert(args.end(), input.options.begin(), input.options.end());
  args.insert(args.end(), {"-i", input.source});
  if (r.scale_height.has_value())
    args.insert(args.end(), {"-vf", "scale=-2:" + int_text(*r.scale_height)});
  args.insert(args.end(), {"-c:v", std::string(encoder)});
  // A bitrate takes precedence; when both are given, the quality value is not passed on.
  if (r.bitrate_kbps.has_value()) {
    args.insert(args.end(), {"-b:v", int_text(*r.bitrate_kbps) + "k"});
  } else if (r.quality_vt.has_value()) {
    args.insert(args.end(), {"-q:v", plain_decimal_text(*r.quality_vt)});
  }
  if (r.gop.has_value())
    args.insert(args.end(), {"-g", int_text(*r.gop)});
  if (r.profile.has_value())
    args.insert(args.end(), {"-profile:v", *r.profile});
  if (r.pix_fmt.has_value())
    args.insert(args.end(), {"-pix_fmt", *r.pix_fmt});
  if (r.force_rec709) {
    args.insert(args.end(), {"-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc",
                             "bt709", "-color_range", "tv"});
  }
  if (r.tag.has_value())
    args.insert(args.end(), {"-tag:v", *r.tag});
  if (r.audio_mode == "none") {
    args.push_back("-an");
  } else if (r.audio_mode == "copy") {
    args.insert(args.end(), {"-c:a", "copy"});
  } else {
    args.insert(args.end(),
                {"-c:a", "aac", "-b:a",
                 int_text(r.audio_bitrate_kbps.value_or(kDefaultAudioBitrateKbps)) + "k"});
  }
  // Placed after the options built above, so for an option given twice ffmpeg takes the value from
  // here.
  if (r.extra_args.has_value())
    args.insert(args.end(), r.extra_args->begin(), r.extra_args->end());
  // Progress goes to standard output as key=value lines, which the first reader task forwards.
  // Without -nostats the status display would also go to standard error, among the lines kept for
  // a failure message.
  args.insert(args.end(), {"-progress", "pipe:1", "-nostats", r.output_path});
  return args;
}

TranscodeLocalResult transcode_local_file(AppHandle& app, const std::string& request_json) {
  TranscodeLocalRequest request;
  try {
    request = read_json_text<TranscodeLocalRequest>(request_json);
  } catch (const JsonReadError& e) {
    throw CommandError(std::string("bad transcode request: ") + e.what());
  }
  MediaInput input;
  try {
    input = media_input(request.input_path);
  } catch (const UnsafeMediaSource& e) {
    throw CommandError(e.what());
  }

  // May differ from the requested encoder, so the code below uses this value for the arguments and
  // the content type.
  const std::optional<std::string> encoder =
      choose_video_encoder(request.video_encoder, encoder_listing());
  if (!encoder.has_value()) {
    throw CommandError("encoder '" + request.video_encoder +
                       "' is not available in this build (VideoToolbox-only LGPL ffmpeg)");
  }

  // Sent before ffmpeg starts, ahead of its first progress line.
  if (const auto expected = probe_expected_output_us(input); expected.has_value()) {
    emit_progress(app, request.id, "expected_output_us=" + int_text(*expected));
  }

  ProcessSpec spec{bundled_bin("ffmpeg"), transcode_ffmpeg_args(request, input, *encoder)};
  spec.stdout_mode = Stdio::Pipe;
  spec.stderr_mode = Stdio::Pipe;
  std::optional<Child> child;
  try {
    child.emplace(Child::spawn(spec));
  } catch (const SpawnError& e) {
    throw CommandError(std::string("ffmpeg failed to spawn: ") + e.what());
  }

  // Shared with the tasks because a reader can still be running after the drain limit, when this
  // function has already returned.
  auto readers = std::make_shared<PipeReaders>();
  auto tail = std::make_shared<ErrorTail>();
  // The id is copied for the same reason, while app is only referenced and must outlive the task.
  // The descriptor is taken from the child here, before the task runs.
  spawn_task([&app, readers, id = request.id, fd = child->take_stdout_fd()] {
    read_lines(fd, [&](std::string&& line) { emit_progress(app, id, std::move(line)); });
    readers->finished();
  });
  spawn_task([readers, tail, fd = child->take_stderr_fd()] {
    read_lines(fd, [&](std::string&& line) { tail->push(std::move(line)); });
    readers->finished();
  });

  const ExitStatus status = child->wait();
  // Comes before the tail is read and before "complete" is sent, so that the last error lines are
  // included and the last progress lines go out first.
  readers->wait_for_end();
  if (!status.success()) {
    std::string text = "ffmpeg exited with status " + status.text() + "\n\n";
    const std::vector<std::string> lines = tail->last(kFailureTailLines);
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i > 0)
        text += '\n';
      text += lines[i];
    }
    throw CommandError(text);
  }

  // The result describes the file as written, not as requested: codec, profile, size and pixel
  // format come from this probe.
  const ProbedVideo video = ffprobe_video_stream(request.output_path);
  TranscodeLocalResult result;
  result.output_path = request.output_path;
  result.size_bytes = file_size_or_zero(request.output_path);
  result.content_type = variant_content_type(video.codec_name, video.profile, video.level,
                                             request.tag, *encoder, request.output_path);
  result.codec_name = video.codec_name;
  result.profile = video.profile;
  result.level = video.level;
  result.codec_tag_string = video.codec_tag_string;
  result.pix_fmt = video.pix_fmt;
  result.width = video.width;
  result.height = video.height;
  result.all_intra = video.all_intra;
  // Sent last, once the result is filled in; a failed run leaves through the exception above
  // without it.
  emit_progress(app, request.id, "complete");
  return result;
}

void register_media_transcode_commands(CommandTable& table) {
  table.add("transcode_local_file", CommandKind::Async, [](const Args& args, CommandContext& ctx) {
    const auto request = args.get<std::string>("request");
    // The page gets the whole result object, with null for the properties the probe did not
    // report.
    return Answer::of(to_json(transcode_local_file(ctx.app, request)));
  });
}

}  // namespace velkora
