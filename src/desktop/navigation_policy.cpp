#include "desktop/navigation_policy.h"

#include <gio/gio.h>

#include "common/log.h"
#include "desktop/bridge_protocol.h"
#include "desktop/glib_ptr.h"

namespace velkora::desktop {

NavigationVerdict navigation_verdict(std::string_view uri, bool new_window, bool user_gesture) {
  if (!new_window && (is_page_url(uri) || uri == "about:blank" || uri == "about:srcdoc"))
    return NavigationVerdict::Load;
  // A link the user followed leaves the application for the system browser; a page that
  // navigates by script alone is not allowed to open anything.
  if (user_gesture && (uri.starts_with("https://") || uri.starts_with("http://")))
    return NavigationVerdict::OpenInBrowser;
  return NavigationVerdict::Refuse;
}

void open_in_browser(const std::string& uri) {
  GError* raw = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw)) {
    GErrorPtr error(raw);
    log_warning("desktop", "could not open " + uri + " in the browser: " + error->message);
  }
}

}  // namespace velkora::desktop
