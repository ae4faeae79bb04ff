#pragma once

// The registry of long jobs that the page can cancel (the local multicam render, the streamed
// uploads). It maps the job id that the page chose to a shared cancel flag and knows nothing
// else about the job.
//
// How a job uses it:
//
//   const CancelFlag cancel = register_export_job(job_id);
//   ExportJobGuard guard(job_id);  // deregisters the id however the job ends
//   ...
//   if (cancel->load(std::memory_order_acquire)) {
//     // stop, clean up, write the job's own trace record, fail with "cancelled"
//   }
//
// `cancel_export` (the page's command) sets the flag of a registered id. Jobs registered under
// one id while its entry exists share one flag. A flag is only ever set, never cleared, and it
// lives as long as its last holder; it is read without the registry's lock.
//
// Lock order: the registry's lock is taken before the trace session's (cancel_export writes
// its trace record while holding the registry). Never call into the registry while holding
// the trace session.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace velkora {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// The entry of one job id.
struct ExportJob {
  std::optional<std::string> label;  // kept with the entry; nothing reads it
  CancelFlag cancel;
};

struct ExportJobRegistry {
  std::mutex mutex;
  // Job ids compared byte for byte; the map is created by the first registration.
  std::optional<std::map<std::string, ExportJob, std::less<>>> jobs;
};

// The process-wide registry, created on first use and never destroyed.
ExportJobRegistry& EXPORT_JOBS();

// Registers `job_id` and returns its cancel flag. An id that is already registered hands out
// its existing flag (set stays set) and takes `label` only when it has none yet.
CancelFlag register_export_job(std::string_view job_id,
                               std::optional<std::string> label = std::nullopt);

// Removes the entry of `job_id`, if any. Flags already handed out live on with their jobs.
void deregister_export_job(std::string_view job_id);

// Held by a running job: deregisters its id when destroyed. A guard without an id, or one that
// has been moved from, does nothing.
class ExportJobGuard {
 public:
  explicit ExportJobGuard(std::optional<std::string> job_id) : job_id_(std::move(job_id)) {}
  ExportJobGuard(ExportJobGuard&& other) noexcept : job_id_(std::move(other.job_id_)) {
    other.job_id_.reset();
  }
  ExportJobGuard& operator=(ExportJobGuard&&) = delete;
  ExportJobGuard(const ExportJobGuard&) = delete;
  ExportJobGuard& operator=(const ExportJobGuard&) = delete;
  ~ExportJobGuard() {
    if (job_id_)
      deregister_export_job(*job_id_);
  }

 private:
  std::optional<std::string> job_id_;
};

// Sets the cancel flag of a registered `job_id` and, while still holding the registry, writes
// the trace record "export"/"cancel_requested" with `jobId`. An id that is not registered
// changes nothing and writes nothing.
void cancel_export(std::string_view job_id);

}  // namespace velkora
