#pragma once

// The GTK and WebKit objects behind the parts of the desktop layer, for the platform code of
// this layer that has to hand them to GTK or WebKit (window operations, dialogs, scheme
// requests, event delivery). Everything else uses the parts' own interfaces, which carry no
// platform types. Main loop only.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <string_view>

namespace velkora::desktop {

class AppLifecycle;
class WindowManager;

// The application that the windows belong to.
GtkApplication* gtk_application_of(AppLifecycle& lifecycle);

// The web context that every window's view shares.
WebKitWebContext* web_context_of(WindowManager& windows);

// The GTK window of a label; throws WindowError when none has it.
GtkWindow* gtk_window_of(WindowManager& windows, std::string_view label);

// The web view of a label; null when no window has it or its view is gone.
WebKitWebView* web_view_of(WindowManager& windows, std::string_view label);

// The label of the window that shows `view`; nullopt when it is none of ours.
std::optional<std::string> window_label_of(WindowManager& windows, WebKitWebView* view);

}  // namespace velkora::desktop
