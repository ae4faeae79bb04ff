#include "desktop/close_guard.h"

namespace velkora::desktop {
namespace {

struct CloseGuard {
  WebKitWebView* view;  // owned by the window
  std::function<void()> on_request;
  bool released = false;  // the page let the window go (or cannot be asked)
};

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* guard = static_cast<CloseGuard*>(data);
  if (guard->released)
    return FALSE;
  if (guard->on_request)
    guard->on_request();
  if (!webkit_web_view_get_is_web_process_responsive(guard->view)) {
    guard->released = true;
    return FALSE;
  }
  // The view's "close" signal follows only when the page lets the window go.
  webkit_web_view_try_close(guard->view);
  return TRUE;
}

}  // namespace

void guard_window_close(GtkWindow* window, WebKitWebView* view, std::function<void()> on_request) {
  auto* guard = new CloseGuard{view, std::move(on_request)};
  // The window owns the guard and frees it when it is finalised.
  g_object_set_data_full(G_OBJECT(window), "velkora-close-guard", guard,
                         [](gpointer data) { delete static_cast<CloseGuard*>(data); });
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), guard);
  g_signal_connect_object(view, "close", G_CALLBACK(+[](WebKitWebView*, GtkWidget* window) {
                            auto* guard = static_cast<CloseGuard*>(
                                g_object_get_data(G_OBJECT(window), "velkora-close-guard"));
                            if (guard != nullptr)
                              guard->released = true;
                            gtk_widget_destroy(window);
                          }),
                          window, static_cast<GConnectFlags>(0));
}

}  // namespace velkora::desktop
