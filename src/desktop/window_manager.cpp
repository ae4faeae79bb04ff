/*
 * Creates and drives GTK windows that each hold one WebKit view, kept in a map keyed by label. The
 * manager's own methods carry their work to the main loop, where the map and the GTK objects are
 * touched; GTK signals arrive there too, find their entry by widget or view pointer, and become
 * window events or hook calls. An entry joins the map before its signals are connected and leaves
 * it when the widget is destroyed. Callers give and get positions and sizes in physical pixels
 * while GTK counts logical ones, so values are multiplied or divided by an integer scale on the
 * way.
 */
#include "desktop/window_manager.h"

#include <cairo.h>

#include <cmath>
#include <map>

#include "common/log.h"
#include "common/number_text.h"
#include "context/app_config.h"
#include "desktop/app_icon.h"
#include "desktop/bridge_protocol.h"
#include "desktop/close_guard.h"
#include "desktop/glib_ptr.h"
#include "desktop/native_handles.h"
#include "desktop/navigation_policy.h"
#include "desktop/test_certificate.h"

namespace velkora::desktop {
namespace {

// The page's background (`--bg` of web/src/styles/global.css). A window and its web view show it
// from the start, so a new window is not the toolkit's light grey until the page first paints.
constexpr GdkRGBA kPageBackground{18 / 255.0, 19 / 255.0, 38 / 255.0, 1.0};

// The view and the window behind it are coloured separately, both from the one constant: GDK turns
// it into the text `rgb(18,19,38)`, which CSS accepts. The provider is added to this window's
// style context, not to the whole screen, and the context keeps its own reference to it.
void paint_page_background(GtkWidget* window, WebKitWebView* view) {
  webkit_web_view_set_background_color(view, &kPageBackground);
  const GCharsPtr colour(gdk_rgba_to_string(&kPageBackground));
  const std::string rule = std::string("window { background-color: ") + colour.get() + "; }";
  const auto css = adopt_ref(gtk_css_provider_new());
  // If the rule does not load, the window keeps the theme's background and opening goes on.
  if (gtk_css_provider_load_from_data(css.get(), rule.c_str(), -1, nullptr)) {
    gtk_style_context_add_provider(gtk_widget_get_style_context(window),
                                   GTK_STYLE_PROVIDER(css.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
}

// Takes over the raw error; a null one is allowed and is logged as an unknown failure.
void warn_icon_not_drawn(GError* raw_error) {
  const GErrorPtr error(raw_error);
  log_warning("desktop", std::string("the application's icon cannot be drawn: ") +
                             (error ? error->message : "unknown failure"));
}

// Gives every window the application's icon; where it cannot be drawn the windows keep the
// toolkit's.
void set_default_window_icon() {
  GError* error = nullptr;
  // This fails when gdk-pixbuf has no SVG loader installed, since its image formats come as
  // separate modules.
  const auto loader = adopt_ref(gdk_pixbuf_loader_new_with_mime_type("image/svg+xml", &error));
  if (!loader)
    return warn_icon_not_drawn(error);
  constexpr int kSize = 256;
  // The size has to be set before the first write, because the loader settles it while reading the
  // image's header.
  gdk_pixbuf_loader_set_size(loader.get(), kSize, kSize);
  const auto* bytes = reinterpret_cast<const guchar*>(kAppIconSvg.data());
  // `error` can hold one failure only: GLib forbids writing over a GError that is already set, so
  // after a failed write the close below gets a null pointer and the first error is the one
  // logged.
  bool drawn = gdk_pixbuf_loader_write(loader.get(), bytes, kAppIconSvg.size(), &error);
  // Closed after a failed write too, so that the loader ends cleanly.
  drawn = gdk_pixbuf_loader_close(loader.get(), drawn ? &error : nullptr) && drawn;
  if (!drawn)
    return warn_icon_not_drawn(error);
  // The loader owns the pixbuf; GTK takes its own reference, so the icon outlives the loader.
  gtk_window_set_default_icon(gdk_pixbuf_loader_get_pixbuf(loader.get()));
}

// The scale for a window that does not exist yet and so has none of its own. It comes from the
// primary monitor, else the first one, and is 1 without a display or monitor; it is never below 1,
// because callers divide by it.
int monitor_scale() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr)
    return 1;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr)
    monitor = gdk_display_get_monitor(display, 0);
  return monitor != nullptr ? std::max(1, gdk_monitor_get_scale_factor(monitor)) : 1;
}

// TRUE tells WebKit that the decision was settled here, by use or ignore; FALSE leaves it to
// WebKit's default handling, as for responses, which are not navigations.
gboolean decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // A missing address becomes empty text, since a std::string must not be built from null.
  const std::string uri = raw != nullptr ? raw : "";
  switch (navigation_verdict(uri, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION,
                             webkit_navigation_action_is_user_gesture(action))) {
    case NavigationVerdict::Load:
      webkit_policy_decision_use(decision);
      break;
    case NavigationVerdict::OpenInBrowser:
      // The view's own navigation is cancelled first, so the page stays where it is while the
      // address opens outside.
      webkit_policy_decision_ignore(decision);
      open_in_browser(uri);
      break;
    case NavigationVerdict::Refuse:
      webkit_policy_decision_ignore(decision);
      break;
  }
  return TRUE;
}

}  // namespace

// The map owns the entries through unique_ptr, so a Window pointer stays valid while other windows
// come and go, until `destroyed` takes its entry out. Signal callbacks hold a raw pointer to this
// object, which must therefore outlive the widgets they are connected to.
struct WindowManager::Native {
  struct Window {
    std::string label;
    GtkWindow* window = nullptr;  // owned by GTK while shown; forgotten on "destroy"
    // Owned by the GTK window that contains it; null once the window is destroyed.
    WebKitWebView* view = nullptr;
    std::vector<WindowEventHandler> handlers;
    // The frame last recorded or reported, against which `configured` compares; meaningless until
    // `geometry_known` is set.
    PhysicalPosition last_position;
    PhysicalSize last_size;
    bool geometry_known = false;
    // Remembered because `mapped` has to apply the input shape a second time.
    bool ignores_cursor = false;
    std::vector<std::string> dragged_files;  // local files of the drag over the window
  };

  Native(MainLoop& loop, AppLifecycle& application, const WebViewSettings& settings,
         WindowHooks hooks);

  Window* find(std::string_view label);
  Window& require(std::string_view label);
  Window* find_by_view(WebKitWebView* view);
  Window* find_by_widget(GtkWidget* widget);
  int scale_of(const Window& w) const;
  // The window's frame (decorations included) in logical pixels; before the window is shown,
  // where and how large GTK will make it.
  GdkRectangle frame_of(const Window& w) const;
  PhysicalPosition outer_position(const Window& w) const;
  PhysicalSize outer_size(const Window& w) const;
  void open(const WindowSpec& spec);
  void notify(Window& w, const WindowEvent& event);
  void mapped(Window& w);
  void apply_input_shape(Window& w);
  void configured(Window& w);
  void focus_gained(Window& w) { notify(w, {WindowEvent::Kind::Focused, {}, {}, true}); }
  void focus_lost(Window& w) { notify(w, {WindowEvent::Kind::Focused, {}, {}, false}); }
  void destroyed(GtkWindow* window);
  void watch_file_drops(WebKitWebView* view);
  void automation_started(WebKitAutomationSession* session);

  // A GDK event of a window's widget, handed to `handle` with the window; GTK's own handlers
  // still run after it.
  template <void (Native::*handle)(Window&)>
  static gboolean widget_event(GtkWidget* widget, GdkEvent*, gpointer self) {
    auto* windows = static_cast<Native*>(self);
    // A widget whose entry has already left the map finds nothing, so late events during its
    // destruction are dropped.
    if (Window* w = windows->find_by_widget(widget))
      (windows->*handle)(*w);
    return FALSE;
  }

  MainLoop& loop;
  AppLifecycle& application;
  WindowHooks hooks;
  bool automation;
  std::string product_name;
  std::string version;
  GRef<WebKitWebsiteDataManager> data_manager;
  GRef<WebKitWebContext> web_context;
  // `std::less<>` allows a lookup by string_view without building a string.
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;
};

WindowManager::Native::Native(MainLoop& loop, AppLifecycle& application,
                              const WebViewSettings& settings, WindowHooks hooks)
    : loop(loop),
      application(application),
      hooks(std::move(hooks)),
      automation(settings.automation),
      product_name(settings.product_name),
      version(settings.version) {
  data_manager = adopt_ref(
      webkit_website_data_manager_new("base-data-directory", settings.data_dir.c_str(),
                                      "base-cache-directory", settings.cache_dir.c_str(), nullptr));
  web_context = adopt_ref(webkit_web_context_new_with_website_data_manager(data_manager.get()));
  // The sandbox setting has to come before the first web process starts, so it is made here,
  // before any view exists.
  webkit_web_context_set_sandbox_enabled(web_context.get(), TRUE);
  if (settings.trust_test_certificate)
    trust_test_certificate(web_context.get());
  set_default_window_icon();
  // Without the automation setting the context refuses WebDriver sessions and the signal is not
  // even connected.
  if (automation) {
    webkit_web_context_set_automation_allowed(web_context.get(), TRUE);
    g_signal_connect(
        web_context.get(), "automation-started",
        G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
          static_cast<Native*>(self)->automation_started(session);
        }),
        this);
  }
}

WindowManager::Native::Window* WindowManager::Native::find(std::string_view label) {
  const auto it = windows.find(label);
  return it == windows.end() ? nullptr : it->second.get();
}

// For operations that make no sense without their window; callers that can accept a missing one
// use `find` and test for null.
WindowManager::Native::Window& WindowManager::Native::require(std::string_view label) {
  Window* w = find(label);
  if (w == nullptr)
    throw WindowError("window not found: " + std::string(label));
  return *w;
}

// A linear search, since a signal brings only the widget pointer; null when the widget has no
// entry.
WindowManager::Native::Window* WindowManager::Native::find_by_widget(GtkWidget* widget) {
  for (auto& [label, w] : windows) {
    if (GTK_WIDGET(w->window) == widget)
      return w.get();
  }
  return nullptr;
}

WindowManager::Native::Window* WindowManager::Native::find_by_view(WebKitWebView* view) {
  for (auto& [label, w] : windows) {
    if (w->view == view)
      return w.get();
  }
  return nullptr;
}

// Kept at 1 or more, as it is used both as a factor and as a divisor.
int WindowManager::Native::scale_of(const Window& w) const {
  return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w.window)));
}

GdkRectangle WindowManager::Native::frame_of(const Window& w) const {
  GdkRectangle frame{};
  // The GdkWindow exists only once the widget is realized. Until then GTK is asked for the planned
  // position and size, and that size does not count the decorations.
  if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window))) {
    gdk_window_get_frame_extents(gdk, &frame);
  } else {
    gtk_window_get_position(w.window, &frame.x, &frame.y);
    gtk_window_get_size(w.window, &frame.width, &frame.height);
  }
  return frame;
}

// Logical to physical: a frame at 100,50 on a scale of 2 is reported as 200,100.
PhysicalPosition WindowManager::Native::outer_position(const Window& w) const {
  const int scale = scale_of(w);
  const GdkRectangle frame = frame_of(w);
  return PhysicalPosition{frame.x * scale, frame.y * scale};
}

PhysicalSize WindowManager::Native::outer_size(const Window& w) const {
  const int scale = scale_of(w);
  const GdkRectangle frame = frame_of(w);
  // Negative values are cut to 0 before the cast, which would otherwise turn them into huge
  // unsigned sizes.
  return PhysicalSize{static_cast<uint32_t>(std::max(0, frame.width * scale)),
                      static_cast<uint32_t>(std::max(0, frame.height * scale))};
}

// The order matters: geometry is set before the window is shown, the entry is in the map before
// any signal can look for it, and the page loads last, so that its first policy decision and load
// event already meet their handlers. A label in use is refused before anything is created.
void WindowManager::Native::open(const WindowSpec& spec) {
  if (find(spec.label) != nullptr) {
    throw WindowError("a window with the label " + spec.label + " already exists");
  }
  const int scale = monitor_scale();
  // Rounds up so that the window is never smaller than asked: 801 physical pixels at a scale of 2
  // are 400.5 logical ones and become 401.
  const auto logical = [scale](double physical) {
    return static_cast<int>(std::ceil(physical / scale));
  };
  // A physical size, when given, wins over the logical width and height.
  const int width = spec.physical_size ? logical(spec.physical_size->width)
                                       : static_cast<int>(std::lround(spec.width));
  const int height = spec.physical_size ? logical(spec.physical_size->height)
                                        : static_cast<int>(std::lround(spec.height));

  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(widget);
  // A window attached to the GtkApplication keeps the application running for as long as it
  // exists.
  gtk_window_set_application(window, gtk_application_of(application));
  gtk_window_set_title(window, spec.title.c_str());
  gtk_window_set_decorated(window, spec.decorations);
  gtk_window_set_resizable(window, spec.resizable);
  gtk_window_set_default_size(window, width, height);
  // One given side is enough for the hint; the other is passed as 0.
  if (spec.min_width || spec.min_height) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(std::lround(spec.min_width.value_or(0)));
    hints.min_height = static_cast<int>(std::lround(spec.min_height.value_or(0)));
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (!spec.focused)
    gtk_window_set_focus_on_map(window, FALSE);
  if (spec.physical_position) {
    // Integer division drops the remainder, so a position of 301 at a scale of 2 becomes 150.
    gtk_window_move(window, spec.physical_position->x / scale, spec.physical_position->y / scale);
  }
  // Asked before the window is shown: GTK remembers it until mapping, and the default size remains
  // the one to return to.
  if (spec.maximized)
    gtk_window_maximize(window);

  // Both properties can be set only at construction, hence g_object_new instead of a plain
  // constructor function followed by setters.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context.get(),
                                            "is-controlled-by-automation", automation, nullptr));
  // A window the user cannot resize still takes the size it is given.
  if (!spec.resizable)
    gtk_widget_set_size_request(GTK_WIDGET(view), width, height);
  paint_page_background(widget, view);
  // The new view carries a floating reference, which the container takes over; from here the
  // window owns the view.
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  auto entry = std::make_unique<Window>();
  entry->label = spec.label;
  entry->window = window;
  entry->view = view;
  windows.emplace(spec.label, std::move(entry));
  // The hook runs with the entry already findable, but before any signal is connected or the page
  // is loading.
  hooks.opened(spec.label);

  g_signal_connect(
      view, "decide-policy",
      G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                     gpointer) -> gboolean { return decide_policy(decision, type); }),
      nullptr);
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer self) {
                     auto* windows = static_cast<Native*>(self);
                     Window* w = windows->find_by_view(v);
                     // The later stages of the same load are passed over; only its start means
                     // that the previous page is gone.
                     if (w != nullptr && event == WEBKIT_LOAD_STARTED) {
                       windows->hooks.page_loading(w->label);
                     }
                   }),
                   this);
  g_signal_connect(
      view, "web-process-terminated",
      G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason reason, gpointer self) {
        auto* windows = static_cast<Native*>(self);
        // No load starts when the web process ends, so the hook is called here to mark the page as
        // not ready.
        if (Window* w = windows->find_by_view(v)) {
          windows->hooks.page_loading(w->label);
          log_warning("desktop", "the page of window " + w->label + " ended (reason " +
                                     std::to_string(static_cast<int>(reason)) + ")");
        }
      }),
      this);

  g_signal_connect(widget, "configure-event", G_CALLBACK(&widget_event<&Native::configured>), this);
  g_signal_connect(widget, "map-event", G_CALLBACK(&widget_event<&Native::mapped>), this);
  g_signal_connect(widget, "focus-in-event", G_CALLBACK(&widget_event<&Native::focus_gained>),
                   this);
  g_signal_connect(widget, "focus-out-event", G_CALLBACK(&widget_event<&Native::focus_lost>), this);
  // The callback keeps the label, not a pointer to the entry, and looks it up when it runs; a
  // window gone by then gets no event.
  guard_window_close(window, view, [this, label = spec.label] {
    if (Window* w = find(label))
      notify(*w, {WindowEvent::Kind::CloseRequested, {}, {}, false});
  });
  watch_file_drops(view);
  g_signal_connect(widget, "destroy", G_CALLBACK(+[](GtkWidget* wgt, gpointer self) {
                     static_cast<Native*>(self)->destroyed(GTK_WINDOW(wgt));
                   }),
                   this);

  // The slash is added here, so `page` is given without one: `index.html` becomes the origin
  // followed by `/index.html`.
  webkit_web_view_load_uri(view, (std::string(kPageOrigin) + "/" + spec.page).c_str());
  // For a hidden window the view is still marked as shown, so that showing the window alone later
  // is enough to see the page.
  if (spec.visible) {
    gtk_widget_show_all(widget);
  } else {
    gtk_widget_show(GTK_WIDGET(view));
  }
}

// An empty region lets every pointer event pass through the window, while a null region removes
// the shape and makes the whole window catch the pointer again.
void WindowManager::Native::apply_input_shape(Window& w) {
  if (w.ignores_cursor) {
    std::unique_ptr<cairo_region_t, FreeWith<&cairo_region_destroy>> nothing(cairo_region_create());
    gtk_widget_input_shape_combine_region(GTK_WIDGET(w.window), nothing.get());
  } else {
    gtk_widget_input_shape_combine_region(GTK_WIDGET(w.window), nullptr);
  }
}

void WindowManager::Native::mapped(Window& w) {
  // A reparenting window manager copies the input shape to its frame only when told of a change
  // made after it took the window (xfwm4 does so): a shape set while the window was being mapped
  // would leave the frame catching the pointer. Now the window manager has it, set it again.
  if (w.ignores_cursor)
    apply_input_shape(w);
  // A configure event may have come first and recorded the frame; it must not be recorded over.
  if (w.geometry_known)
    return;
  // Mapping only stores the frame to compare with and sends no event.
  w.last_position = outer_position(w);
  w.last_size = outer_size(w);
  w.geometry_known = true;
}

// Splits one configure event into Moved and Resized and sends just what changed: a frame going
// from 100,100 to 140,100 at an unchanged 800x600 gives Moved alone. With no frame recorded yet,
// both are sent.
void WindowManager::Native::configured(Window& w) {
  // Without a window manager a window that is only mapped gets no configure event, so the
  // frame it was mapped with is the one to compare against.
  const PhysicalPosition position = outer_position(w);
  const PhysicalSize size = outer_size(w);
  const bool known = w.geometry_known;
  w.geometry_known = true;
  if (!known || position != w.last_position) {
    // Stored before the handlers run, so that a configure event caused by one of them is compared
    // with the new position.
    w.last_position = position;
    notify(w, {WindowEvent::Kind::Moved, position, {}, false});
  }
  if (!known || size != w.last_size) {
    w.last_size = size;
    notify(w, {WindowEvent::Kind::Resized, {}, size, false});
  }
}

void WindowManager::Native::notify(Window& w, const WindowEvent& event) {
  // A handler may add handlers (or close windows): work on a copy.
  const std::vector<WindowEventHandler> handlers = w.handlers;
  for (const auto& handler : handlers) {
    // An exception must not unwind into GTK's C code; catching it per handler also lets the
    // remaining handlers receive the event.
    try {
      handler(event);
    } catch (const std::exception& e) {
      log_error("desktop", std::string("window event handler failed: ") + e.what());
    }
  }
}

// The entry leaves the map before anyone is told, so a handler that looks up the label finds no
// window.
void WindowManager::Native::destroyed(GtkWindow* window) {
  for (auto it = windows.begin(); it != windows.end(); ++it) {
    if (it->second->window != window)
      continue;
    // Held in a local so that the label and the handlers live on until the last call below.
    std::unique_ptr<Window> gone = std::move(it->second);
    // Erasing invalidates the iterator, which is why the loop is left by a return and not
    // continued.
    windows.erase(it);
    gone->view = nullptr;
    notify(*gone, {WindowEvent::Kind::Destroyed, {}, {}, false});
    hooks.gone(gone->label);
    return;
  }
}

void WindowManager::Native::watch_file_drops(WebKitWebView* view) {
  // The view asks for the dragged data while the pointer moves over it and uses what it got
  // when the user drops; the files become usable by the file plugin only on the drop.
  g_signal_connect(view, "drag-data-received",
                   G_CALLBACK(+[](GtkWidget* widget, GdkDragContext*, gint, gint,
                                  GtkSelectionData* data, guint, guint, gpointer self) {
                     auto* windows = static_cast<Native*>(self);
                     Window* w = windows->find_by_view(WEBKIT_WEB_VIEW(widget));
                     if (w == nullptr)
                       return;
                     // Each delivery replaces the list; otherwise the repeated requests of one
                     // drag would pile up the same files.
                     w->dragged_files.clear();
                     // Null when the dragged data holds no addresses; the loop and g_strfreev both
                     // accept that.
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
                     auto* windows = static_cast<Native*>(self);
                     // The exchange empties the list, so a later drop cannot hand over these files
                     // again. The hook is also called, with an empty list, when the drag carried
                     // no files.
                     if (Window* w = windows->find_by_view(WEBKIT_WEB_VIEW(widget)))
                       windows->hooks.files_dropped(std::exchange(w->dragged_files, {}));
                     // FALSE leaves the drop itself to WebKit, so the page still receives it.
                     return FALSE;
                   }),
                   this);
}

void WindowManager::Native::automation_started(WebKitAutomationSession* session) {
  std::unique_ptr<WebKitApplicationInfo, FreeWith<&webkit_application_info_unref>> info(
      webkit_application_info_new());
  webkit_application_info_set_name(info.get(), product_name.c_str());
  // Missing parts stay 0, and reading stops at the first text that is neither a number nor a dot
  // after one: `2.1` gives 2, 1, 0 and `1.4.2-beta` gives 1, 4, 2.
  uint64_t parts[3] = {0, 0, 0};
  std::string_view rest = version;
  for (uint64_t& part : parts) {
    const auto number = take_leading_integer<uint64_t>(rest);
    if (!number)
      break;
    part = *number;
    if (!rest.starts_with('.'))
      break;
    rest.remove_prefix(1);
  }
  webkit_application_info_set_version(info.get(), parts[0], parts[1], parts[2]);
  webkit_automation_session_set_application_info(session, info.get());
  // The driver's browsing context is the main window's view.
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                     // Looked up at each request, since the main window may not exist yet or may
                     // be gone; the driver then gets null.
                     Window* main = static_cast<Native*>(self)->find(context::kMainWindowLabel);
                     return main != nullptr ? main->view : nullptr;
                   }),
                   this);
}

// ---- the windows as the core sees them -------------------------------------------------------

WindowManager::WindowManager(MainLoop& loop, AppLifecycle& application,
                             const WebViewSettings& settings, WindowHooks hooks)
    : native_(std::make_unique<Native>(loop, application, settings, std::move(hooks))) {}

// Defined here because deleting a Native needs its complete type, which the header only declares.
WindowManager::~WindowManager() = default;

// For a caller on another thread the answer is a snapshot: the window may open or close right
// after it.
bool WindowManager::has_window(std::string_view label) {
  return native_->loop.on_main([&] { return native_->find(label) != nullptr; });
}

// Returns copies in the map's sorted order, so the caller holds nothing that points into the map.
std::vector<std::string> WindowManager::labels() {
  return native_->loop.on_main([&] {
    std::vector<std::string> out;
    for (const auto& [label, w] : native_->windows)
      out.push_back(label);
    return out;
  });
}

// The spec is captured by reference, which works because on_main returns only after the call has
// run.
void WindowManager::create_window(const WindowSpec& spec) {
  native_->loop.on_main([&] { native_->open(spec); });
}

// Posted without waiting, so the label is copied: the caller's text may be gone when this runs.
// The window is asked to close as by its title-bar button, not destroyed outright, and an unknown
// label does nothing.
void WindowManager::close(std::string_view label) {
  native_->loop.post([native = native_.get(), label = std::string(label)] {
    if (Native::Window* w = native->find(label))
      gtk_window_close(w->window);
  });
}

void WindowManager::present(std::string_view label) {
  native_->loop.on_main([&] {
    if (Native::Window* w = native_->find(label))
      gtk_window_present(w->window);
  });
}

PhysicalPosition WindowManager::outer_position(std::string_view label) {
  return native_->loop.on_main([&] { return native_->outer_position(native_->require(label)); });
}

PhysicalSize WindowManager::outer_size(std::string_view label) {
  return native_->loop.on_main([&] { return native_->outer_size(native_->require(label)); });
}

PhysicalSize WindowManager::inner_size(std::string_view label) {
  return native_->loop.on_main([&] {
    Native::Window& w = native_->require(label);
    const int scale = native_->scale_of(w);
    int width = 0;
    int height = 0;
    // GTK's size leaves out the window manager's decorations, which is what sets this apart from
    // `outer_size`.
    gtk_window_get_size(w.window, &width, &height);
    return PhysicalSize{static_cast<uint32_t>(std::max(0, width * scale)),
                        static_cast<uint32_t>(std::max(0, height * scale))};
  });
}

double WindowManager::scale_factor(std::string_view label) {
  return native_->loop.on_main(
      [&] { return static_cast<double>(native_->scale_of(native_->require(label))); });
}

// The remainder of the division is lost, so at a scale of 2 a position set to 301 reads back as
// 300 at best.
void WindowManager::set_position(std::string_view label, PhysicalPosition position) {
  native_->loop.on_main([&] {
    Native::Window& w = native_->require(label);
    const int scale = native_->scale_of(w);
    gtk_window_move(w.window, position.x / scale, position.y / scale);
  });
}

void WindowManager::set_size(std::string_view label, PhysicalSize size) {
  native_->loop.on_main([&] {
    Native::Window& w = native_->require(label);
    const int scale = native_->scale_of(w);
    // Rounded up as in `open`, and at least 1 because GTK refuses to resize to zero: 1001x0 at a
    // scale of 2 becomes 501x1.
    const int width = std::max(1, static_cast<int>(std::ceil(double(size.width) / scale)));
    const int height = std::max(1, static_cast<int>(std::ceil(double(size.height) / scale)));
    // The view still carries the size request made in `open`, which would keep the window from
    // shrinking, so it is replaced before the resize.
    if (!gtk_window_get_resizable(w.window)) {
      // GTK keeps a window the user cannot resize at least at its default size.
      gtk_widget_set_size_request(GTK_WIDGET(w.view), width, height);
      gtk_window_set_default_size(w.window, width, height);
    }
    gtk_window_resize(w.window, width, height);
  });
}

// Presenting also shows a window that is still hidden; unlike `present`, an unknown label is an
// error here.
void WindowManager::set_focus(std::string_view label) {
  native_->loop.on_main([&] { gtk_window_present(native_->require(label).window); });
}

void WindowManager::set_ignore_cursor_events(std::string_view label, bool ignore) {
  native_->loop.on_main([&] {
    Native::Window& w = native_->require(label);
    // The flag is stored as well as applied, so that a window mapped later gets the shape again
    // from `mapped`.
    w.ignores_cursor = ignore;
    native_->apply_input_shape(w);
  });
}

void WindowManager::set_content_protection(std::string_view label, bool enabled) {
  native_->loop.on_main([&] {
    // Checked first, so an unknown label is reported even when protection is being switched off,
    // which otherwise succeeds without doing anything.
    native_->require(label);
    // X11 has no way to keep a window out of screen captures.
    if (enabled)
      throw WindowError("screen-capture exclusion is not supported on this platform");
  });
}

// Handlers run in the order they were added and are dropped with their window. One added while an
// event is being delivered first hears the next event, because `notify` works on a copy.
void WindowManager::on_window_event(std::string_view label, WindowEventHandler handler) {
  native_->loop.on_main([&] { native_->require(label).handlers.push_back(std::move(handler)); });
}

// ---- the native side ------------------------------------------------------------------------

WebKitWebContext* web_context_of(WindowManager& windows) {
  return windows.native().web_context.get();
}

// This and its neighbours read the native state directly, without the hop to the main loop, so
// they have to be called there. The pointer is borrowed, and an unknown label throws.
GtkWindow* gtk_window_of(WindowManager& windows, std::string_view label) {
  return windows.native().require(label).window;
}

// Gives null for an unknown label instead of throwing, so the caller has to test the result.
WebKitWebView* web_view_of(WindowManager& windows, std::string_view label) {
  WindowManager::Native::Window* w = windows.native().find(label);
  return w != nullptr ? w->view : nullptr;
}

std::optional<std::string> window_label_of(WindowManager& windows, WebKitWebView* view) {
  WindowManager::Native::Window* w = windows.native().find_by_view(view);
  if (w == nullptr)
    return std::nullopt;
  // The label is returned as a copy, which stays usable after the window is gone.
  return w->label;
}

}  // namespace velkora::desktop
