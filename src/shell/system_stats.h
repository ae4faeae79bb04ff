#pragma once

// Load of the application's own process and of the machine, for the page's diagnostics view.

#include <cstdint>
#include <filesystem>
#include <string>

namespace velkora {

struct SystemStats {
  float process_cpu_pct = 0;  // percent of one core; above 100 when several cores are busy
  double process_mem_mb = 0;  // resident memory, MiB
  float system_cpu_pct = 0;   // whole machine, percent over all cores
  double system_mem_total_mb = 0;
  double system_mem_used_mb = 0;  // total minus available
  uint32_t cpu_count = 0;         // physical cores; 0 when the system does not report them
};

// One refresh of the process-wide sampler. CPU figures cover the time since the previous call;
// the first call of the process has no interval to measure and answers 0 for both.
SystemStats system_stats();

// The answer's JSON text, with the keys in their declared order and the 32-bit figures in
// their shortest 32-bit form.
std::string system_stats_json(const SystemStats& stats);

// Distinct (package, core) pairs among the cpuN folders of `cpu_dir` (normally
// /sys/devices/system/cpu); 0 when no CPU reports its topology.
uint32_t count_physical_cores(const std::filesystem::path& cpu_dir);

}  // namespace velkora
