// save_download_file of a large body from a loopback server, against `curl -o` of the same
// body in the same run. Both run as child processes (`velkora-core invoke save_download_file`
// and curl), so each one's peak resident memory is its own.
//   build/benchmarks/save_download_bench [size in MiB, default 2048] [runs, default 3]
// Prints the median throughput and CPU time of each, the throughput ratio (target: at least
// 0.9x curl's; small sizes are dominated by the start of each process) and the
// core's peak resident memory at the full size and at an eighth of it (target: flat, the body
// is never held whole).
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
  BodyServer server;

  // Runs one download into `out` and checks that the whole body arrived.
  const auto download = [&](const std::vector<std::string>& argv, const fs::path& out,
                            uint64_t bytes) {
    const ChildRun run = run_child(argv);
    std::error_code ec;
    const bool whole = run.status == 0 && fs::file_size(out, ec) == bytes;
    fs::remove(out, ec);
    if (!whole)
      throw std::runtime_error(argv[0] + " did not save the whole body");
    return run;
  };
  const auto save = [&](uint64_t bytes) {
    const fs::path out = dir / "saved.bin";
    const velkora::json args{{"url", server.url(bytes)}, {"outputPath", out.string()}};
    return download({VELKORA_CORE_EXE, "invoke", "save_download_file", velkora::to_json_text(args)},
                    out, bytes);
  };
  const auto curl = [&](uint64_t bytes) {
    const fs::path out = dir / "curled.bin";
    return download({"curl", "-s", "-o", out.string(), server.url(bytes)}, out, bytes);
  };

  std::vector<double> core_times;
  std::vector<double> curl_times;
  std::vector<double> core_cpu;
  std::vector<double> curl_cpu;
  long core_peak = 0;
  try {
    save(kMiB);  // warm up both, and the page cache's free lists
    curl(kMiB);
    for (int i = 0; i < runs; ++i) {
      const ChildRun c = curl(size);
      const ChildRun s = save(size);
      curl_times.push_back(c.seconds);
      core_times.push_back(s.seconds);
      curl_cpu.push_back(c.cpu_seconds);
      core_cpu.push_back(s.cpu_seconds);
      core_peak = std::max(core_peak, s.peak_rss_kib);
    }
  } catch (const std::exception& e) {
    print(std::string("failed: ") + e.what());
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 1;
  }
  const long small_peak = save(std::max<uint64_t>(size / 8, kMiB)).peak_rss_kib;
  std::error_code ec;
  fs::remove_all(dir, ec);

  const double mib = static_cast<double>(size_mib);
  const double core_rate = mib / median(core_times);
  const double curl_rate = mib / median(curl_times);
  print("body: " + std::to_string(size_mib) + " MiB over loopback, written to " +
        fs::temp_directory_path().string() + "; median of " + std::to_string(runs) + " runs");
  // CPU time per GiB says less about the link than throughput, and more about the client on a
  // busy machine, where wall time swings.
  const auto cpu_per_gib = [&](const std::vector<double>& cpu) {
    return fixed_text(median(cpu) / (mib / 1024), 2) + " CPU s/GiB";
  };
  print("curl -o:            " + fixed_text(curl_rate, 0) + " MiB/s, " + cpu_per_gib(curl_cpu));
  print("save_download_file: " + fixed_text(core_rate, 0) + " MiB/s, " + cpu_per_gib(core_cpu));
  print("ratio: save_download_file runs at " + fixed_text(core_rate / curl_rate, 2) +
        "x curl's throughput (target: at least 0.9x)");
  print("core peak RSS: " + fixed_text(static_cast<double>(core_peak) / 1024, 1) + " MiB at " +
        std::to_string(size_mib) + " MiB, " +
        fixed_text(static_cast<double>(small_peak) / 1024, 1) + " MiB at " +
        std::to_string(std::max<uint64_t>(size_mib / 8, 1)) + " MiB (target: flat)");
  return 0;
}
