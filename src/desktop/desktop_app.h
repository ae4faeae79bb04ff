#pragma once

// The application on GTK 3 and WebKitGTK, put together from its parts: the running instance
// (AppLifecycle), the windows and their web views (WindowManager), the custom schemes
// (SchemeHandlers) and the routing of page requests (CommandRouter), events to the pages
// (EventDelivery), and the loopback media server. Internal to the desktop layer: core code
// talks to it through AppHandle and WindowHost.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context/app_context.h"
#include "desktop/app_builder.h"
#include "desktop/main_loop.h"
#include "desktop/plugin.h"
#include "shell/app_handle.h"

namespace velkora::desktop {

class AppLifecycle;
class CommandRouter;
class EventDelivery;
class FileScope;
class MediaServer;
class SchemeHandlers;
class WindowManager;

struct AppBuilder::Registrations {
  ManagedStates* states = nullptr;
  std::function<void(AppHandle&)> setup;
  std::vector<Plugin> plugins;
  std::vector<std::pair<std::string, UriSchemeHandler>> schemes;
  std::vector<const CommandTable*> tables;
  bool trust_test_certificate = false;
};

class DesktopApp final : public AppHandle {
 public:
  DesktopApp(AppBuilder::Registrations registrations, context::AppContext context);
  ~DesktopApp() override;
  DesktopApp(const DesktopApp&) = delete;
  DesktopApp& operator=(const DesktopApp&) = delete;

  // Runs the event loop until the application quits; its exit status.
  int run();

  // AppHandle
  std::filesystem::path app_data_dir() const override;
  void emit(std::string_view event, const json& payload) override;
  WindowHost* windows() override;

  // What the plugins use.
  WindowManager& window_manager() { return *windows_; }
  CommandContext command_context() { return CommandContext{*this, *registrations_.states}; }
  const context::AppContext& context() const { return context_; }
  // The paths the file plugin may use; widened by dialog picks and drops.
  FileScope& file_scope() { return *file_scope_; }
  // The deep links delivered last (nullopt before the first one).
  std::optional<std::vector<std::string>> current_deep_links();
  // See AppLifecycle::restart.
  std::string restart(const std::filesystem::path& program);

 private:
  void start();

  AppBuilder::Registrations registrations_;
  context::AppContext context_;
  MainLoop loop_;
  std::unique_ptr<AppLifecycle> lifecycle_;
  std::unique_ptr<FileScope> file_scope_;
  std::unique_ptr<WindowManager> windows_;
  std::unique_ptr<EventDelivery> events_;
  std::unique_ptr<MediaServer> media_server_;
  std::unique_ptr<CommandRouter> router_;
  std::unique_ptr<SchemeHandlers> schemes_;
};

}  // namespace velkora::desktop
