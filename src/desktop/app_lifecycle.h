#pragma once

// The application as one instance per user session. The first start becomes the running
// instance; a later one (the user starting the program again, or the system handing over a
// deep link) passes its links to the running instance and ends. The running instance opens its
// main window on the first activation, takes the deep links it is handed, and can replace
// itself with another program file (a restart after an update).

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/app_config.h"

namespace velkora::desktop {

class AppLifecycle {
 public:
  // What the rest of the application does at each step, on the main loop.
  struct Hooks {
    // This process is the running instance: set everything up before the event loop runs.
    // An exception ends the start.
    std::function<void()> start;
    // The first activation, before the main window opens.
    std::function<void()> setup;
    // Opens the main window; throws when it cannot, which ends the application.
    std::function<void()> open_main_window;
    std::function<void()> present_main_window;
    // Links on an accepted scheme, for the page.
    std::function<void(const std::vector<std::string>& links)> deep_links;
  };

  AppLifecycle(const context::AppIdentity& identity, std::vector<std::string_view> link_schemes,
               Hooks hooks);
  ~AppLifecycle();
  AppLifecycle(const AppLifecycle&) = delete;
  AppLifecycle& operator=(const AppLifecycle&) = delete;

  // Runs the application until it quits, or hands over to the running instance; the exit
  // status.
  int run();

  // The deep links delivered last (nullopt before the first one). Any thread.
  std::optional<std::vector<std::string>> current_deep_links();

  // Replaces this process with `program`, started with this start's options, after giving up
  // the application's name on the session bus so that the new process becomes the running
  // instance. Returns only when that is impossible, with the reason.
  std::string restart(const std::filesystem::path& program);

  // The GTK side, reached through desktop/native_handles.h.
  struct Native;
  Native& native() { return *native_; }

 private:
  std::unique_ptr<Native> native_;
};

}  // namespace velkora::desktop
