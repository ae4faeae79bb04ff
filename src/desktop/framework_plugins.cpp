// The framework's own commands that the page uses: the application's identity, operations on
// the calling window, new windows on the application's page, and the user's folders.

#include <algorithm>
#include <filesystem>

#include "desktop/deep_link.h"
#include "desktop/desktop_app.h"
#include "desktop/native_handles.h"
#include "desktop/plugin_support.h"
#include "desktop/plugins.h"
#include "desktop/user_dirs.h"
#include "desktop/window_manager.h"

namespace velkora::desktop {
namespace {

namespace fs = std::filesystem;

// Each handler answers at once from the identity in the loaded configuration, with no background
// work and no use of the calling window.
Plugin app_namespace() {
  Plugin p{"app", {}};
  p.ops.emplace_back("version", [](PluginCall& call, Reply reply) {
    reply(Answer::of(json(call.desktop.context().config.identity.version)));
  });
  p.ops.emplace_back("name", [](PluginCall& call, Reply reply) {
    reply(Answer::of(json(call.desktop.context().config.identity.product_name)));
  });
  p.ops.emplace_back("identifier", [](PluginCall& call, Reply reply) {
    reply(Answer::of(json(call.desktop.context().config.identity.identifier)));
  });
  return p;
}

// Every operation acts on the window whose page calls it.
Plugin window_namespace() {
  Plugin p{"window", {}};
  p.ops.emplace_back("close", [](PluginCall& call, Reply reply) {
    // Goes the way of the window's close button, so the page's leave guard runs first.
    call.desktop.window_manager().close(call.window_label);
    reply(Answer::null());
  });
  p.ops.emplace_back("set_focus", [](PluginCall& call, Reply reply) {
    // Presenting also raises the window and restores it when minimized. The desktop's window
    // manager may decline to move the focus, so the null answer only means that the request was
    // made.
    gtk_window_present(gtk_window_of(call.desktop.window_manager(), call.window_label));
    reply(Answer::null());
  });
  p.ops.emplace_back("is_fullscreen", [](PluginCall& call, Reply reply) {
    GtkWindow* window = gtk_window_of(call.desktop.window_manager(), call.window_label);
    // A GTK widget has a GDK window only once it is realized, so null is possible here and is
    // answered as not fullscreen.
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    // The state is a set of flags, for instance maximized and fullscreen together, so the one bit
    // is masked out rather than the whole value compared.
    const bool fullscreen =
        gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    reply(Answer::of(json(fullscreen)));
  });
  p.ops.emplace_back("set_fullscreen", [](PluginCall& call, Reply reply) {
    const bool fullscreen = args_of(call).get<bool>("fullscreen");
    GtkWindow* window = gtk_window_of(call.desktop.window_manager(), call.window_label);
    // GTK passes the change on as a request and returns before it has taken effect. An
    // is_fullscreen call made right after this answer can still see the old state.
    if (fullscreen) {
      gtk_window_fullscreen(window);
    } else {
      gtk_window_unfullscreen(window);
    }
    reply(Answer::null());
  });
  return p;
}

// A window label: letters, digits, "-", "/", ":" and "_".
bool valid_label(std::string_view label) {
  // The empty label needs its own test because all_of is true for an empty range. The ranges are
  // spelled out in ASCII, so the locale has no say: "popout-1" passes, while "my window" fails on
  // the space.
  return !label.empty() && std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '/' || c == ':' || c == '_';
  });
}

// The page part of a URL of the application's own page ("/?popout=1…" is
// "index.html?popout=1…"), or nullopt for an address elsewhere.
std::optional<std::string> own_page(std::string_view url) {
  constexpr std::string_view kOrigin = "app://localhost/";
  // The "//" test has to come before the slashes are stripped: "//host/x" names another host, yet
  // stripping would turn it into the harmless-looking page "host/x". An address with neither
  // origin nor scheme counts as relative to the application's page.
  if (url.starts_with(kOrigin))
    url.remove_prefix(kOrigin.size());
  else if (url.starts_with("//") || !url_scheme(url).empty())
    return std::nullopt;
  while (url.starts_with('/'))
    url.remove_prefix(1);
  // The page's root ("/", "/?popout=1…") is its main page.
  if (url.empty() || url.starts_with('?') || url.starts_with('#'))
    return "index.html" + std::string(url);
  return std::string(url);
}

// Collects the page's arguments into a WindowSpec and checks label and address before the window
// manager is called, so a refused call creates no window.
Plugin webview_namespace() {
  Plugin p{"webview", {}};
  p.ops.emplace_back("create_webview_window", [](PluginCall& call, Reply reply) {
    const Args args = args_of(call);
    WindowSpec spec;
    spec.label = args.get<std::string>("label");
    const auto url = args.get<std::string>("url");
    spec.title = args.get<std::optional<std::string>>("title").value_or("");
    // Sizes the page leaves out fall back to 800 by 600, while the minimum sizes have no fallback
    // and stay unset in the spec.
    spec.width = args.get<std::optional<double>>("width").value_or(800);
    spec.height = args.get<std::optional<double>>("height").value_or(600);
    spec.min_width = args.get<std::optional<double>>("minWidth");
    spec.min_height = args.get<std::optional<double>>("minHeight");
    spec.resizable = args.get<std::optional<bool>>("resizable").value_or(true);
    if (!valid_label(spec.label))
      throw CommandError("invalid window label: " + spec.label);
    // own_page also rewrites the address, so the spec carries its result and not the URL as given:
    // "/?popout=1" is stored as "index.html?popout=1".
    const auto page = own_page(url);
    if (!page)
      throw CommandError("a new window can only show the application's own page, not " + url);
    spec.page = *page;
    call.desktop.window_manager().create_window(spec);
    reply(Answer::null());
  });
  return p;
}

// Both operations answer with a path as a plain string. Getting one here does not open it to the
// file plugin, which does its own scope check on every path.
Plugin path_namespace() {
  Plugin p{"path", {}};
  p.ops.emplace_back("resolve_directory", [](PluginCall& call, Reply reply) {
    const auto directory = args_of(call).get<std::string>("directory");
    fs::path path;
    if (directory == "home") {
      path = home_dir();
    } else if (directory == "appData") {
      path = call.desktop.app_data_dir();
    } else if (directory == "desktop") {
      path = desktop_dir();
    } else if (directory == "download") {
      path = download_dir();
    } else {
      // The names are matched exactly, including case, so "Home" ends here as well.
      throw CommandError("unknown directory: " + directory);
    }
    reply(Answer::of(json(path.string())));
  });
  p.ops.emplace_back("join", [](PluginCall& call, Reply reply) {
    fs::path joined;
    // A part that is absolute replaces what was joined before it: "/a" and "b" give "/a/b", but
    // "/a" and "/b" give "/b". Nothing is normalized, so ".." stays in the result, and an empty
    // list gives an empty string.
    for (const std::string& part : args_of(call).get<std::vector<std::string>>("paths"))
      joined /= part;
    reply(Answer::of(json(joined.string())));
  });
  return p;
}

// Commands of the table that only mean something on another desktop system.
Plugin other_platform_commands(std::string name, std::vector<std::string> ops) {
  // Registers each name with a handler that throws without using its reply, so the page gets this
  // specific refusal for a known command.
  Plugin p{std::move(name), {}};
  for (std::string& op : ops) {
    p.ops.emplace_back(std::move(op), [](PluginCall&, Reply) {
      throw CommandError("not supported on this platform");
    });
  }
  return p;
}

}  // namespace

std::vector<Plugin> framework_plugins() {
  std::vector<Plugin> out;
  out.push_back(app_namespace());
  out.push_back(window_namespace());
  out.push_back(webview_namespace());
  out.push_back(path_namespace());
  out.push_back(other_platform_commands(
      "menu", {"set_as_help_menu_for_nsapp", "set_as_windows_menu_for_nsapp"}));
  out.push_back(other_platform_commands("tray", {"set_icon_as_template"}));
  return out;
}

}  // namespace velkora::desktop
