// A four-pane multicam render of 60-second clips through multicam_render_local against the same
// ffmpeg argument list run alone, one after the other in each round (the order alternates).
//   build/benchmarks/multicam_render_bench [runs]
// The command adds the channel probes, the progress relay (one event per -progress line) and the
// error reader, which gets ffmpeg's -stats updates (each ended by "\r") as one line that lasts
// the whole render. Prints the median wall-clock time of each (default 3 rounds) and their ratio,
// and the same for processor time.
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "common/number_text.h"
#include "common/process.h"
#include "media/probe/media_probes.h"
#include "media/render/multicam_local.h"
#include "media/render/multicam_render_local.h"
#include "media/tools/tool_paths.h"
#include "media/tools/video_encoder.h"
#include "shell/dispatcher.h"

namespace {

namespace fs = std::filesystem;
using velkora::bench::BenchApp;
using velkora::bench::median;
using velkora::bench::print;
using velkora::bench::run_ok;
using velkora::bench::seconds_since;
using Clock = std::chrono::steady_clock;

constexpr int kPanes = 4;
constexpr int kClipSeconds = 60;

// Processor seconds of this process and of its waited-for children so far: steadier than the
// wall clock on a loaded machine.
double cpu_seconds() {
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
  };
  rusage self{};
  rusage children{};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &children);
  return seconds(self.ru_utime) + seconds(self.ru_stime) + seconds(children.ru_utime) +
         seconds(children.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velkora;
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const fs::path dir = bench::make_temp_folder();
  const std::string ffmpeg = bundled_bin("ffmpeg");

  // Four camera angles: 720p at 25 fps with stereo sound, a key frame every two seconds.
  const char* sources[kPanes] = {"testsrc2", "testsrc", "smptehdbars", "rgbtestsrc"};
  json panes = json::array();
  for (int p = 0; p < kPanes; ++p) {
    const std::string clip = (dir / ("cam" + std::to_string(p) + ".mp4")).string();
    if (!run_ok(ProcessSpec{ffmpeg,
                            {"-nostdin",
                             "-hide_banner",
                             "-loglevel",
                             "error",
                             "-f",
                             "lavfi",
                             "-i",
                             std::string(sources[p]) + "=size=1280x720:rate=25",
                             "-f",
                             "lavfi",
                             "-i",
                             "sine=frequency=" + std::to_string(440 + 110 * p) +
                                 ":sample_rate=48000,pan=stereo|c0=c0|c1=c0",
                             "-c:v",
                             "libx264",
                             "-preset",
                             "ultrafast",
                             "-pix_fmt",
                             "yuv420p",
                             "-g",
                             "50",
                             "-c:a",
                             "aac",
                             "-t",
                             std::to_string(kClipSeconds),
                             clip}}))
      return 1;
    panes.push_back({{"label", "Cam " + std::string(1, static_cast<char>('A' + p))},
                     {"segments", json::array({{{"path", clip},
                                                {"sourceStartSec", 0.0},
                                                {"durationSec", double{kClipSeconds}}}})}});
  }
  const std::string output = (dir / "grid.mp4").string();
  const std::string request_text = to_json_text(json{{"panes", panes},
                                                     {"outputPath", output},
                                                     {"outputFps", 25.0},
                                                     {"burnInCameraNames", true},
                                                     {"burnTcStartSec", 3600.0}});

  // The bare command: the arguments the render builds for this request.
  const auto request = read_json_text<McLocalRenderRequest>(request_text);
  std::vector<std::vector<McLocalSegment>> segments;
  std::vector<uint32_t> channels;
  for (const McLocalPaneInput& pane : request.panes) {
    segments.push_back(resolved_segments(pane));
    channels.push_back(probe_track_channels(segments.back().front().path, 0));
  }
  const RenderVideoEncoder encoder = render_video_encoder();
  const std::vector<std::string> args =
      build_multicam_local_args(request, segments, channels, encoder);

  BenchApp app(dir / "data");
  std::vector<double> alone;
  std::vector<double> command;
  std::vector<double> alone_cpu;
  std::vector<double> command_cpu;
  const auto run_alone = [&] {
    const auto start = Clock::now();
    const double cpu_start = cpu_seconds();
    if (!run_ok(ProcessSpec{ffmpeg, args}))
      return false;
    alone.push_back(seconds_since(start));
    alone_cpu.push_back(cpu_seconds() - cpu_start);
    fs::remove(output);
    return true;
  };
  const auto run_command = [&] {
    const auto start = Clock::now();
    const double cpu_start = cpu_seconds();
    const Answer answer =
        bench::call_command(app, "multicam_render_local", json{{"request", request_text}});
    command.push_back(seconds_since(start));
    command_cpu.push_back(cpu_seconds() - cpu_start);
    if (answer.kind == Answer::Kind::Failure) {
      std::fputs((answer.text + "\n").c_str(), stderr);
      return false;
    }
    fs::remove(output);
    return true;
  };
  // Each round runs both, the first one alternating, so that a change of load between them
  // does not always favour the same side.
  for (int i = 0; i < runs; ++i) {
    const bool ok = i % 2 == 0 ? run_alone() && run_command() : run_command() && run_alone();
    if (!ok)
      return 1;
  }

  const double alone_median = median(alone);
  const double command_median = median(command);
  print(std::to_string(kPanes) + " panes of " + std::to_string(kClipSeconds) +
        " s 720p clips into one grid with " + encoder.name + ", median of " + std::to_string(runs) +
        " rounds");
  const auto rounds = [](const std::vector<double>& times) {
    std::string text;
    for (const double t : times)
      text += (text.empty() ? "" : ", ") + fixed_text(t, 2);
    return text;
  };
  print("ffmpeg alone:          " + fixed_text(alone_median, 2) + " s (rounds: " + rounds(alone) +
        ")");
  print("multicam_render_local: " + fixed_text(command_median, 2) +
        " s (rounds: " + rounds(command) + "; " +
        std::to_string(app.events.load() / static_cast<size_t>(runs)) + " events a run)");
  print("ratio: the command takes " + fixed_text(command_median / alone_median, 3) +
        "x the time of ffmpeg alone (goal: at most 1.10x)");
  print("processor time: ffmpeg alone " + fixed_text(median(alone_cpu), 2) + " s, the command " +
        fixed_text(median(command_cpu), 2) + " s, ratio " +
        fixed_text(median(command_cpu) / median(alone_cpu), 3) + "x");
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}
