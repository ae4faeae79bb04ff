// transcode_local_file against the same ffmpeg argument list run alone on the same clip.
//   build/benchmarks/transcode_bench [runs]
// The command adds the encoder listing, the duration probe, the event relay and the two output
// probes; the ratio shows what that costs on top of the encode itself. Prints the median time of
// each and their ratio.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "common/number_text.h"
#include "common/process.h"
#include "common/utf8.h"
#include "media/render/transcode_local.h"
#include "media/tools/tool_paths.h"
#include "shell/dispatcher.h"

namespace {

namespace fs = std::filesystem;
using velkora::bench::BenchApp;
using velkora::bench::median;
using velkora::bench::print;
using velkora::bench::seconds_since;
using Clock = std::chrono::steady_clock;

}  // namespace

// Times one encode in two ways on a generated clip: ffmpeg started directly with a ready argument
// list, and the transcode_local_file command given the same settings as JSON. The request struct
// feeds both sides, and the direct side also needs an encoder name chosen from ffmpeg's own
// listing. The two sides alternate within each run, so a slow spell of the machine tends to fall
// on both, and their medians are compared at the end.
int main(int argc, char** argv) {
  using namespace velkora;
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const fs::path dir = bench::make_temp_folder();
  const std::string clip = (dir / "clip.mov").string();
  // Both lavfi sources run without end by default, so -t 2 is what stops this encode. At 25 frames
  // a second that makes 50 frames, as many as the longest key frame interval set by -g.
  const CapturedOutput made =
      run_capture(ProcessSpec{bundled_bin("ffmpeg"), {"-nostdin",  "-hide_banner",
                                                      "-loglevel", "error",
                                                      "-f",        "lavfi",
                                                      "-i",        "testsrc=size=640x360:rate=25",
                                                      "-f",        "lavfi",
                                                      "-i",        "sine=sample_rate=48000",
                                                      "-c:v",      "libx264",
                                                      "-preset",   "ultrafast",
                                                      "-g",        "50",
                                                      "-c:a",      "aac",
                                                      "-t",        "2",
                                                      clip}});
  if (!made.status.success()) {
    std::fputs(made.stderr_bytes.c_str(), stderr);
    return 1;
  }

  // The page's local-proxy request.
  TranscodeLocalRequest request;
  request.id = "local-proxy";
  request.input_path = clip;
  request.output_path = (dir / "clip__local-proxy.mp4").string();
  // This is the encoder asked for; the direct run uses the name that choose_video_encoder returns
  // for it further down.
  request.video_encoder = "h264_videotoolbox";
  request.scale_height = 720;
  request.bitrate_kbps = 4000;
  request.pix_fmt = "yuv420p";
  request.force_rec709 = true;
  request.audio_mode = "aac";
  request.audio_bitrate_kbps = 192;
  // The optional fields are dereferenced here, so each of them must be set above first.
  // forceRec709 is a literal, so a change to request.force_rec709 has to be repeated here or the
  // two sides get different settings.
  const std::string request_json =
      to_json_text(json{{"id", request.id},
                        {"inputPath", request.input_path},
                        {"outputPath", request.output_path},
                        {"videoEncoder", request.video_encoder},
                        {"scaleHeight", *request.scale_height},
                        {"bitrateKbps", *request.bitrate_kbps},
                        {"pixFmt", *request.pix_fmt},
                        {"forceRec709", true},
                        {"audioMode", *request.audio_mode},
                        {"audioBitrateKbps", *request.audio_bitrate_kbps}});

  const std::string ffmpeg = bundled_bin("ffmpeg");
  const std::string listing =
      utf8_lossy(run_capture(ProcessSpec{ffmpeg, {"-hide_banner", "-encoders"}}).stdout_bytes);
  // An empty result ends the benchmark, because the argument list below can't be built without an
  // encoder name.
  const std::optional<std::string> encoder = choose_video_encoder(request.video_encoder, listing);
  if (!encoder.has_value()) {
    std::fputs("no usable H.264 encoder in this ffmpeg\n", stderr);
    return 1;
  }
  // Built once before the loop, so the direct side is timed for running the process and capturing
  // its output, not for preparing its arguments.
  const std::vector<std::string> args =
      transcode_ffmpeg_args(request, media_input(request.input_path), *encoder);

  BenchApp app(dir / "data");
  std::vector<double> alone;
  std::vector<double> command;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    const CapturedOutput out = run_capture(ProcessSpec{ffmpeg, args});
    alone.push_back(seconds_since(start));
    // Checked after the time is taken, so the check isn't measured. One failed encode ends the
    // whole benchmark, which keeps the time of a broken run out of the medians.
    if (!out.status.success()) {
      std::fputs(out.stderr_bytes.c_str(), stderr);
      return 1;
    }

    start = Clock::now();
    // The request travels as a string that itself holds JSON, inside the outer JSON object, so it
    // is not passed as a nested object.
    const Answer answer =
        bench::call_command(app, "transcode_local_file", json{{"request", request_json}});
    command.push_back(seconds_since(start));
    if (answer.kind == Answer::Kind::Failure) {
      std::fputs((answer.text + "\n").c_str(), stderr);
      return 1;
    }
  }

  const double alone_median = median(alone);
  const double command_median = median(command);
  // The clip's length and size are written out by hand and must follow -t and the testsrc size
  // above.
  print("local proxy of a 2 s 640x360 clip with " + *encoder);
  print("ffmpeg alone:         " + fixed_text(alone_median * 1e3, 1) + " ms (median of " +
        std::to_string(runs) + ")");
  // The event count is read once after all the runs and divided in whole numbers, so 52 events
  // over 5 runs print as 10.
  print("transcode_local_file: " + fixed_text(command_median * 1e3, 1) + " ms (median of " +
        std::to_string(runs) + ", " +
        std::to_string(app.events.load() / static_cast<size_t>(runs)) + " events a run)");
  // With medians of 0.400 s alone and 0.460 s for the command, this prints 1.15x and an overhead
  // of 60.0 ms. The overhead is negative when the command's median is the lower one.
  print("ratio: the command takes " + fixed_text(command_median / alone_median, 2) +
        "x the time of ffmpeg alone (overhead " +
        fixed_text((command_median - alone_median) * 1e3, 1) + " ms)");
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}
