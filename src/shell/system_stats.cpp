/*
 * Measures CPU and memory use of the machine and of this process from Linux's /proc files and
 * returns them as a struct or as JSON. CPU percentages come from the difference between two
 * readings, so one sampler is kept for the life of the process and refreshed under a mutex; its
 * first refresh only sets the CPU baseline. The CPU readers return an empty optional when their
 * file cannot be read or parsed, and the percentage is then skipped.
 */
#include "shell/system_stats.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "common/fd_io.h"
#include "common/number_text.h"
#include "shell/command_routes.h"

namespace velkora {
namespace {

// Reads a small /proc or /sys file whole.
std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  std::string text;
  if (read_file(path, text) != 0)
    return std::nullopt;
  return text;
}

// Runs of blanks count as one separator and yield no empty fields: "cpu  12 3\n" gives "cpu", "12"
// and "3". The views point into the caller's text, which must outlive them.
std::vector<std::string_view> split_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n'))
      ++i;
    const size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n')
      ++i;
    if (i > start)
      fields.push_back(text.substr(start, i - start));
  }
  return fields;
}

// Busy and total jiffies of all CPUs together, from the "cpu" line of /proc/stat.
struct MachineCpuTimes {
  uint64_t busy = 0;
  uint64_t total = 0;
};

std::optional<MachineCpuTimes> read_machine_cpu() {
  const auto text = read_small_file("/proc/stat");
  // The trailing space tells the summary line from per-CPU lines such as "cpu0".
  if (!text || text->rfind("cpu ", 0) != 0)
    return std::nullopt;
  const auto fields = split_fields(std::string_view(*text).substr(0, text->find('\n')));
  // cpu user nice system idle iowait irq softirq steal [guest guest_nice]; guest time is
  // already counted in user and nice.
  if (fields.size() < 5)
    return std::nullopt;
  MachineCpuTimes t;
  uint64_t idle = 0;
  // For "cpu 100 0 50 800 50 0 0 0" the total is 1000 and idle plus iowait is 850, so busy is 150.
  // Stopping at index 8 keeps guest time from being counted twice.
  for (size_t i = 1; i < fields.size() && i <= 8; ++i) {
    const auto v = parse_integer_text<uint64_t>(fields[i]);
    if (!v)
      return std::nullopt;
    t.total += *v;
    if (i == 4 || i == 5)
      idle += *v;
  }
  t.busy = t.total - idle;
  return t;
}

// User plus system time of this process in clock ticks, from /proc/self/stat.
std::optional<uint64_t> read_process_cpu_ticks() {
  const auto text = read_small_file("/proc/self/stat");
  if (!text)
    return std::nullopt;
  // The command name in parentheses may itself hold spaces and parentheses.
  const size_t close = text->rfind(')');
  if (close == std::string::npos)
    return std::nullopt;
  const auto fields = split_fields(std::string_view(*text).substr(close + 1));
  // fields[0] is the state (field 3); utime and stime are fields 14 and 15.
  if (fields.size() < 13)
    return std::nullopt;
  const auto utime = parse_integer_text<uint64_t>(fields[11]);
  const auto stime = parse_integer_text<uint64_t>(fields[12]);
  if (!utime || !stime)
    return std::nullopt;
  return *utime + *stime;
}

// Resident bytes of this process, from /proc/self/statm.
std::optional<uint64_t> read_process_resident_bytes() {
  const auto text = read_small_file("/proc/self/statm");
  if (!text)
    return std::nullopt;
  const auto fields = split_fields(*text);
  if (fields.size() < 2)
    return std::nullopt;
  const auto pages = parse_integer_text<uint64_t>(fields[1]);
  if (!pages)
    return std::nullopt;
  // The second field counts pages, not bytes.
  return *pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

struct MachineMemory {
  uint64_t total = 0;
  uint64_t used = 0;
};

// Returns zeros when the file cannot be read or has no usable MemTotal.
MachineMemory read_machine_memory() {
  const auto text = read_small_file("/proc/meminfo");
  if (!text)
    return {};
  std::optional<uint64_t> total_kb, available_kb, free_kb;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const auto fields = split_fields(line);
    if (fields.size() < 2)
      continue;
    if (fields[0] == "MemTotal:")
      total_kb = parse_integer_text<uint64_t>(fields[1]);
    if (fields[0] == "MemAvailable:")
      available_kb = parse_integer_text<uint64_t>(fields[1]);
    if (fields[0] == "MemFree:")
      free_kb = parse_integer_text<uint64_t>(fields[1]);
  }
  if (!total_kb)
    return {};
  // Without MemAvailable the free memory stands in, and without either the whole memory counts as
  // used. The cap keeps the subtraction from wrapping. With 16000 kB total and 10000 kB available,
  // 6000 kB are used, or 6144000 bytes.
  const uint64_t available = available_kb ? *available_kb : free_kb.value_or(0);
  return {*total_kb * 1024, (*total_kb - std::min(available, *total_kb)) * 1024};
}

// The long-lived sampler: remembers the previous CPU readings so that each refresh measures
// usage over the time since the one before.
class Sampler {
 public:
  Sampler() : cpu_count_(count_physical_cores("/sys/devices/system/cpu")) {}

  SystemStats refresh() {
    SystemStats stats;
    const auto now = std::chrono::steady_clock::now();
    const auto machine = read_machine_cpu();
    if (machine && machine_) {
      // Subtracting the smaller of the two values makes a counter that went backwards give 0
      // instead of wrapping to a huge number. Deltas of 400 total and 100 busy give 25 percent.
      const uint64_t total = machine->total - std::min(machine->total, machine_->total);
      const uint64_t busy = machine->busy - std::min(machine->busy, machine_->busy);
      if (total > 0) {
        stats.system_cpu_pct = static_cast<float>(
            100.0 * static_cast<double>(std::min(busy, total)) / static_cast<double>(total));
      }
    }
    // Stored even when the reading failed, so the refresh after a failure has no baseline and
    // skips the percentage too.
    machine_ = machine;

    const MachineMemory memory = read_machine_memory();
    stats.system_mem_total_mb = static_cast<double>(memory.total) / 1024.0 / 1024.0;
    stats.system_mem_used_mb = static_cast<double>(memory.used) / 1024.0 / 1024.0;

    const auto ticks = read_process_cpu_ticks();
    const auto resident = read_process_resident_bytes();
    // Measured against elapsed time, not machine capacity: at 100 ticks per second, 50 ticks used
    // in 0.5 seconds are 100 percent, and several busy threads can go beyond that.
    if (ticks && process_ticks_) {
      const double seconds = std::chrono::duration<double>(now - sampled_at_).count();
      const uint64_t used = *ticks - std::min(*ticks, *process_ticks_);
      if (seconds > 0) {
        stats.process_cpu_pct = static_cast<float>(
            100.0 * static_cast<double>(used) / static_cast<double>(ticks_per_second_) / seconds);
      }
    }
    process_ticks_ = ticks;
    sampled_at_ = now;
    // The process figures stand or fall together: if either reading failed, memory is not set and
    // a percentage computed above is reset to 0.
    if (ticks && resident) {
      stats.process_mem_mb = static_cast<double>(*resident) / 1024.0 / 1024.0;
    } else {
      stats.process_cpu_pct = 0;
    }

    stats.cpu_count = cpu_count_;
    return stats;
  }

 private:
  // Counted once at construction, so later changes to the CPU folder are not seen.
  const uint32_t cpu_count_;
  const long ticks_per_second_ = ::sysconf(_SC_CLK_TCK);
  std::optional<MachineCpuTimes> machine_;
  std::optional<uint64_t> process_ticks_;
  std::chrono::steady_clock::time_point sampled_at_;
};

// The sampler slot; created on first use and never destroyed.
struct SysinfoSlot {
  std::mutex mutex;
  std::optional<Sampler> sampler;
};

SysinfoSlot& SYSINFO() {
  static SysinfoSlot* slot = new SysinfoSlot();
  return *slot;
}

}  // namespace

// Counts distinct pairs of package and core id, so hardware threads of one core count once: cpu0
// and cpu4, both with package 0 and core 0, add a single entry. CPUs whose topology files cannot
// be read are skipped, and a folder that cannot be opened gives 0.
uint32_t count_physical_cores(const std::filesystem::path& cpu_dir) {
  std::set<std::pair<std::string, std::string>> cores;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(cpu_dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Accepts names like "cpu0" or "cpu12" and passes over neighbours such as "cpufreq"; the
    // length test drops a bare "cpu".
    if (name.size() < 4 || name.compare(0, 3, "cpu") != 0 ||
        name.find_first_not_of("0123456789", 3) != std::string::npos) {
      continue;
    }
    const std::string topology = (it->path() / "topology").string();
    const auto package = read_small_file(topology + "/physical_package_id");
    const auto core = read_small_file(topology + "/core_id");
    if (!package || !core)
      continue;
    const auto package_id = split_fields(*package);
    const auto core_id = split_fields(*core);
    if (package_id.size() != 1 || core_id.size() != 1)
      continue;
    cores.emplace(std::string(package_id[0]), std::string(core_id[0]));
  }
  return static_cast<uint32_t>(cores.size());
}

SystemStats system_stats() {
  SysinfoSlot& slot = SYSINFO();
  // Held through refresh(), which reads and then overwrites the previous readings. Callers share
  // one baseline, so each call measures only the time since the last call by anyone.
  std::lock_guard lock(slot.mutex);
  if (!slot.sampler)
    slot.sampler.emplace();
  return slot.sampler->refresh();
}

std::string system_stats_json(const SystemStats& stats) {
  std::string out = "{\"processCpuPct\":";
  out += float_text(stats.process_cpu_pct);
  out += ",\"processMemMb\":";
  out += float_text(stats.process_mem_mb);
  out += ",\"systemCpuPct\":";
  out += float_text(stats.system_cpu_pct);
  out += ",\"systemMemTotalMb\":";
  out += float_text(stats.system_mem_total_mb);
  out += ",\"systemMemUsedMb\":";
  out += float_text(stats.system_mem_used_mb);
  out += ",\"cpuCount\":";
  out += std::to_string(stats.cpu_count);
  out += '}';
  return out;
}

void register_system_stats_commands(CommandTable& table) {
  table.add("system_stats", CommandKind::Sync, [](const Args&, CommandContext&) {
    // The text is already JSON, so the Answer is filled directly; Answer::of would need a json
    // value to serialise.
    return Answer{Answer::Kind::Json, system_stats_json(system_stats()), {}};
  });
}

}  // namespace velkora
