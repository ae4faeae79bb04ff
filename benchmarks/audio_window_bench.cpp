// A 30-second run window at the start and at minute 19 of a 20-minute source, against a direct
// ffmpeg extraction of the same span that seeks in its input.
//   build/benchmarks/audio_window_bench [runs]
// Each measurement is the median of `runs` (default 5) cache misses: the window file is moved
// away after every run. The run window's time includes its stream-count probe. Prints both
// latencies and their ratio.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "common/number_text.h"
#include "common/process.h"
#include "media/audio/audio_windows.h"
#include "media/tools/tool_paths.h"

namespace {

namespace fs = std::filesystem;
using velkora::bench::BenchApp;
using velkora::bench::median_seconds;
using velkora::bench::print;
using velkora::bench::run_ok;

constexpr int64_t kSourceMs = 20 * 60 * 1000;
constexpr int64_t kWindowMs = 30 * 1000;

}  // namespace

int main(int argc, char** argv) {
  using namespace velkora;
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const fs::path dir = bench::make_temp_folder();
  const std::string ffmpeg = bundled_bin("ffmpeg");

  // Twenty minutes of 8 kHz mono PCM: about 19 MB, made in about a second.
  const std::string source = (dir / "source.wav").string();
  if (!run_ok({ffmpeg,
               {"-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                "sine=frequency=440:sample_rate=8000:duration=" + std::to_string(kSourceMs / 1000),
                "-c:a", "pcm_s16le", source}})) {
    return 1;
  }

  BenchApp app(dir / "data");
  const fs::path direct_out = dir / "direct.wav";
  print("30 s window of a 20-minute source (median of " + std::to_string(runs) + " runs)");
  for (const int64_t start_ms : {int64_t{0}, int64_t{19 * 60 * 1000}}) {
    RunWindowRequest request;
    request.run.srcs = {source};
    request.run.start_tc_ms = {0};
    request.dur_ms = {kSourceMs};
    request.window_start_ms = start_ms;
    request.window_dur_ms = kWindowMs;
    // Moving the answer aside makes the next run a cache miss again.
    const fs::path window_out = dir / "window.wav";
    const double window = median_seconds(
        runs, [&] { fs::rename(extract_run_audio_window(app, request, ffmpeg), window_out); });

    const std::vector<std::string> direct_args = {"-y",
                                                  "-nostdin",
                                                  "-hide_banner",
                                                  "-loglevel",
                                                  "error",
                                                  "-ss",
                                                  seconds_text(start_ms),
                                                  "-i",
                                                  source,
                                                  "-t",
                                                  seconds_text(kWindowMs),
                                                  "-vn",
                                                  "-ar",
                                                  "48000",
                                                  "-ac",
                                                  "2",
                                                  "-c:a",
                                                  "pcm_s16le",
                                                  "-f",
                                                  "wav",
                                                  direct_out.string()};
    const double direct = median_seconds(runs, [&] { run_ok({ffmpeg, direct_args}); });

    print("at " + seconds_text(start_ms) + " s: run window " + fixed_text(window * 1e3, 1) +
          " ms, direct seeking extraction " + fixed_text(direct * 1e3, 1) + " ms, ratio " +
          fixed_text(window / direct, 2) + "x");
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}
