#include "desktop/desktop_app.h"

#include <cairo.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/app_data_dir.h"
#include "context/page_serving.h"
#include "desktop/bridge_protocol.h"
#include "desktop/byte_range.h"
#include "desktop/close_guard.h"
#include "desktop/command_line.h"
#include "desktop/deep_link.h"
#include "desktop/file_range_stream.h"
#include "desktop/local_file.h"
#include "desktop/plugins.h"
#include "desktop/user_dirs.h"

namespace velkora::desktop {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Calls the page's event entry point with the name and the payload's JSON text as arguments.
constexpr const char* kDeliverEvent =
    "if (typeof window.__velkoraEvent === 'function') window.__velkoraEvent(name, payload);";

GRef<GInputStream> stream_of(std::string text) {
  auto* owned = new std::string(std::move(text));
  GBytesPtr bytes(g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
      owned));
  return adopt_ref(g_memory_input_stream_new_from_bytes(bytes.get()));
}

GRef<GInputStream> stream_of(Bytes data) {
  auto* owned = new Bytes(std::move(data));
  GBytesPtr bytes(g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<Bytes*>(p); }, owned));
  return adopt_ref(g_memory_input_stream_new_from_bytes(bytes.get()));
}

// Finishes a scheme request. Every header, Content-Type included, goes into the one header
// map: this WebKit ignores a separately set content type once headers are set.
void finish(WebKitURISchemeRequest* request, guint status, const Headers& headers,
            const GRef<GInputStream>& body, gint64 length) {
  SoupHeadersPtr map(soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE));
  for (const auto& [name, value] : headers) {
    soup_message_headers_append(map.get(), name.c_str(), value.c_str());
  }
  auto response = adopt_ref(webkit_uri_scheme_response_new(body.get(), length));
  webkit_uri_scheme_response_set_status(response.get(), status, nullptr);
  webkit_uri_scheme_response_set_http_headers(response.get(), map.release());
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void finish_text(WebKitURISchemeRequest* request, guint status, std::string text,
                 Headers headers = {}) {
  headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  headers.emplace_back("Cache-Control", "no-store");
  headers.emplace_back("X-Content-Type-Options", "nosniff");
  const auto length = static_cast<gint64>(text.size());
  finish(request, status, headers, stream_of(std::move(text)), length);
}

Headers cors_headers() {
  return {{"Access-Control-Allow-Origin", std::string(kPageOrigin)}, {"Vary", "Origin"}};
}

std::optional<std::string_view> request_header(WebKitURISchemeRequest* request, const char* name) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* value = headers != nullptr ? soup_message_headers_get_one(headers, name) : nullptr;
  if (value == nullptr)
    return std::nullopt;
  return std::string_view(value);
}

std::string request_method(WebKitURISchemeRequest* request) {
  const char* m = webkit_uri_scheme_request_get_http_method(request);
  return m != nullptr ? m : "GET";
}

std::string read_body(WebKitURISchemeRequest* request) {
  auto stream = adopt_ref(webkit_uri_scheme_request_get_http_body(request));
  std::string body;
  if (!stream)
    return body;
  char buffer[64 * 1024];
  for (;;) {
    gsize got = 0;
    GError* raw = nullptr;
    const gboolean ok =
        g_input_stream_read_all(stream.get(), buffer, sizeof buffer, &got, nullptr, &raw);
    GErrorPtr error(raw);
    body.append(buffer, got);
    if (!ok || got < sizeof buffer)
      break;
  }
  return body;
}

// Answers once; a second call (an operation that replied and then failed) is dropped.
Reply reply_once(Reply reply) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [done, reply = std::move(reply)](Answer answer) {
    if (!done->exchange(true))
      reply(std::move(answer));
  };
}

int monitor_scale() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr)
    return 1;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr)
    monitor = gdk_display_get_monitor(display, 0);
  return monitor != nullptr ? std::max(1, gdk_monitor_get_scale_factor(monitor)) : 1;
}

void open_in_browser(const char* uri) {
  GError* raw = nullptr;
  if (!g_app_info_launch_default_for_uri(uri, nullptr, &raw)) {
    GErrorPtr error(raw);
    std::fprintf(stderr, "[desktop] could not open %s in the browser: %s\n", uri, error->message);
  }
}

struct CairoRegionDestroy {
  void operator()(cairo_region_t* r) const { cairo_region_destroy(r); }
};

struct ApplicationInfoUnref {
  void operator()(WebKitApplicationInfo* info) const { webkit_application_info_unref(info); }
};

// A scheme of the core with its handler, kept for the life of the web context.
struct CoreScheme {
  DesktopApp* app;
  UriSchemeHandler handler;
};

// The bridge's own operations: the page's readiness for events, and where its media elements
// load from.
bool is_bridge_operation(std::string_view name) {
  return name == "plugin:event|ready" || name == "plugin:media|origin";
}

}  // namespace

DesktopApp::DesktopApp(AppBuilder::Registrations registrations, context::AppContext context)
    : registrations_(std::move(registrations)), context_(std::move(context)) {}

DesktopApp::~DesktopApp() = default;

std::filesystem::path DesktopApp::app_data_dir() const {
  return default_app_data_dir();
}

// ---- start-up -------------------------------------------------------------------------------

int DesktopApp::run() {
  main_thread_ = std::this_thread::get_id();
  automation_ = has_process_flag("--automation");
  const auto& identity = context_.config.identity;

  // One instance per session: a later start (the system handing over a deep link, or the user
  // starting the program again) passes its links to the running instance and ends.
  application_ = adopt_ref(
      gtk_application_new(std::string(identity.identifier).c_str(), G_APPLICATION_HANDLES_OPEN));
  GError* raw_error = nullptr;
  if (!g_application_register(G_APPLICATION(application_.get()), nullptr, &raw_error)) {
    GErrorPtr error(raw_error);
    std::fprintf(stderr, "[desktop] the application could not be registered: %s\n", error->message);
    return 1;
  }
  launch_links_ = url_arguments(process_arguments());
  if (g_application_get_is_remote(G_APPLICATION(application_.get())))
    return hand_over_to_running_instance(launch_links_);

  g_set_application_name(std::string(identity.product_name).c_str());
  const auto& grants = *context_.grants;
  file_scope_ = std::make_unique<FileScope>(
      grants.file_scope_allow, grants.file_scope_deny,
      [](std::string_view name) -> std::optional<std::filesystem::path> {
        if (name == "DOWNLOAD")
          return download_dir();
        return std::nullopt;
      });

  const std::string data_dir = (app_data_dir() / "webview").string();
  const std::string cache_dir =
      (std::filesystem::path(g_get_user_cache_dir()) / identity.identifier / "webview").string();
  data_manager_ = adopt_ref(webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr));
  web_context_ = adopt_ref(webkit_web_context_new_with_website_data_manager(data_manager_.get()));
  webkit_web_context_set_sandbox_enabled(web_context_.get(), TRUE);
  if (automation_) {
    webkit_web_context_set_automation_allowed(web_context_.get(), TRUE);
    g_signal_connect(
        web_context_.get(), "automation-started",
        G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
          static_cast<DesktopApp*>(self)->automation_started(session);
        }),
        this);
  }

  MediaServer::StoreHandler store;
  for (const auto& [scheme, handler] : registrations_.schemes) {
    if (scheme == kStoreScheme && handler) {
      store = [this, handler = handler](const UriSchemeRequest& request) {
        CommandContext ctx = command_context();
        return handler(request, ctx);
      };
    }
  }
  media_server_ = std::make_unique<MediaServer>(*context_.page_files, std::move(store));
  media_server_->start();

  register_schemes();
  add_core_plugins();
  for (auto& plugin : registrations_.plugins) {
    for (auto& [op, fn] : plugin.ops) {
      plugin_ops_.insert_or_assign("plugin:" + plugin.name + "|" + op, std::move(fn));
    }
  }

  g_signal_connect(application_.get(), "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                     static_cast<DesktopApp*>(self)->activate();
                   }),
                   this);
  g_signal_connect(application_.get(), "open",
                   G_CALLBACK(+[](GApplication*, GFile** files, gint count, gchar*, gpointer self) {
                     std::vector<std::string> urls;
                     for (gint i = 0; i < count; ++i) {
                       GCharsPtr uri(g_file_get_uri(files[i]));
                       if (uri)
                         urls.emplace_back(uri.get());
                     }
                     static_cast<DesktopApp*>(self)->open_links(urls);
                   }),
                   this);
  std::string program = "velkora";
  char* argv[] = {program.data(), nullptr};
  return g_application_run(G_APPLICATION(application_.get()), 1, argv);
}

void DesktopApp::activate() {
  if (activated_) {
    if (Window* main = find(context::kMainWindowLabel))
      gtk_window_present(main->window);
    return;
  }
  activated_ = true;
  if (registrations_.setup)
    registrations_.setup(*this);
  try {
    open_window(context_.config.main_window);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[desktop] the main window could not be opened: %s\n", e.what());
    g_application_quit(G_APPLICATION(application_.get()));
    return;
  }
  if (!launch_links_.empty())
    open_links(std::exchange(launch_links_, {}));
}

int DesktopApp::hand_over_to_running_instance(const std::vector<std::string>& links) {
  // The running instance gets the links (or, without any, is brought to the front); only the
  // links are passed, never this start's options.
  std::vector<std::string> args{"velkora"};
  args.insert(args.end(), links.begin(), links.end());
  std::vector<char*> argv;
  for (std::string& arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  return g_application_run(G_APPLICATION(application_.get()), static_cast<int>(args.size()),
                           argv.data());
}

void DesktopApp::open_links(const std::vector<std::string>& urls) {
  if (!activated_)
    activate();
  const auto& schemes = context_.config.plugins.deep_link.schemes;
  std::vector<std::string> accepted = accepted_deep_links(schemes, urls);
  if (accepted.size() < urls.size()) {
    // Only the scheme is named: a link may carry a sign-in code.
    for (const std::string& url : urls) {
      if (std::find(accepted.begin(), accepted.end(), url) == accepted.end()) {
        std::fprintf(stderr, "[deep-link] refused a link on the scheme \"%.*s\"\n",
                     static_cast<int>(url_scheme(url).size()), url_scheme(url).data());
      }
    }
  }
  if (Window* main = find(context::kMainWindowLabel))
    gtk_window_present(main->window);
  if (accepted.empty())
    return;
  {
    std::lock_guard lock(deep_links_mutex_);
    deep_links_ = accepted;
  }
  emit("deep-link://new-url", json(accepted));
}

std::optional<std::vector<std::string>> DesktopApp::current_deep_links() {
  std::lock_guard lock(deep_links_mutex_);
  return deep_links_;
}

std::string DesktopApp::restart(const std::filesystem::path& program) {
  if (::access(program.c_str(), X_OK) != 0)
    return "cannot restart: " + program.string() + " is not an executable file";
  std::vector<std::string> args{program.string()};
  for (const std::string& arg : process_arguments()) {
    if (arg.starts_with("-"))
      args.push_back(arg);
  }
  // Give up the name first: otherwise the new process would find this one still running and
  // hand itself over to it.
  if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(application_.get()))) {
    GError* raw = nullptr;
    GVariant* released = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
        g_variant_new("(s)", std::string(context_.config.identity.identifier).c_str()),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &raw);
    GErrorPtr error(raw);
    if (released != nullptr)
      g_variant_unref(released);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }
  std::fflush(stdout);
  std::fflush(stderr);
  std::vector<char*> argv;
  for (std::string& arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  return "cannot restart " + program.string() + ": " + std::strerror(errno);
}

void DesktopApp::register_schemes() {
  WebKitWebContext* ctx = web_context_.get();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
  const auto secure = [&](std::string_view scheme) {
    const std::string s(scheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, s.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, s.c_str());
  };

  secure(kPageScheme);
  webkit_web_context_register_uri_scheme(
      ctx, std::string(kPageScheme).c_str(),
      +[](WebKitURISchemeRequest* r, gpointer self) {
        static_cast<DesktopApp*>(self)->handle_page_request(r);
      },
      this, nullptr);

  secure(kIpcScheme);
  webkit_web_context_register_uri_scheme(
      ctx, std::string(kIpcScheme).c_str(),
      +[](WebKitURISchemeRequest* r, gpointer self) {
        static_cast<DesktopApp*>(self)->handle_ipc_request(r);
      },
      this, nullptr);

  if (context_.config.asset_protocol.enabled) {
    secure(kAssetScheme);
    webkit_web_context_register_uri_scheme(
        ctx, std::string(kAssetScheme).c_str(),
        +[](WebKitURISchemeRequest* r, gpointer self) {
          static_cast<DesktopApp*>(self)->handle_asset_request(r);
        },
        this, nullptr);
  }

  for (const auto& [scheme, handler] : registrations_.schemes) {
    secure(scheme);
    webkit_web_context_register_uri_scheme(
        ctx, scheme.c_str(),
        +[](WebKitURISchemeRequest* r, gpointer data) {
          auto* core = static_cast<CoreScheme*>(data);
          core->app->handle_core_scheme_request(core->handler, r);
        },
        new CoreScheme{this, handler},
        [](gpointer data) { delete static_cast<CoreScheme*>(data); });
  }
}

// The framework's own operations: the page's readiness for events, and where its media
// elements load from.
void DesktopApp::add_core_plugins() {
  plugin_ops_["plugin:event|ready"] = [this](PluginCall& call, Reply reply) {
    for (const PageEvent& event : router_.page_ready(call.window_label)) {
      deliver(call.window_label, event);
    }
    reply(Answer::null());
  };
  plugin_ops_["plugin:media|origin"] = [this](PluginCall&, Reply reply) {
    ordered_json answer;
    answer["origin"] = media_server_->origin();
    answer["token"] = media_server_->token();
    reply(Answer::of(answer));
  };
  for (Plugin& plugin : framework_plugins()) {
    for (auto& [op, fn] : plugin.ops)
      plugin_ops_["plugin:" + plugin.name + "|" + op] = std::move(fn);
  }
}

void DesktopApp::automation_started(WebKitAutomationSession* session) {
  const auto& identity = context_.config.identity;
  std::unique_ptr<WebKitApplicationInfo, ApplicationInfoUnref> info(webkit_application_info_new());
  webkit_application_info_set_name(info.get(), std::string(identity.product_name).c_str());
  uint64_t parts[3] = {0, 0, 0};
  std::string_view version = identity.version;
  for (uint64_t& part : parts) {
    const auto [end, ec] = std::from_chars(version.data(), version.data() + version.size(), part);
    if (ec != std::errc())
      break;
    version.remove_prefix(static_cast<size_t>(end - version.data()));
    if (!version.starts_with('.'))
      break;
    version.remove_prefix(1);
  }
  webkit_application_info_set_version(info.get(), parts[0], parts[1], parts[2]);
  webkit_automation_session_set_application_info(session, info.get());
  // The driver's browsing context is the main window's view.
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                     Window* main = static_cast<DesktopApp*>(self)->find(context::kMainWindowLabel);
                     return main != nullptr ? main->view : nullptr;
                   }),
                   this);
}

// ---- windows --------------------------------------------------------------------------------

DesktopApp::Window* DesktopApp::find(std::string_view label) {
  const auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

DesktopApp::Window& DesktopApp::require(std::string_view label) {
  Window* w = find(label);
  if (w == nullptr)
    throw WindowError("window not found: " + std::string(label));
  return *w;
}

DesktopApp::Window* DesktopApp::find_by_widget(GtkWidget* widget) {
  for (auto& [label, w] : windows_) {
    if (GTK_WIDGET(w->window) == widget)
      return w.get();
  }
  return nullptr;
}

DesktopApp::Window* DesktopApp::find_by_view(WebKitWebView* view) {
  for (auto& [label, w] : windows_) {
    if (w->view == view)
      return w.get();
  }
  return nullptr;
}

int DesktopApp::scale_of(const Window& w) const {
  return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w.window)));
}

void DesktopApp::open_window(const WindowSpec& spec) {
  if (find(spec.label) != nullptr) {
    throw WindowError("a window with the label " + spec.label + " already exists");
  }
  const int scale = monitor_scale();
  const auto logical = [scale](double physical) {
    return static_cast<int>(std::ceil(physical / scale));
  };
  const int width = spec.physical_size ? logical(spec.physical_size->width)
                                       : static_cast<int>(std::lround(spec.width));
  const int height = spec.physical_size ? logical(spec.physical_size->height)
                                        : static_cast<int>(std::lround(spec.height));

  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(widget);
  gtk_window_set_application(window, application_.get());
  gtk_window_set_title(window, spec.title.c_str());
  gtk_window_set_decorated(window, spec.decorations);
  gtk_window_set_resizable(window, spec.resizable);
  gtk_window_set_default_size(window, width, height);
  if (spec.min_width || spec.min_height) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(std::lround(spec.min_width.value_or(0)));
    hints.min_height = static_cast<int>(std::lround(spec.min_height.value_or(0)));
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (!spec.focused)
    gtk_window_set_focus_on_map(window, FALSE);
  if (spec.physical_position) {
    gtk_window_move(window, spec.physical_position->x / scale, spec.physical_position->y / scale);
  }
  if (spec.maximized)
    gtk_window_maximize(window);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_.get(),
                                            "is-controlled-by-automation", automation_, nullptr));
  // A window the user cannot resize still takes the size it is given.
  if (!spec.resizable)
    gtk_widget_set_size_request(GTK_WIDGET(view), width, height);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  auto entry = std::make_unique<Window>();
  entry->label = spec.label;
  entry->window = window;
  entry->view = view;
  windows_.emplace(spec.label, std::move(entry));
  router_.add_window(spec.label);

  g_signal_connect(view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer self) -> gboolean {
                     return static_cast<DesktopApp*>(self)->decide_policy(decision, type);
                   }),
                   this);
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer self) {
                     auto* app = static_cast<DesktopApp*>(self);
                     Window* w = app->find_by_view(v);
                     if (w != nullptr && event == WEBKIT_LOAD_STARTED) {
                       app->router_.page_loading(w->label);
                     }
                   }),
                   this);
  g_signal_connect(
      view, "web-process-terminated",
      G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason reason, gpointer self) {
        auto* app = static_cast<DesktopApp*>(self);
        if (Window* w = app->find_by_view(v)) {
          app->router_.page_loading(w->label);
          std::fprintf(stderr, "[desktop] the page of window %s ended (reason %d)\n",
                       w->label.c_str(), static_cast<int>(reason));
        }
      }),
      this);

  g_signal_connect(widget, "configure-event",
                   G_CALLBACK(+[](GtkWidget* wgt, GdkEvent*, gpointer self) -> gboolean {
                     auto* app = static_cast<DesktopApp*>(self);
                     if (Window* w = app->find_by_widget(wgt))
                       app->window_configured(*w);
                     return FALSE;
                   }),
                   this);
  g_signal_connect(widget, "map-event",
                   G_CALLBACK(+[](GtkWidget* wgt, GdkEvent*, gpointer self) -> gboolean {
                     auto* app = static_cast<DesktopApp*>(self);
                     if (Window* w = app->find_by_widget(wgt))
                       app->window_mapped(*w);
                     return FALSE;
                   }),
                   this);
  g_signal_connect(widget, "focus-in-event",
                   G_CALLBACK(+[](GtkWidget* wgt, GdkEvent*, gpointer self) -> gboolean {
                     auto* app = static_cast<DesktopApp*>(self);
                     if (Window* w = app->find_by_widget(wgt)) {
                       app->notify(*w, {WindowEvent::Kind::Focused, {}, {}, true});
                     }
                     return FALSE;
                   }),
                   this);
  g_signal_connect(widget, "focus-out-event",
                   G_CALLBACK(+[](GtkWidget* wgt, GdkEvent*, gpointer self) -> gboolean {
                     auto* app = static_cast<DesktopApp*>(self);
                     if (Window* w = app->find_by_widget(wgt)) {
                       app->notify(*w, {WindowEvent::Kind::Focused, {}, {}, false});
                     }
                     return FALSE;
                   }),
                   this);
  guard_window_close(window, view, [this, label = spec.label] {
    if (Window* w = find(label))
      notify(*w, {WindowEvent::Kind::CloseRequested, {}, {}, false});
  });
  watch_file_drops(view);
  g_signal_connect(widget, "destroy", G_CALLBACK(+[](GtkWidget* wgt, gpointer self) {
                     static_cast<DesktopApp*>(self)->window_destroyed(GTK_WINDOW(wgt));
                   }),
                   this);

  webkit_web_view_load_uri(view, (std::string(kPageOrigin) + "/" + spec.page).c_str());
  if (spec.visible) {
    gtk_widget_show_all(widget);
  } else {
    gtk_widget_show(GTK_WIDGET(view));
  }
}

void DesktopApp::window_mapped(Window& w) {
  // A reparenting window manager copies the input shape to its frame only when told of a change
  // made after it took the window (xfwm4 does so): a shape set while the window was being mapped
  // would leave the frame catching the pointer. Now the window manager has it, set it again.
  if (w.ignores_cursor)
    apply_input_shape(w);
  if (w.geometry_known)
    return;
  w.last_position = outer_position(w.label);
  w.last_size = outer_size(w.label);
  w.geometry_known = true;
}

void DesktopApp::window_configured(Window& w) {
  // Without a window manager a window that is only mapped gets no configure event, so the
  // frame it was mapped with is the one to compare against.
  const PhysicalPosition position = outer_position(w.label);
  const PhysicalSize size = outer_size(w.label);
  const bool known = w.geometry_known;
  w.geometry_known = true;
  if (!known || position != w.last_position) {
    w.last_position = position;
    notify(w, {WindowEvent::Kind::Moved, position, {}, false});
  }
  if (!known || size != w.last_size) {
    w.last_size = size;
    notify(w, {WindowEvent::Kind::Resized, {}, size, false});
  }
}

void DesktopApp::notify(Window& w, const WindowEvent& event) {
  // A handler may add handlers (or close windows): work on a copy.
  const std::vector<WindowEventHandler> handlers = w.handlers;
  for (const auto& handler : handlers) {
    try {
      handler(event);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[desktop] window event handler failed: %s\n", e.what());
    }
  }
}

void DesktopApp::window_destroyed(GtkWindow* window) {
  for (auto it = windows_.begin(); it != windows_.end(); ++it) {
    if (it->second->window != window)
      continue;
    std::unique_ptr<Window> gone = std::move(it->second);
    windows_.erase(it);
    router_.remove_window(gone->label);
    gone->view = nullptr;
    notify(*gone, {WindowEvent::Kind::Destroyed, {}, {}, false});
    emit("window://destroyed", json{{"label", gone->label}});
    return;
  }
}

void DesktopApp::watch_file_drops(WebKitWebView* view) {
  // The view asks for the dragged data while the pointer moves over it and uses what it got
  // when the user drops; the files become usable by the file plugin only on the drop.
  g_signal_connect(view, "drag-data-received",
                   G_CALLBACK(+[](GtkWidget* widget, GdkDragContext*, gint, gint,
                                  GtkSelectionData* data, guint, guint, gpointer self) {
                     auto* app = static_cast<DesktopApp*>(self);
                     Window* w = app->find_by_view(WEBKIT_WEB_VIEW(widget));
                     if (w == nullptr)
                       return;
                     w->dragged_files.clear();
                     gchar** uris = gtk_selection_data_get_uris(data);
                     for (gchar** uri = uris; uri != nullptr && *uri != nullptr; ++uri) {
                       GCharsPtr path(g_filename_from_uri(*uri, nullptr, nullptr));
                       if (path)
                         w->dragged_files.emplace_back(path.get());
                     }
                     g_strfreev(uris);
                   }),
                   this);
  g_signal_connect(view, "drag-drop",
                   G_CALLBACK(+[](GtkWidget* widget, GdkDragContext*, gint, gint, guint,
                                  gpointer self) -> gboolean {
                     auto* app = static_cast<DesktopApp*>(self);
                     if (Window* w = app->find_by_view(WEBKIT_WEB_VIEW(widget))) {
                       for (const std::string& path : std::exchange(w->dragged_files, {}))
                         app->file_scope().allow_file(path);
                     }
                     return FALSE;
                   }),
                   this);
}

GtkWindow* DesktopApp::gtk_window(std::string_view label) {
  return require(label).window;
}

bool DesktopApp::has_window(std::string_view label) {
  return on_main([&] { return find(label) != nullptr; });
}

std::vector<std::string> DesktopApp::labels() {
  return on_main([&] {
    std::vector<std::string> out;
    for (const auto& [label, w] : windows_)
      out.push_back(label);
    return out;
  });
}

void DesktopApp::create_window(const WindowSpec& spec) {
  on_main([&] { open_window(spec); });
}

void DesktopApp::close(std::string_view label) {
  post_to_main([this, label = std::string(label)] {
    if (Window* w = find(label))
      gtk_window_close(w->window);
  });
}

PhysicalPosition DesktopApp::outer_position(std::string_view label) {
  return on_main([&] {
    Window& w = require(label);
    const int scale = scale_of(w);
    int x = 0;
    int y = 0;
    if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window))) {
      GdkRectangle frame;
      gdk_window_get_frame_extents(gdk, &frame);
      x = frame.x;
      y = frame.y;
    } else {
      gtk_window_get_position(w.window, &x, &y);
    }
    return PhysicalPosition{x * scale, y * scale};
  });
}

PhysicalSize DesktopApp::outer_size(std::string_view label) {
  return on_main([&] {
    Window& w = require(label);
    const int scale = scale_of(w);
    int width = 0;
    int height = 0;
    if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window))) {
      GdkRectangle frame;
      gdk_window_get_frame_extents(gdk, &frame);
      width = frame.width;
      height = frame.height;
    } else {
      gtk_window_get_size(w.window, &width, &height);
    }
    return PhysicalSize{static_cast<uint32_t>(std::max(0, width * scale)),
                        static_cast<uint32_t>(std::max(0, height * scale))};
  });
}

PhysicalSize DesktopApp::inner_size(std::string_view label) {
  return on_main([&] {
    Window& w = require(label);
    const int scale = scale_of(w);
    int width = 0;
    int height = 0;
    gtk_window_get_size(w.window, &width, &height);
    return PhysicalSize{static_cast<uint32_t>(std::max(0, width * scale)),
                        static_cast<uint32_t>(std::max(0, height * scale))};
  });
}

double DesktopApp::scale_factor(std::string_view label) {
  return on_main([&] { return static_cast<double>(scale_of(require(label))); });
}

void DesktopApp::set_position(std::string_view label, PhysicalPosition position) {
  on_main([&] {
    Window& w = require(label);
    const int scale = scale_of(w);
    gtk_window_move(w.window, position.x / scale, position.y / scale);
  });
}

void DesktopApp::set_size(std::string_view label, PhysicalSize size) {
  on_main([&] {
    Window& w = require(label);
    const int scale = scale_of(w);
    const int width = std::max(1, static_cast<int>(std::ceil(double(size.width) / scale)));
    const int height = std::max(1, static_cast<int>(std::ceil(double(size.height) / scale)));
    if (!gtk_window_get_resizable(w.window)) {
      // GTK keeps a window the user cannot resize at least at its default size.
      gtk_widget_set_size_request(GTK_WIDGET(w.view), width, height);
      gtk_window_set_default_size(w.window, width, height);
    }
    gtk_window_resize(w.window, width, height);
  });
}

void DesktopApp::set_focus(std::string_view label) {
  on_main([&] { gtk_window_present(require(label).window); });
}

void DesktopApp::set_ignore_cursor_events(std::string_view label, bool ignore) {
  on_main([&] {
    Window& w = require(label);
    w.ignores_cursor = ignore;
    apply_input_shape(w);
  });
}

void DesktopApp::apply_input_shape(Window& w) {
  if (w.ignores_cursor) {
    std::unique_ptr<cairo_region_t, CairoRegionDestroy> nothing(cairo_region_create());
    gtk_widget_input_shape_combine_region(GTK_WIDGET(w.window), nothing.get());
  } else {
    gtk_widget_input_shape_combine_region(GTK_WIDGET(w.window), nullptr);
  }
}

void DesktopApp::set_content_protection(std::string_view label, bool enabled) {
  on_main([&] {
    require(label);
    // X11 has no way to keep a window out of screen captures.
    if (enabled)
      throw WindowError("screen-capture exclusion is not supported on this platform");
  });
}

void DesktopApp::on_window_event(std::string_view label, WindowEventHandler handler) {
  on_main([&] { require(label).handlers.push_back(std::move(handler)); });
}

// ---- main loop ------------------------------------------------------------------------------

void DesktopApp::post_to_main(std::function<void()> task) {
  GSourcePtr source(g_idle_source_new());
  g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source.get(),
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(task)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source.get(), nullptr);
}

// ---- events ---------------------------------------------------------------------------------

void DesktopApp::emit(std::string_view event, const json& payload) {
  PageEvent e{std::string(event), to_json_text(payload)};
  bool schedule = false;
  {
    std::lock_guard lock(emit_mutex_);
    emitted_.push_back(std::move(e));
    schedule = !std::exchange(drain_scheduled_, true);
  }
  if (schedule)
    post_to_main([this] { drain_events(); });
}

void DesktopApp::drain_events() {
  std::deque<PageEvent> batch;
  {
    std::lock_guard lock(emit_mutex_);
    batch.swap(emitted_);
    drain_scheduled_ = false;
  }
  for (const PageEvent& event : batch) {
    for (const std::string& label : router_.broadcast(event))
      deliver(label, event);
  }
}

void DesktopApp::deliver(const std::string& label, const PageEvent& event) {
  Window* w = find(label);
  if (w == nullptr || w->view == nullptr)
    return;
  if (!g_utf8_validate(event.name.data(), static_cast<gssize>(event.name.size()), nullptr) ||
      !g_utf8_validate(event.payload_json.data(), static_cast<gssize>(event.payload_json.size()),
                       nullptr)) {
    return;
  }
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(event.name.c_str()));
  g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(event.payload_json.c_str()));
  webkit_web_view_call_async_javascript_function(w->view, kDeliverEvent, -1,
                                                 g_variant_builder_end(&args), nullptr, nullptr,
                                                 nullptr, nullptr, nullptr);
}

// ---- navigation -----------------------------------------------------------------------------

bool DesktopApp::decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return false;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string_view uri = raw != nullptr ? raw : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      (is_page_url(uri) || uri == "about:blank" || uri == "about:srcdoc")) {
    webkit_policy_decision_use(decision);
    return true;
  }
  webkit_policy_decision_ignore(decision);
  // A link the user followed leaves the application for the system browser.
  if (webkit_navigation_action_is_user_gesture(action) &&
      (uri.starts_with("https://") || uri.starts_with("http://"))) {
    open_in_browser(raw);
  }
  return true;
}

// ---- schemes --------------------------------------------------------------------------------

void DesktopApp::handle_page_request(WebKitURISchemeRequest* request) {
  const char* raw = webkit_uri_scheme_request_get_path(request);
  const auto path = percent_decode(raw != nullptr ? raw : "/");
  if (!path)
    return finish_text(request, 400, "bad path");
  try {
    context::PageResponse page = context::serve_page_file(*context_.page_files, *path,
                                                          context_.config.content_security_policy,
                                                          {media_server_->origin()});
    Headers headers{{"Content-Type", page.content_type},
                    {"X-Content-Type-Options", "nosniff"},
                    {"Cache-Control", "no-store"}};
    if (!page.content_security_policy.empty()) {
      headers.emplace_back("Content-Security-Policy", page.content_security_policy);
    }
    const auto length = static_cast<gint64>(page.body.size());
    finish(request, 200, headers, stream_of(std::move(page.body)), length);
  } catch (const std::exception& e) {
    finish_text(request, 500, e.what());
  }
}

void DesktopApp::handle_ipc_request(WebKitURISchemeRequest* raw_request) {
  GRef<WebKitURISchemeRequest> request = retain_ref(raw_request);
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(raw_request);
  Window* window = view != nullptr ? find_by_view(view) : nullptr;
  const char* view_uri = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
  if (window == nullptr || !bridge_caller_allowed(view_uri != nullptr ? view_uri : "",
                                                  request_header(raw_request, "Origin"))) {
    return finish_text(raw_request, 403,
                       "ipc request refused: it does not come from the application's page");
  }
  const std::string method = request_method(raw_request);
  if (method == "OPTIONS") {
    Headers headers = cors_headers();
    headers.emplace_back("Access-Control-Allow-Methods", "POST");
    headers.emplace_back("Access-Control-Allow-Headers", "Content-Type");
    headers.emplace_back("Access-Control-Max-Age", "600");
    return finish_text(raw_request, 204, "", headers);
  }
  if (method != "POST")
    return finish_text(raw_request, 405, "use POST", cors_headers());
  const auto name = command_name_from_path(webkit_uri_scheme_request_get_path(raw_request));
  if (!name)
    return finish_text(raw_request, 400, "bad command name", cors_headers());

  Payload payload =
      read_payload(read_body(raw_request), request_header(raw_request, "Content-Type"));
  route(*name, window->label, std::move(payload), [this, request](Answer answer) {
    auto respond = [request, answer = std::move(answer)]() mutable {
      Headers headers = cors_headers();
      headers.emplace_back("Content-Type", std::string(answer_content_type(answer)));
      headers.emplace_back("Cache-Control", "no-store");
      headers.emplace_back("X-Content-Type-Options", "nosniff");
      const auto status = static_cast<guint>(answer_status(answer));
      if (answer.kind == Answer::Kind::Bytes) {
        const auto length = static_cast<gint64>(answer.bytes.size());
        finish(request.get(), status, headers, stream_of(std::move(answer.bytes)), length);
      } else {
        const auto length = static_cast<gint64>(answer.text.size());
        finish(request.get(), status, headers, stream_of(std::move(answer.text)), length);
      }
    };
    if (on_main_thread()) {
      respond();
    } else {
      post_to_main(std::move(respond));
    }
  });
}

void DesktopApp::route(std::string name, std::string window_label, Payload payload, Reply reply) {
  reply = reply_once(std::move(reply));
  if (name.starts_with("plugin:")) {
    // Framework and plugin commands need a grant for the calling window. The bridge's own
    // operations (event readiness, the media origin) are no commands of the table, but are
    // answered only in the windows the grants name.
    const auto& grants = *context_.grants;
    const bool allowed = is_bridge_operation(name) ? grants.window_granted(window_label)
                                                   : grants.allows(name, window_label);
    if (!allowed)
      return reply(Answer::failure(context::command_refused_text(name, window_label)));
    const auto op = plugin_ops_.find(name);
    if (op == plugin_ops_.end())
      return reply(Answer::failure(command_not_found_text(name)));
    PluginCall call{name, std::move(window_label), std::move(payload), *this, command_context()};
    try {
      op->second(call, reply);
    } catch (const std::exception& e) {
      reply(Answer::failure(e.what()));
    }
    return;
  }
  for (const CommandTable* table : registrations_.tables) {
    if (table->find(name) != nullptr) {
      dispatch_command(*table, command_context(), name, std::move(payload), std::move(reply));
      return;
    }
  }
  reply(Answer::failure(command_not_found_text(name)));
}

void DesktopApp::handle_asset_request(WebKitURISchemeRequest* request) {
  const std::string method = request_method(request);
  if (method == "OPTIONS") {
    Headers headers = cors_headers();
    headers.emplace_back("Access-Control-Allow-Methods", "GET, HEAD");
    headers.emplace_back("Access-Control-Allow-Headers", "Range");
    headers.emplace_back("Access-Control-Max-Age", "600");
    return finish_text(request, 204, "", headers);
  }
  std::string_view raw = webkit_uri_scheme_request_get_path(request);
  if (raw.starts_with('/'))
    raw.remove_prefix(1);
  const auto path = percent_decode(raw);
  if (!path || !path->starts_with('/'))
    return finish_text(request, 404, "not found", cors_headers());
  std::string error;
  auto file = LocalFile::open(*path, &error);
  if (!file)
    return finish_text(request, 404, error, cors_headers());

  const uint64_t size = file->size();
  const RangeDecision range = decide_range(request_header(request, "Range"), size);
  Headers headers = cors_headers();
  headers.emplace_back("Access-Control-Expose-Headers", "Content-Range, Accept-Ranges");
  headers.emplace_back("Accept-Ranges", "bytes");
  if (range.kind == RangeDecision::Kind::Unsatisfiable) {
    headers.emplace_back("Content-Range", content_range(range, size));
    return finish_text(request, 416, "range not satisfiable", headers);
  }
  headers.emplace_back("Content-Type", context::content_type_for_path(*path));
  headers.emplace_back("Cache-Control", "no-store");
  headers.emplace_back("X-Content-Type-Options", "nosniff");
  guint status = 200;
  if (range.kind == RangeDecision::Kind::Partial) {
    status = 206;
    headers.emplace_back("Content-Range", content_range(range, size));
  }
  const uint64_t length = method == "HEAD" ? 0 : range.length;
  auto body = adopt_ref(new_file_range_stream(std::move(file), range.start, length));
  finish(request, status, headers, body, static_cast<gint64>(length));
}

void DesktopApp::handle_core_scheme_request(const UriSchemeHandler& handler,
                                            WebKitURISchemeRequest* request) {
  if (!handler)
    return finish_text(request, 404, "not found");
  UriSchemeRequest in;
  in.method = request_method(request);
  in.uri = webkit_uri_scheme_request_get_uri(request);
  in.path = webkit_uri_scheme_request_get_path(request);
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, headers);
    const char* name;
    const char* value;
    while (soup_message_headers_iter_next(&iter, &name, &value))
      in.headers.emplace_back(name, value);
  }
  UriSchemeResponse out;
  try {
    CommandContext ctx = command_context();
    out = handler(in, ctx);
  } catch (const std::exception& e) {
    return finish_text(request, 500, e.what());
  }
  Headers headers(out.headers.begin(), out.headers.end());
  const auto length = static_cast<gint64>(out.body.size());
  finish(request, static_cast<guint>(out.status), headers, stream_of(std::move(out.body)), length);
}

}  // namespace velkora::desktop
