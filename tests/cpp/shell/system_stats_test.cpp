/*
 * Checks the machine and process figures behind system_stats by setting them against independent
 * readings. One group of tests calls the function in this process and compares its answer with
 * /proc and with plain limits. Another fixes the exact JSON text, first from hand-made values and
 * then through the command table. CPU percentages cover the interval between two calls, so those
 * tests depend on whether the process has asked before. Core counting runs on a folder tree built
 * for the purpose, which makes its results independent of the host.
 */
#include "shell/system_stats.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "shell/dispatcher.h"
#include "support/command_call.h"
#include "support/run_harness.h"

namespace velkora {
namespace {

namespace fs = std::filesystem;

// The second number in statm is the resident size in pages, so it is multiplied by the page size
// to give bytes. If the file can't be read, both numbers stay 0 and so does the result.
uint64_t resident_bytes_from_statm() {
  std::ifstream in("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

TEST(SystemStats, BusyProcessOverASecond) {
  // The answer is dropped on purpose: this call sets the starting point from which the next one
  // measures.
  system_stats();
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    // Being volatile, the counter has to be really written in each round, so the loop keeps a core
    // busy.
    volatile uint64_t spin = 0;
    while (!stop.load(std::memory_order_relaxed))
      spin = spin + 1;
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Taken while the thread still spins, so the whole measured second contains its load.
  const SystemStats second = system_stats();
  stop = true;
  busy.join();

  // No upper limit is checked for the process figure, since work on several cores can add up to
  // more than 100. The system figure is a share of the whole machine and stays within 100.
  EXPECT_GT(second.process_cpu_pct, 0.0f);
  EXPECT_GT(second.system_cpu_pct, 0.0f);
  EXPECT_LE(second.system_cpu_pct, 100.0f);
}

TEST(SystemStats, MemoryFigures) {
  // Memory use may shift between two readings, so the reported figure is held between one taken
  // before it and one taken after, with a page of slack at both ends.
  const uint64_t before = resident_bytes_from_statm();
  const SystemStats stats = system_stats();
  const uint64_t after = resident_bytes_from_statm();
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  const double reported = stats.process_mem_mb * 1048576.0;
  EXPECT_GE(reported, static_cast<double>(std::min(before, after)) - page);
  EXPECT_LE(reported, static_cast<double>(std::max(before, after)) + page);

  EXPECT_GT(stats.system_mem_total_mb, 0.0);
  EXPECT_GT(stats.system_mem_used_mb, 0.0);
  EXPECT_LE(stats.system_mem_used_mb, stats.system_mem_total_mb);
}

TEST(SystemStats, AnswerText) {
  struct Case {
    SystemStats stats;
    const char* text;
  };
  // The cases pin number formatting: 0.1f must print as 0.1 and not with the digits a float gains
  // when widened to double, whole values keep their ".0", and the count reaches the largest 32-bit
  // unsigned value.
  const Case cases[] = {
      {{12.3456f, 100.5, 0.1f, 16384.0, 1234.5678, 8},
       R"({"processCpuPct":12.3456,"processMemMb":100.5,"systemCpuPct":0.1,)"
       R"("systemMemTotalMb":16384.0,"systemMemUsedMb":1234.5678,"cpuCount":8})"},
      {{},
       R"({"processCpuPct":0.0,"processMemMb":0.0,"systemCpuPct":0.0,)"
       R"("systemMemTotalMb":0.0,"systemMemUsedMb":0.0,"cpuCount":0})"},
      {{250.0f, 3.328125, 99.99f, 1.0, 0.5, 4294967295u},
       R"({"processCpuPct":250.0,"processMemMb":3.328125,"systemCpuPct":99.99,)"
       R"("systemMemTotalMb":1.0,"systemMemUsedMb":0.5,"cpuCount":4294967295})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(system_stats_json(c.stats), c.text);

  // The command answers the same shape through the routing table.
  class NoApp : public AppHandle {
    fs::path app_data_dir() const override { return "/nonexistent"; }
    void emit(std::string_view, const json&) override {}
  } app;
  const Answer answer = testing::call_command(app, "system_stats", json::object());
  ASSERT_EQ(answer.kind, Answer::Kind::Json) << answer.text;
  const std::string number = R"(-?[0-9]+(\.[0-9]+)?(e[-+]?[0-9]+)?)";
  EXPECT_TRUE(std::regex_match(
      answer.text, std::regex(R"(\{"processCpuPct":)" + number + R"(,"processMemMb":)" + number +
                              R"(,"systemCpuPct":)" + number + R"(,"systemMemTotalMb":)" + number +
                              R"(,"systemMemUsedMb":)" + number + R"(,"cpuCount":[0-9]+\})")))
      << answer.text;
}

TEST(SystemStats, FirstCallOfAProcessMeasuresNoInterval) {
  // A separate process is needed here, because an earlier test in this one may already have set a
  // starting point.
  const auto run = testing::invoke_harness("system_stats", "{}");
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  const json stats = run.answer()["ok"];
  EXPECT_EQ(stats["processCpuPct"], 0.0);
  EXPECT_EQ(stats["systemCpuPct"], 0.0);
  EXPECT_GT(stats["processMemMb"].get<double>(), 0.0);
  // Cores are compared with the configured logical CPUs as an upper limit, since two threads may
  // share one core.
  EXPECT_LE(stats["cpuCount"].get<long>(), ::sysconf(_SC_NPROCESSORS_CONF));
}

TEST(SystemStats, PhysicalCoresFromTopology) {
  const fs::path root =
      fs::temp_directory_path() / ("velkora-cpu-topology-" + std::to_string(::getpid()));
  struct Cpu {
    const char* name;
    const char* package;  // nullptr: the folder has no topology (an offline CPU)
    const char* core;
  };
  struct Case {
    const char* label;
    std::vector<Cpu> cpus;
    uint32_t expected;
  };
  // What counts is the number of different pairs of package and core id. In the first case cpu0
  // and cpu2 share (0,0) while cpu1 and cpu3 share (0,1), which gives 2. In the second, core 0
  // occurs in packages 0 and 1, which are two cores. cpufreq and cpuidle get topology files too,
  // so counting them would show up as 3 instead of 1.
  const Case cases[] = {
      {"two threads per core",
       {{"cpu0", "0", "0"}, {"cpu1", "0", "1"}, {"cpu2", "0", "0"}, {"cpu3", "0", "1"}},
       2},
      {"same core id in two packages", {{"cpu0", "0", "0"}, {"cpu1", "1", "0"}}, 2},
      {"offline CPU and other folders",
       {{"cpu0", "0", "4"},
        {"cpu1", nullptr, nullptr},
        {"cpufreq", "9", "9"},
        {"cpuidle", "8", "8"}},
       1},
      {"no topology reported", {{"cpu0", nullptr, nullptr}}, 0},
      {"no cpu folders", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts from an empty root, otherwise CPU folders of the case before would be
    // counted too.
    fs::remove_all(root);
    fs::create_directories(root);
    for (const auto& cpu : c.cpus) {
      const fs::path dir = root / cpu.name;
      fs::create_directories(dir);
      if (cpu.package == nullptr)
        continue;
      fs::create_directories(dir / "topology");
      std::ofstream(dir / "topology" / "physical_package_id") << cpu.package << '\n';
      std::ofstream(dir / "topology" / "core_id") << cpu.core << '\n';
    }
    EXPECT_EQ(count_physical_cores(root), c.expected);
  }
  fs::remove_all(root);
  // A root that doesn't exist gives 0, the same answer as one without CPU folders.
  EXPECT_EQ(count_physical_cores(root), 0u);
}

}  // namespace
}  // namespace velkora
