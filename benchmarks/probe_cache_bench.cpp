// A cached ffprobe_file against one direct ffprobe run of the same file.
//   build/benchmarks/probe_cache_bench [cached-iterations]
// Prints the median time of each and their ratio (the cache hit should be at least 50 times
// cheaper).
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
#include "media/probe/media_probes.h"
#include "media/tools/tool_paths.h"

namespace {

namespace fs = std::filesystem;
using velkora::bench::BenchApp;
using velkora::bench::median_seconds;
using velkora::bench::print;

}  // namespace

// Makes a two-second clip with the bundled ffmpeg, then times a plain ffprobe process and a
// repeated ffprobe_file call on that same clip. One ffprobe_file call goes before the timing, so
// the slow first probe stays out of the cached median. Both medians are held in seconds and scaled
// only when printed.
int main(int argc, char** argv) {
  using namespace velkora;
  // atoi gives 0 for text that is no number, and max lifts 0 or a negative count to 1, so "abc"
  // and "-5" both mean one cached run.
  const int cached_runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 500;
  const fs::path dir = bench::make_temp_folder();
  const std::string clip = (dir / "clip.mp4").string();
  const CapturedOutput made =
      run_capture(ProcessSpec{bundled_bin("ffmpeg"), {"-nostdin",  "-hide_banner",
                                                      "-loglevel", "error",
                                                      "-f",        "lavfi",
                                                      "-i",        "testsrc=size=320x180:rate=25",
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

  BenchApp app(dir / "data");
  ffprobe_file(app, clip);  // fills the cache

  // Looked up outside the timed lambda, so the direct figure doesn't include finding the tool.
  const std::string ffprobe = bundled_bin("ffprobe");
  const double direct = median_seconds(5, [&] {
    run_capture(ProcessSpec{ffprobe,
                            {"-v", "error", "-show_streams", "-show_format", "-of", "json", clip}});
  });
  const double cached = median_seconds(cached_runs, [&] { ffprobe_file(app, clip); });

  // Seconds become ms with 1e3 and us with 1e6: 0.04 s direct and 0.00002 s cached print as 40 ms
  // and 20 us, a ratio of 2000x.
  print("direct ffprobe run:  " + fixed_text(direct * 1e3, 3) + " ms (median of 5)");
  print("cached ffprobe_file: " + fixed_text(cached * 1e6, 1) + " us (median of " +
        std::to_string(cached_runs) + ")");
  print("ratio: the cache hit is " + fixed_text(direct / cached, 0) +
        "x cheaper than one ffprobe run (target: at least 50x)");
  // The error_code overload doesn't throw on a file system error, so a failed cleanup can't spoil
  // a finished measurement.
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}
