#include "media/jobs/export_jobs.h"

#include <gtest/gtest.h>

#include <set>

namespace velkora {
namespace {

bool registered(const std::string& id) {
  ExportJobRegistry& registry = EXPORT_JOBS();
  std::lock_guard lock(registry.mutex);
  return registry.jobs && registry.jobs->count(id) == 1;
}

std::optional<std::string> label_of(const std::string& id) {
  ExportJobRegistry& registry = EXPORT_JOBS();
  std::lock_guard lock(registry.mutex);
  return registry.jobs->at(id).label;
}

std::set<std::string> registered_ids() {
  ExportJobRegistry& registry = EXPORT_JOBS();
  std::lock_guard lock(registry.mutex);
  std::set<std::string> ids;
  if (registry.jobs) {
    for (const auto& [id, job] : *registry.jobs)
      ids.insert(id);
  }
  return ids;
}

TEST(ExportJobs, JobsUnderOneIdShareOneFlagUntilTheFirstRelease) {
  CancelFlag first = register_export_job("shared-job");
  auto first_guard = std::make_unique<ExportJobGuard>("shared-job");
  CancelFlag second = register_export_job("shared-job");
  ExportJobGuard second_guard("shared-job");
  EXPECT_EQ(first, second);

  first_guard.reset();  // the first job ends: the id is gone although the second still runs
  EXPECT_FALSE(registered("shared-job"));
  cancel_export("shared-job");
  EXPECT_FALSE(second->load());

  // A later job under the same id starts with a flag of its own, and a cancel now reaches
  // only it.
  CancelFlag third = register_export_job("shared-job");
  EXPECT_NE(third, second);
  cancel_export("shared-job");
  EXPECT_TRUE(third->load());
  EXPECT_FALSE(second->load());
}

TEST(ExportJobs, OneCancelReachesEveryJobOfTheIdAndStaysSet) {
  CancelFlag a = register_export_job("cancel-both");
  CancelFlag b = register_export_job("cancel-both");
  ExportJobGuard guard("cancel-both");
  cancel_export("cancel-both");
  EXPECT_TRUE(a->load());
  EXPECT_TRUE(b->load());
  // Registering again while the entry exists hands out the flag that is already set.
  EXPECT_TRUE(register_export_job("cancel-both")->load());
}

TEST(ExportJobs, CancelBeforeRegistrationHasNoEffect) {
  cancel_export("not-yet");
  EXPECT_FALSE(registered("not-yet"));
  CancelFlag flag = register_export_job("not-yet");
  ExportJobGuard guard("not-yet");
  EXPECT_FALSE(flag->load());
}

TEST(ExportJobs, TheFirstLabelGivenStays) {
  register_export_job("labelled");
  ExportJobGuard guard("labelled");
  EXPECT_EQ(label_of("labelled"), std::nullopt);
  register_export_job("labelled", "Render A");
  EXPECT_EQ(label_of("labelled"), "Render A");
  register_export_job("labelled", "Render B");
  register_export_job("labelled");
  EXPECT_EQ(label_of("labelled"), "Render A");
}

TEST(ExportJobs, GuardsWithoutAnIdChangeNothing) {
  register_export_job("moved-guard");
  const auto before = registered_ids();
  { ExportJobGuard no_id(std::nullopt); }
  EXPECT_EQ(registered_ids(), before);

  std::optional<ExportJobGuard> kept;
  {
    ExportJobGuard original("moved-guard");
    kept.emplace(std::move(original));
  }  // the moved-from guard goes away without deregistering
  EXPECT_TRUE(registered("moved-guard"));
  kept.reset();
  EXPECT_FALSE(registered("moved-guard"));
}

}  // namespace
}  // namespace velkora
