#pragma once

#include <filesystem>
#include <string_view>

#include "common/json_text.h"

namespace velkora {

class WindowHost;  // window operations, supplied by the desktop layer

// What core code may ask of the application: its data folder, events to the page, and the
// windows. The desktop layer, the headless harness and tests each supply one.
class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // The per-user application data folder (not necessarily created yet).
  virtual std::filesystem::path app_data_dir() const = 0;

  // Broadcasts an event to every window. Callable from any thread; delivery failures are
  // ignored by design.
  virtual void emit(std::string_view event, const json& payload) = 0;

  // The windows, or nullptr where there are none (headless).
  virtual WindowHost* windows() { return nullptr; }
};

}  // namespace velkora
