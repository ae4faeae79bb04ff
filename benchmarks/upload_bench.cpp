// velkora_upload_file against `curl -T`: the same file PUT to the same loopback sink, in the
// same run, turn about.
//   build/benchmarks/upload_bench [MiB ...] [--runs N]
// Sizes in MiB (default: 256 2048), N runs of each program per size (default 3). The core runs
// as the headless harness (`velkora-core invoke velkora_upload_file …`), so each upload is a
// process of its own, like curl's, and the peak resident memory of each is its own. Prints per
// size the median throughput of each, their ratio (the goal is at least 0.9), and the peak
// memory of each; last, how the core's peak memory changed from the smallest size to the
// largest (the goal: flat).
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "build_paths.h"
#include "common/json_text.h"
#include "common/number_text.h"
#include "common/process.h"
#include "support/raw_http_capture.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using velkora::bench::median;
using velkora::bench::print;

struct Measured {
  double seconds = 0;
  double peak_mib = 0;
};

// `--measure program args…`: runs the program with its standard output dropped and prints
// "{seconds} {peak resident KiB} {exit code}". Being the program's only child, this process's
// record of its children's peak memory is the program's own.
int measure(int argc, char** argv) {
  velkora::ProcessSpec spec{argv[2], std::vector<std::string>(argv + 3, argv + argc)};
  spec.stdout_mode = velkora::Stdio::Null;
  spec.stderr_mode = velkora::Stdio::Inherit;
  const auto start = Clock::now();
  velkora::Child child = velkora::Child::spawn(spec);
  const velkora::ExitStatus status = child.wait();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  print(velkora::fixed_text(seconds, 6) + " " + std::to_string(usage.ru_maxrss) + " " +
        std::to_string(status.success() ? 0 : 1));
  return 0;
}

Measured run_measured(const std::vector<std::string>& command,
                      const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<std::string> args{"--measure"};
  args.insert(args.end(), command.begin(), command.end());
  const velkora::CapturedOutput out = velkora::run_capture(
      velkora::ProcessSpec{fs::read_symlink("/proc/self/exe").string(), args, env});
  double seconds = 0;
  long kib = 0;
  int failed = 1;
  if (std::sscanf(out.stdout_bytes.c_str(), "%lf %ld %d", &seconds, &kib, &failed) != 3 || failed)
    throw std::runtime_error(command[0] + " failed: " + out.stderr_bytes);
  return {seconds, static_cast<double>(kib) / 1024.0};
}

void write_file(const fs::path& path, uint64_t mib) {
  std::vector<char> block(1 << 20);
  uint64_t x = 0x9E3779B97F4A7C15ULL;
  for (char& c : block) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x >> 56);
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (uint64_t i = 0; i < mib; ++i) {
    block[0] = static_cast<char>(i);  // no two blocks alike
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--measure") == 0)
    return measure(argc, argv);

  std::vector<uint64_t> sizes;
  int runs = 3;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
      runs = std::max(1, std::atoi(argv[++i]));
    else
      sizes.push_back(velkora::parse_integer<uint64_t>(argv[i]));
  }
  if (sizes.empty())
    sizes = {256, 2048};

  std::string pattern = (fs::temp_directory_path() / "velkora-upload-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return 1;
  const fs::path dir = pattern;
  const std::vector<std::pair<std::string, std::string>> env{
      {"XDG_DATA_HOME", (dir / "data").string()}};
  // The loopback sink: reads each body to its end and keeps none of it.
  velkora::testing::RawHttpCapture sink(
      "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", 0);

  std::map<uint64_t, double> core_peak;
  int status = 0;
  try {
    for (const uint64_t mib : sizes) {
      const fs::path file = dir / "upload.bin";
      write_file(file, mib);
      const std::string url = sink.url("/bucket/upload.bin?X-Amz-Signature=bench");
      const std::string args =
          velkora::to_json_text(velkora::json{{"srcPath", file.string()},
                                              {"uploadUrl", url},
                                              {"contentType", "application/octet-stream"},
                                              {"progressId", "upload-bench"}});
      std::vector<double> curl_rate, core_rate, curl_mib, core_mib;
      for (int r = 0; r < runs; ++r) {
        const Measured curl =
            run_measured({"curl", "-sS", "-f", "-T", file.string(), "-o", "/dev/null", url}, env);
        if (sink.body_lengths().back() != mib << 20)
          throw std::runtime_error("curl's upload arrived short");
        const Measured core =
            run_measured({VELKORA_CORE_EXE, "invoke", "velkora_upload_file", args}, env);
        if (sink.body_lengths().back() != mib << 20)
          throw std::runtime_error("the core's upload arrived short");
        curl_rate.push_back(static_cast<double>(mib) / curl.seconds);
        core_rate.push_back(static_cast<double>(mib) / core.seconds);
        curl_mib.push_back(curl.peak_mib);
        core_mib.push_back(core.peak_mib);
      }
      fs::remove(file);
      const double curl_median = median(curl_rate);
      const double core_median = median(core_rate);
      core_peak[mib] = median(core_mib);
      print(std::to_string(mib) + " MiB, median of " + std::to_string(runs) + " runs each:");
      print("  curl -T:             " + velkora::fixed_text(curl_median, 0) + " MiB/s, peak RSS " +
            velkora::fixed_text(median(curl_mib), 1) + " MiB");
      print("  velkora_upload_file: " + velkora::fixed_text(core_median, 0) + " MiB/s, peak RSS " +
            velkora::fixed_text(core_peak[mib], 1) + " MiB");
      print("  throughput ratio: " + velkora::fixed_text(core_median / curl_median, 2) +
            "x curl (goal >= 0.90)");
    }
    if (core_peak.size() > 1) {
      const auto& [small, small_peak] = *core_peak.begin();
      const auto& [large, large_peak] = *core_peak.rbegin();
      print("core peak RSS " + std::to_string(large) + " MiB vs " + std::to_string(small) +
            " MiB: " + velkora::fixed_text(large_peak / small_peak, 2) + "x (goal: flat, 1.00)");
    }
  } catch (const std::exception& e) {
    std::fputs((std::string(e.what()) + "\n").c_str(), stderr);
    status = 1;
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return status;
}
