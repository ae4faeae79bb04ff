#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "shell/app_handle.h"

namespace velkora::testing {

// An application handle for in-process tests: a given data folder, events kept in order.
class DirApp : public AppHandle {
 public:
  explicit DirApp(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path app_data_dir() const override { return dir_; }
  void emit(std::string_view event, const json& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), payload);
  }
  std::vector<std::pair<std::string, json>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::filesystem::path dir_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, json>> events_;
};

}  // namespace velkora::testing
