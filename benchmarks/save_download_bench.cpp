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
#include "build_paths.h"
#include "common/json_text.h"
#include "common/number_text.h"
#include "loopback_download.h"

namespace {

namespace fs = std::filesystem;
using namespace velkora;
using namespace velkora::bench;

}  // namespace

int main(int argc, char** argv) {
  const auto [size_mib, runs] = size_and_runs(argc, argv, 2048, 3);
  const uint64_t size = size_mib * kMiB;

  const fs::path dir = make_temp_folder();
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
    const json args{{"url", server.url(bytes)}, {"outputPath", out.string()}};
    return download({VELKORA_CORE_EXE, "invoke", "save_download_file", to_json_text(args)}, out,
                    bytes);
  };
  const auto curl = [&](uint64_t bytes) {
    const fs::path out = dir / "curled.bin";
    return download({"curl", "-s", "-o", out.string(), server.url(bytes)}, out, bytes);
  };

  DownloadComparison runs_at;
  try {
    runs_at = compare_downloads(size, runs, save, curl);
  } catch (const std::exception& e) {
    print(std::string("failed: ") + e.what());
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 1;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);

  const double mib = static_cast<double>(size_mib);
  print("body: " + std::to_string(size_mib) + " MiB over loopback, written to " +
        fs::temp_directory_path().string() + "; median of " + std::to_string(runs) + " runs");
  // CPU time per GiB says less about the link than throughput, and more about the client on a
  // busy machine, where wall time swings.
  const auto cpu_per_gib = [&](const std::vector<double>& cpu) {
    return ", " + fixed_text(median(cpu) / (mib / 1024), 2) + " CPU s/GiB";
  };
  print_throughput_ratio(
      mib, {"curl -o", runs_at.baseline_seconds, cpu_per_gib(runs_at.baseline_cpu)},
      {"save_download_file", runs_at.core_seconds, cpu_per_gib(runs_at.core_cpu)},
      "save_download_file", "curl's throughput (target: at least 0.9x)");
  print(peak_memory_line(runs_at, size_mib));
  return 0;
}
