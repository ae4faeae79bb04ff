#pragma once

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "shell/app_handle.h"

namespace velkora {

// An application without windows: events are printed to standard output as JSON lines
// {"event": name, "payload": …}.
class HeadlessApp : public AppHandle {
 public:
  explicit HeadlessApp(std::filesystem::path data_dir, std::FILE* out = stdout);
  std::filesystem::path app_data_dir() const override { return data_dir_; }
  void emit(std::string_view event, const json& payload) override;
  // Writes one line under the same lock as events.
  void print_line(const std::string& line);

 private:
  std::filesystem::path data_dir_;
  std::FILE* out_;
  std::mutex mutex_;
};

}  // namespace velkora
