#pragma once

// Closing a window asks its page first: a page with a leave guard (a beforeunload handler) may
// have the user confirm, or keep the window open. Desktop layer only.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>

namespace velkora::desktop {

// From now on every request to close `window` (its close button, the window manager,
// gtk_window_close) calls `on_request` and then lets the page in `view` decide; the window is
// destroyed once the page lets it go. A page that no longer answers cannot be asked, and its
// window goes at once.
void guard_window_close(GtkWindow* window, WebKitWebView* view, std::function<void()> on_request);

}  // namespace velkora::desktop
