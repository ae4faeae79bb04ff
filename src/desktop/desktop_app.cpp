/*
 * Builds the parts of the application and wires them to each other. run() creates the lifecycle
 * and hands it hooks; its start hook calls start(), which creates the file scope, windows, event
 * delivery, media server, router and scheme handlers in an order where each finds the parts it is
 * given by reference. The hooks look their targets up through this object when they fire, so they
 * may name parts that are built later. Events from the core and from window hooks leave through
 * emit().
 */
#include "desktop/desktop_app.h"

#include <glib.h>

#include "common/app_data_dir.h"
#include "desktop/app_lifecycle.h"
#include "desktop/bridge_protocol.h"
#include "desktop/command_line.h"
#include "desktop/command_router.h"
#include "desktop/event_delivery.h"
#include "desktop/file_scope.h"
#include "desktop/media_server.h"
#include "desktop/plugins.h"
#include "desktop/scheme_handlers.h"
#include "desktop/user_dirs.h"
#include "desktop/window_manager.h"

namespace velkora::desktop {

DesktopApp::DesktopApp(AppBuilder::Registrations registrations, context::AppContext context)
    : registrations_(std::move(registrations)), context_(std::move(context)) {}

// Defined here because the header only forward-declares the parts, and unique_ptr needs their full
// types to delete them. Members go in reverse order of declaration, so the scheme handlers go
// before the router, media server and windows they refer to.
DesktopApp::~DesktopApp() = default;

std::filesystem::path DesktopApp::app_data_dir() const {
  return default_app_data_dir();
}

int DesktopApp::run() {
  lifecycle_ = std::make_unique<AppLifecycle>(
      context_.config.identity, context_.config.plugins.deep_link.schemes,
      AppLifecycle::Hooks{
          .start = [this] { start(); },
          .setup =
              [this] {
                // The setup callback is optional; calling an empty std::function would throw.
                if (registrations_.setup)
                  registrations_.setup(*this);
              },
          .open_main_window = [this] { windows_->create_window(context_.config.main_window); },
          .present_main_window = [this] { windows_->present(context::kMainWindowLabel); },
          .deep_links =
              [this](const std::vector<std::string>& links) {
                emit("deep-link://new-url", json(links));
              },
      });
  return lifecycle_->run();
}

// Runs once this process is the running instance, before the event loop: every part exists
// before the first window can ask for it.
void DesktopApp::start() {
  make_app_data_dir_private(app_data_dir());
  const auto& identity = context_.config.identity;
  const auto& grants = *context_.grants;
  file_scope_ = std::make_unique<FileScope>(
      grants.file_scope_allow, grants.file_scope_deny,
      [](std::string_view name) -> std::optional<std::filesystem::path> {
        if (name == "DOWNLOAD")
          return download_dir();
        return std::nullopt;
      });

  WebViewSettings views;
  views.data_dir = app_data_dir() / "webview";
  // The identifier keeps the caches of different applications apart: "/home/u/.cache" and
  // "com.example.app" give "/home/u/.cache/com.example.app/webview".
  views.cache_dir = std::filesystem::path(g_get_user_cache_dir()) / identity.identifier / "webview";
  views.automation = has_process_flag("--automation");
  views.trust_test_certificate = views.automation || registrations_.trust_test_certificate;
  views.product_name = identity.product_name;
  views.version = identity.version;
  // These hooks use events_, which is created just below because it needs the window manager. No
  // window may open between the two statements.
  windows_ = std::make_unique<WindowManager>(
      loop_, *lifecycle_, views,
      WindowHooks{
          .opened = [this](const std::string& label) { events_->window_opened(label); },
          .page_loading = [this](const std::string& label) { events_->page_loading(label); },
          .gone =
              [this](const std::string& label) {
                // The window leaves the router first, so its own destroyed event is not queued for
                // it.
                events_->window_gone(label);
                emit("window://destroyed", json{{"label", label}});
              },
          .files_dropped =
              [this](std::vector<std::string> paths) {
                // A drop allows just the dropped path: for a folder that is the folder itself, not
                // its entries.
                for (const std::string& path : paths)
                  file_scope_->allow_file(path);
              },
      });
  events_ = std::make_unique<EventDelivery>(loop_, *windows_);

  // The media server answers the offline store's URLs with the store's own handler.
  MediaServer::StoreHandler store;
  for (const auto& [scheme, handler] : registrations_.schemes) {
    if (scheme == kStoreScheme && handler) {
      // The closure keeps its own copy of the handler and builds a fresh command context for each
      // request. If several registrations use the store scheme, the last one with a handler wins;
      // with none, the server receives an empty function.
      store = [this, handler = handler](const UriSchemeRequest& request) {
        CommandContext ctx = command_context();
        return handler(request, ctx);
      };
    }
  }
  media_server_ = std::make_unique<MediaServer>(*context_.page_files, std::move(store));
  media_server_->start();

  router_ = std::make_unique<CommandRouter>(*this, grants, registrations_.tables);
  schemes_ = std::make_unique<SchemeHandlers>(SchemeHandlers::Parts{
      context_, *media_server_, *windows_, *router_, loop_, [this] { return command_context(); }});
  schemes_->register_schemes(registrations_.schemes);

  // The bridge's own operations, then the framework's namespaces, then the registered
  // plugins: a later operation of the same name replaces an earlier one.
  router_->add("plugin:event|ready", [this](PluginCall& call, Reply reply) {
    // Hands over the events that waited for this window before the call is answered.
    events_->page_ready(call.window_label);
    reply(Answer::null());
  });
  router_->add("plugin:media|origin", [this](PluginCall&, Reply reply) {
    ordered_json answer;
    answer["origin"] = media_server_->origin();
    answer["token"] = media_server_->token();
    reply(Answer::of(answer));
  });
  for (Plugin& plugin : framework_plugins())
    router_->add(std::move(plugin));
  // Moves the plugins out of the registrations, so start() can run just once per object.
  for (Plugin& plugin : registrations_.plugins)
    router_->add(std::move(plugin));
}

// Before start() has created the event delivery, an event is dropped rather than kept.
void DesktopApp::emit(std::string_view event, const json& payload) {
  if (events_)
    events_->emit(event, payload);
}

// Null until start() has created the window manager.
WindowHost* DesktopApp::windows() {
  return windows_.get();
}

// Like restart(), needs the lifecycle that run() creates, so it must not be called before run().
std::optional<std::vector<std::string>> DesktopApp::current_deep_links() {
  return lifecycle_->current_deep_links();
}

std::string DesktopApp::restart(const std::filesystem::path& program) {
  return lifecycle_->restart(program);
}

}  // namespace velkora::desktop
