#pragma once

// The application's windows, each a GTK window holding one web view on the application's page,
// and the web context those views share. Every WindowHost operation may be called from any
// thread and runs on the main loop.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/main_loop.h"
#include "shell/window_host.h"

namespace velkora::desktop {

class AppLifecycle;

// How the web views are set up, once for all windows.
struct WebViewSettings {
  std::filesystem::path data_dir;       // local storage and the other website data persist here
  std::filesystem::path cache_dir;      // the views' caches
  bool automation = false;              // a WebDriver session may drive the main window's view
  bool trust_test_certificate = false;  // VELKORA_TEST_TLS_CERT is accepted for localhost
  std::string product_name;             // what the driver is told it drives
  std::string version;
};

// What the rest of the application hears of the windows, on the main loop.
struct WindowHooks {
  std::function<void(const std::string& label)> opened;
  // A new page starts loading in the window, or its page ended: it is not ready for events.
  std::function<void(const std::string& label)> page_loading;
  // The window is destroyed; its own event handlers have run.
  std::function<void(const std::string& label)> gone;
  // The user dropped local files onto the window.
  std::function<void(std::vector<std::string> paths)> files_dropped;
};

class WindowManager final : public WindowHost {
 public:
  WindowManager(MainLoop& loop, AppLifecycle& application, const WebViewSettings& settings,
                WindowHooks hooks);
  ~WindowManager() override;
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

  bool has_window(std::string_view label) override;
  std::vector<std::string> labels() override;
  void create_window(const WindowSpec& spec) override;
  void close(std::string_view label) override;
  PhysicalPosition outer_position(std::string_view label) override;
  PhysicalSize outer_size(std::string_view label) override;
  PhysicalSize inner_size(std::string_view label) override;
  double scale_factor(std::string_view label) override;
  void set_position(std::string_view label, PhysicalPosition position) override;
  void set_size(std::string_view label, PhysicalSize size) override;
  void set_focus(std::string_view label) override;
  void set_ignore_cursor_events(std::string_view label, bool ignore) override;
  void set_content_protection(std::string_view label, bool enabled) override;
  void on_window_event(std::string_view label, WindowEventHandler handler) override;

  // Brings the window to the front; nothing when no window has the label.
  void present(std::string_view label);

  // The GTK side, reached through desktop/native_handles.h.
  struct Native;
  Native& native() { return *native_; }

 private:
  std::unique_ptr<Native> native_;
};

}  // namespace velkora::desktop
