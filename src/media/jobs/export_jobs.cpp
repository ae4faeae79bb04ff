/*
 * Keeps the process-wide table of cancellable jobs, which leads from a job id to a shared atomic
 * flag. Registration, removal and cancellation take the same mutex, while a job polls its flag
 * without it.
 */
#include "media/jobs/export_jobs.h"

#include "common/json_text.h"
#include "shell/command_routes.h"
#include "shell/trace.h"

namespace velkora {

ExportJobRegistry& EXPORT_JOBS() {
  // Allocated once and not freed, so a job that still deregisters while the process exits finds a
  // live mutex and map.
  static ExportJobRegistry* registry = new ExportJobRegistry();
  return *registry;
}

CancelFlag register_export_job(std::string_view job_id, std::optional<std::string> label) {
  ExportJobRegistry& registry = EXPORT_JOBS();
  std::lock_guard lock(registry.mutex);
  if (!registry.jobs)
    registry.jobs.emplace();
  // The map's transparent comparator lets a string_view be looked up without building a string.
  if (const auto it = registry.jobs->find(job_id); it != registry.jobs->end()) {
    if (!it->second.label && label)
      it->second.label = std::move(label);
    return it->second.cancel;
  }
  auto flag = std::make_shared<std::atomic<bool>>(false);
  registry.jobs->emplace(std::string(job_id), ExportJob{std::move(label), flag});
  return flag;
}

void deregister_export_job(std::string_view job_id) {
  ExportJobRegistry& registry = EXPORT_JOBS();
  std::lock_guard lock(registry.mutex);
  if (!registry.jobs)
    return;
  if (const auto it = registry.jobs->find(job_id); it != registry.jobs->end()) {
    registry.jobs->erase(it);
  }
}

void cancel_export(std::string_view job_id) {
  ExportJobRegistry& registry = EXPORT_JOBS();
  std::lock_guard lock(registry.mutex);
  if (!registry.jobs)
    return;
  const auto it = registry.jobs->find(job_id);
  if (it == registry.jobs->end())
    return;
  // Pairs with the job's acquire load: a job that sees true also sees what was written before the
  // cancel.
  it->second.cancel->store(true, std::memory_order_release);
  core_trace("export", "cancel_requested", json{{"jobId", std::string(job_id)}});
}

void register_export_job_commands(CommandTable& table) {
  table.add("cancel_export", CommandKind::Sync, [](const Args& args, CommandContext&) {
    const auto job_id = args.get<std::string>("jobId");
    cancel_export(job_id);
    return Answer::null();
  });
}

}  // namespace velkora
