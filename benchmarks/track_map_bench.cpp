// read_track_map over a large track map (50,000 rows of eight columns by default), as xlsx and
// as ods, against python3-openpyxl in read-only mode over the same xlsx in the same run. Each
// reading runs as a child process of its own (this program with --read, or python3), so each
// one's peak resident memory is its own.
//   build/benchmarks/track_map_bench [rows, default 50000] [runs, default 3]
// Prints the median time and the peak resident memory of each, and the ratios against
// openpyxl reading every row (what a reader that knows no cap does) and against openpyxl
// stopping at the same 200,000 characters. openpyxl reads no ods: the ods reading is set
// against openpyxl over the xlsx that holds the same rows.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ask_velkora/tools/tools.h"
#include "bench_support.h"
#include "build_paths.h"
#include "common/number_text.h"

namespace {

namespace fs = std::filesystem;
using velkora::fixed_text;
using velkora::bench::ChildRun;
using velkora::bench::print;
using velkora::bench::run_child;

struct Measure {
  double seconds = 0;
  long peak_rss_kib = 0;
};

// The median time and the largest peak memory of `runs` runs; none when a run failed.
std::optional<Measure> measure(const std::vector<std::string>& argv, int runs) {
  std::vector<double> times;
  Measure m;
  for (int i = 0; i < runs; ++i) {
    const ChildRun run = run_child(argv);
    if (run.status != 0) {
      std::fprintf(stderr, "failed: %s (status %d)\n", argv.back().c_str(), run.status);
      return std::nullopt;
    }
    times.push_back(run.seconds);
    m.peak_rss_kib = std::max(m.peak_rss_kib, run.peak_rss_kib);
  }
  m.seconds = velkora::bench::median(std::move(times));
  return m;
}

std::string describe(const std::string& what, const Measure& m) {
  return what + ": " + fixed_text(m.seconds * 1000, 1) + " ms, peak " +
         fixed_text(static_cast<double>(m.peak_rss_kib) / 1024, 1) + " MiB";
}

std::string ratios(const Measure& ours, const Measure& base, const std::string& base_name) {
  return "  vs " + base_name + ": " + fixed_text(base.seconds / ours.seconds, 1) + "x faster, " +
         fixed_text(static_cast<double>(base.peak_rss_kib) / static_cast<double>(ours.peak_rss_kib),
                    2) +
         "x less memory";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--read") == 0) {
    const std::string text = velkora::ask_velkora::read_track_map_blocking(argv[2]);
    return text.empty() ? 1 : 0;
  }
  const std::string rows = argc > 1 ? argv[1] : "50000";
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const fs::path dir = velkora::bench::make_temp_folder();
  const std::string source = VELKORA_SOURCE_DIR "/benchmarks/";
  if (!velkora::bench::run_ok({.program = "/usr/bin/python3",
                               .args = {source + "make_big_workbooks.py", dir.string(), rows}})) {
    fs::remove_all(dir);
    return 1;
  }
  const std::string xlsx = (dir / "track_map.xlsx").string();
  const std::string ods = (dir / "track_map.ods").string();
  const std::string self = fs::canonical("/proc/self/exe").string();
  const std::string baseline = source + "openpyxl_read.py";

  const auto ours_xlsx = measure({self, "--read", xlsx}, runs);
  const auto ours_ods = measure({self, "--read", ods}, runs);
  const auto all_rows = measure({"/usr/bin/python3", baseline, xlsx, "all"}, runs);
  const auto to_cap = measure({"/usr/bin/python3", baseline, xlsx, "cap"}, runs);
  fs::remove_all(dir);
  if (!ours_xlsx || !ours_ods || !all_rows || !to_cap)
    return 1;

  print("track map of " + rows + " rows, median of " + std::to_string(runs) + " runs");
  print(describe("read_track_map xlsx", *ours_xlsx));
  print(describe("read_track_map ods ", *ours_ods));
  print(describe("openpyxl read-only, every row    ", *all_rows));
  print(describe("openpyxl read-only, up to the cap", *to_cap));
  print("xlsx");
  print(ratios(*ours_xlsx, *all_rows, "openpyxl, every row"));
  print(ratios(*ours_xlsx, *to_cap, "openpyxl, up to the cap"));
  print("ods (openpyxl over the xlsx of the same rows)");
  print(ratios(*ours_ods, *all_rows, "openpyxl, every row"));
  print(ratios(*ours_ods, *to_cap, "openpyxl, up to the cap"));
  return 0;
}
