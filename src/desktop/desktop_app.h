#pragma once

// The application on GTK 3 and WebKitGTK: windows with web views, the page, ipc, asset and
// core schemes, the event bus to the pages, the loopback media server and automation mode.
// Internal to the desktop layer: core code talks to it through AppHandle and WindowHost.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "context/app_context.h"
#include "desktop/app_builder.h"
#include "desktop/event_router.h"
#include "desktop/file_scope.h"
#include "desktop/glib_ptr.h"
#include "desktop/media_server.h"
#include "desktop/plugin.h"
#include "shell/app_handle.h"
#include "shell/window_host.h"

namespace velkora::desktop {

struct AppBuilder::Registrations {
  ManagedStates* states = nullptr;
  std::function<void(AppHandle&)> setup;
  std::vector<Plugin> plugins;
  std::vector<std::pair<std::string, UriSchemeHandler>> schemes;
  std::vector<const CommandTable*> tables;
};

class DesktopApp final : public AppHandle, public WindowHost {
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
  WindowHost* windows() override { return this; }

  // WindowHost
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

  // Runs `task` on the main loop, later (never inline).
  void post_to_main(std::function<void()> task);
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

  // Runs `fn` on the main loop and waits for its result (inline when already there).
  template <class F>
  auto on_main(F fn) -> std::invoke_result_t<F> {
    if (on_main_thread())
      return fn();
    using R = std::invoke_result_t<F>;
    auto promise = std::make_shared<std::promise<R>>();
    auto result = promise->get_future();
    post_to_main([promise, fn = std::move(fn)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          promise->set_value();
        } else {
          promise->set_value(fn());
        }
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
    return result.get();
  }

  CommandContext command_context() { return CommandContext{*this, *registrations_.states}; }
  const MediaServer& media_server() const { return *media_server_; }
  const context::AppContext& context() const { return context_; }

  // The paths the file plugin may use; widened by dialog picks and drops.
  FileScope& file_scope() { return *file_scope_; }

  // The GTK window of a label; throws WindowError when none has it. Main loop only.
  GtkWindow* gtk_window(std::string_view label);

  // The deep links delivered last (nullopt before the first one).
  std::optional<std::vector<std::string>> current_deep_links();

  // Replaces this process with `program`, started with this start's options, after giving up
  // the application's name on the session bus so that the new process becomes the running
  // instance. Returns only when that is impossible, with the reason.
  std::string restart(const std::filesystem::path& program);

 private:
  struct Window {
    std::string label;
    GtkWindow* window = nullptr;  // owned by GTK while shown; forgotten on "destroy"
    WebKitWebView* view = nullptr;
    std::vector<WindowEventHandler> handlers;
    PhysicalPosition last_position;
    PhysicalSize last_size;
    bool geometry_known = false;
    bool ignores_cursor = false;
    std::vector<std::string> dragged_files;  // local files of the drag over the window
  };

  void startup();
  void activate();
  void register_schemes();
  void add_core_plugins();
  void open_window(const WindowSpec& spec);
  Window* find(std::string_view label);
  Window& require(std::string_view label);
  Window* find_by_view(WebKitWebView* view);
  Window* find_by_widget(GtkWidget* widget);
  int scale_of(const Window& w) const;
  void notify(Window& w, const WindowEvent& event);
  void window_mapped(Window& w);
  void apply_input_shape(Window& w);
  void window_configured(Window& w);
  void window_destroyed(GtkWindow* window);
  void watch_file_drops(WebKitWebView* view);
  void open_links(const std::vector<std::string>& urls);
  int hand_over_to_running_instance(const std::vector<std::string>& links);

  void handle_page_request(WebKitURISchemeRequest* request);
  void handle_ipc_request(WebKitURISchemeRequest* request);
  void handle_asset_request(WebKitURISchemeRequest* request);
  void handle_core_scheme_request(const UriSchemeHandler& handler, WebKitURISchemeRequest* request);
  void route(std::string name, std::string window_label, Payload payload, Reply reply);

  void drain_events();
  void deliver(const std::string& label, const PageEvent& event);
  bool decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void automation_started(WebKitAutomationSession* session);

  AppBuilder::Registrations registrations_;
  context::AppContext context_;
  std::map<std::string, PluginOp, std::less<>> plugin_ops_;
  std::thread::id main_thread_;
  bool automation_ = false;
  bool activated_ = false;

  GRef<GtkApplication> application_;
  GRef<WebKitWebsiteDataManager> data_manager_;
  GRef<WebKitWebContext> web_context_;
  std::unique_ptr<MediaServer> media_server_;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  std::unique_ptr<FileScope> file_scope_;
  std::vector<std::string> launch_links_;
  std::mutex deep_links_mutex_;
  std::optional<std::vector<std::string>> deep_links_;

  EventRouter router_;
  std::mutex emit_mutex_;
  std::deque<PageEvent> emitted_;
  bool drain_scheduled_ = false;
};

}  // namespace velkora::desktop
