// download_file of a large body from a loopback server into the encrypted store, against
// `curl | openssl enc -aes-256-ctr` writing the same body encrypted, in the same run. Both run
// as child processes (`velkora-core invoke download_file`, and a shell pipeline), so each
// one's peak resident memory is its own.
//   build/benchmarks/secure_download_bench [size in MiB, default 2048] [runs, default 3]
// Prints the median throughput of each, their ratio, and the core's peak resident memory at
// the full size and at an eighth of it (target: flat, the body is never held whole).
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "common/json_text.h"
#include "common/number_text.h"
#include "loopback_download.h"

namespace {

namespace fs = std::filesystem;
using velkora::fixed_text;
using velkora::int_text;
using velkora::bench::BodyServer;
using velkora::bench::ChildRun;
using velkora::bench::kMiB;
using velkora::bench::median;
using velkora::bench::print;
using velkora::bench::run_child;

}  // namespace

int main(int argc, char** argv) {
  const auto [size_mib, runs] = velkora::bench::size_and_runs(argc, argv, 2048, 3);
  const uint64_t size = size_mib * kMiB;

  const fs::path dir = velkora::bench::make_temp_folder();
  // The core's data folder, and so its store, lies in the benchmark's folder.
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  BodyServer server;

  // Runs one download and checks that the whole body arrived (encrypted with its IV in front
  // in the store, as is in the pipeline's file).
  const auto download = [&](const std::vector<std::string>& argv, uint64_t bytes, uint64_t header) {
    const ChildRun run = run_child(argv);
    std::error_code ec;
    uint64_t stored = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir, ec)) {
      if (entry.path().extension() == ".enc" || entry.path().filename() == "piped.enc")
        stored = entry.file_size();
    }
    fs::remove_all(dir / "data", ec);
    fs::remove(dir / "piped.enc", ec);
    if (run.status != 0 || stored != bytes + header)
      throw std::runtime_error(argv[0] + " did not store the whole body");
    return run;
  };
  const auto core = [&](uint64_t bytes) {
    const velkora::json args{{"fileId", "bench"}, {"url", server.url(bytes)}, {"uid", "bench"}};
    return download({VELKORA_CORE_EXE, "invoke", "download_file", velkora::to_json_text(args)},
                    bytes, 16);
  };
  const auto pipeline = [&](uint64_t bytes) {
    const std::string key(64, '7');
    const std::string iv(32, '3');
    return download({"sh", "-c",
                     "curl -s '" + server.url(bytes) + "' | openssl enc -aes-256-ctr -K " + key +
                         " -iv " + iv + " -out '" + (dir / "piped.enc").string() + "'"},
                    bytes, 0);
  };

  std::vector<double> core_times;
  std::vector<double> pipeline_times;
  long core_peak = 0;
  try {
    core(kMiB);  // warm up both, and the page cache's free lists
    pipeline(kMiB);
    for (int i = 0; i < runs; ++i) {
      pipeline_times.push_back(pipeline(size).seconds);
      const ChildRun c = core(size);
      core_times.push_back(c.seconds);
      core_peak = std::max(core_peak, c.peak_rss_kib);
    }
  } catch (const std::exception& e) {
    print(std::string("failed: ") + e.what());
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 1;
  }
  const long small_peak = core(std::max<uint64_t>(size / 8, kMiB)).peak_rss_kib;
  std::error_code ec;
  fs::remove_all(dir, ec);

  const double mib = static_cast<double>(size_mib);
  const double core_rate = mib / median(core_times);
  const double pipeline_rate = mib / median(pipeline_times);
  print("body: " + int_text(size_mib) + " MiB over loopback, stored in " +
        fs::temp_directory_path().string() + "; median of " + int_text(runs) + " runs");
  print("curl | openssl enc -aes-256-ctr: " + fixed_text(pipeline_rate, 0) + " MiB/s");
  print("download_file:                   " + fixed_text(core_rate, 0) + " MiB/s");
  print("ratio: download_file runs at " + fixed_text(core_rate / pipeline_rate, 2) +
        "x the pipeline's throughput (it also computes the HMAC and sends an event per piece)");
  print("core peak RSS: " + fixed_text(static_cast<double>(core_peak) / 1024, 1) + " MiB at " +
        int_text(size_mib) + " MiB, " + fixed_text(static_cast<double>(small_peak) / 1024, 1) +
        " MiB at " + int_text(std::max<uint64_t>(size_mib / 8, 1)) + " MiB (target: flat)");
  return 0;
}
