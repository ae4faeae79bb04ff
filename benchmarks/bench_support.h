#pragma once

// What every benchmark here shares: timing a body over several runs, and printing a line.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace velkora::bench {

// The median wall-clock time of `runs` runs of `body`, in seconds.
template <class F>
double median_seconds(int runs, F&& body) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    body();
    times.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// A benchmark's size in MiB (its first argument) and number of runs (its second), each at
// least 1.
struct SizeAndRuns {
  uint64_t size_mib;
  int runs;
};
inline SizeAndRuns size_and_runs(int argc, char** argv, uint64_t default_mib, int default_runs) {
  return {argc > 1 ? std::max<uint64_t>(1, std::strtoull(argv[1], nullptr, 10)) : default_mib,
          argc > 2 ? std::max(1, std::atoi(argv[2])) : default_runs};
}

// A fresh folder under $TMPDIR (or /tmp) for the benchmark's files, removed with them when
// the object goes.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "velkora-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void print(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
}

}  // namespace velkora::bench
