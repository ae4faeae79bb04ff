#pragma once

// Closing a window asks its page first: a page with a leave guard (a beforeunload handler) may
// have the user confirm, or keep the window open. Desktop layer only.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>

namespace velkora::desktop {

// Asks the user whether to leave a page that wants to hold them back; `answer(true)` leaves,
// `answer(false)` stays. It may answer later (after a dialog of its own), but must answer once.
using LeavePrompt =
    std::function<void(GtkWindow* window, const std::string& message, std::function<void(bool)>)>;

// A modal question over `window` with the web view's usual "Stay on Page" and "Leave Page".
void ask_leave_in_dialog(GtkWindow* window, const std::string& message,
                         std::function<void(bool)> answer);

// From now on every request to close `window` (its close button, the window manager,
// gtk_window_close) calls `on_request` and then runs the page's leave guards (its beforeunload
// listeners); when one holds the user back, `prompt` asks them, else the window is destroyed. The
// page may take its time: nothing closes the window while it decides. A page that no longer
// answers cannot be asked, and its window goes at once.
void guard_window_close(GtkWindow* window, WebKitWebView* view, std::function<void()> on_request,
                        LeavePrompt prompt = ask_leave_in_dialog);

}  // namespace velkora::desktop
