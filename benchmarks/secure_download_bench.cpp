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
    const json args{{"fileId", "bench"}, {"url", server.url(bytes)}, {"uid", "bench"}};
    return download({VELKORA_CORE_EXE, "invoke", "download_file", to_json_text(args)}, bytes, 16);
  };
  const auto pipeline = [&](uint64_t bytes) {
    const std::string key(64, '7');
    const std::string iv(32, '3');
    return download({"sh", "-c",
                     "curl -s '" + server.url(bytes) + "' | openssl enc -aes-256-ctr -K " + key +
                         " -iv " + iv + " -out '" + (dir / "piped.enc").string() + "'"},
                    bytes, 0);
  };

  DownloadComparison runs_at;
  try {
    runs_at = compare_downloads(size, runs, core, pipeline);
  } catch (const std::exception& e) {
    print(std::string("failed: ") + e.what());
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 1;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);

  print("body: " + int_text(size_mib) + " MiB over loopback, stored in " +
        fs::temp_directory_path().string() + "; median of " + int_text(runs) + " runs");
  print_throughput_ratio(
      static_cast<double>(size_mib), {"curl | openssl enc -aes-256-ctr", runs_at.baseline_seconds},
      {"download_file", runs_at.core_seconds}, "download_file",
      "the pipeline's throughput (it also computes the HMAC and sends an event per piece)");
  print(peak_memory_line(runs_at, size_mib));
  return 0;
}
