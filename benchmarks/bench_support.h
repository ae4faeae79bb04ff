#pragma once

// What every benchmark here shares: a scratch folder, an application stand-in, running a tool or
// a command, timing a body over several runs, and printing a line.

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/process.h"
#include "shell/app_handle.h"
#include "shell/dispatcher.h"
#include "shell/managed_states.h"

namespace velkora::bench {

// A new folder under the system's temporary folder; the benchmark removes it.
inline std::filesystem::path make_temp_folder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "velkora-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  return pattern;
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

// The application as the core sees it: a data folder, and events that are only counted.
class BenchApp : public AppHandle {
 public:
  explicit BenchApp(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path app_data_dir() const override { return dir_; }
  void emit(std::string_view, const json&) override { ++events; }
  std::atomic<size_t> events{0};

 private:
  std::filesystem::path dir_;
};

// Runs a tool to its end; on failure prints its error output and answers false.
inline bool run_ok(const ProcessSpec& spec) {
  const CapturedOutput out = run_capture(spec);
  if (!out.status.success())
    std::fputs(out.stderr_bytes.c_str(), stderr);
  return out.status.success();
}

// Runs one command of the routing table, as the page would, and waits for its answer.
inline Answer call_command(AppHandle& app, const std::string& command, Payload args) {
  static ManagedStates states;
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<Answer> answer;
  dispatch_command(command_table(), CommandContext{app, states}, command, std::move(args),
                   [&](Answer a) {
                     std::lock_guard lock(mutex);
                     answer = std::move(a);
                     cv.notify_all();
                   });
  std::unique_lock lock(mutex);
  cv.wait(lock, [&] { return answer.has_value(); });
  return std::move(*answer);
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The median of measurements taken elsewhere (at least one).
inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The median wall-clock time of `runs` runs of `body`, in seconds.
template <class F>
double median_seconds(int runs, F&& body) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    body();
    times.push_back(seconds_since(start));
  }
  return median(std::move(times));
}

inline void print(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
}

}  // namespace velkora::bench
