#pragma once

// What every benchmark here shares: a scratch folder, an application stand-in, running a tool or
// a command, timing a body over several runs, and printing a line.

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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

#include "common/number_text.h"
#include "common/process.h"
#include "shell/app_handle.h"
#include "shell/dispatcher.h"
#include "shell/managed_states.h"

extern char** environ;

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

struct ChildRun {
  double seconds = 0;
  double cpu_seconds = 0;  // user and system
  long peak_rss_kib = 0;
  int status = -1;
};

// Runs the program with its output thrown away; its wall time and peak resident memory.
inline ChildRun run_child(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ChildRun run;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return run;
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.peak_rss_kib = usage.ru_maxrss;
  run.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                    static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  run.status = status;
  return run;
}

inline void print(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
}

// One side of a throughput comparison: its name as printed, the wall time of each run, and
// what its line says after the throughput (", 1.20 CPU s/GiB"; may be empty).
struct ThroughputSide {
  std::string name;
  std::vector<double> seconds;
  std::string detail = {};
};

// Prints the median throughput over `mib` MiB of `baseline`, then of `measured`, the names
// padded to one width, then "ratio: <subject> runs at <R>x <against>", R being the measured
// side's throughput over the baseline's.
inline void print_throughput_ratio(double mib, const ThroughputSide& baseline,
                                   const ThroughputSide& measured, const std::string& subject,
                                   const std::string& against) {
  const size_t width = std::max(baseline.name.size(), measured.name.size()) + 2;
  const auto rate_line = [&](const ThroughputSide& side, double rate) {
    std::string label = side.name + ":";
    label.resize(width, ' ');
    print(label + fixed_text(rate, 0) + " MiB/s" + side.detail);
  };
  const double baseline_rate = mib / median(baseline.seconds);
  const double measured_rate = mib / median(measured.seconds);
  rate_line(baseline, baseline_rate);
  rate_line(measured, measured_rate);
  print("ratio: " + subject + " runs at " + fixed_text(measured_rate / baseline_rate, 2) + "x " +
        against);
}

}  // namespace velkora::bench
