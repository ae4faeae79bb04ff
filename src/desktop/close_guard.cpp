#include "desktop/close_guard.h"

#include <utility>

namespace velkora::desktop {
namespace {

struct CloseGuard {
  WebKitWebView* view;  // owned by the window
  std::function<void()> on_request;
  LeavePrompt prompt;
  bool released = false;  // the window may go (or is going) without asking again
  bool asking = false;    // the page or the user has yet to answer the last request
};

constexpr const char* kGuardKey = "velkora-close-guard";

// Runs the page's leave guards as a close would and tells whether one holds the user back. The
// web view's own way (try-close) gives the web process only a moment before it closes the page
// unasked, so on a loaded machine a guarded window went without a word.
constexpr const char* kPageHoldsBack =
    "(() => { const e = new Event('beforeunload', { cancelable: true });"
    " dispatchEvent(e); return e.defaultPrevented; })()";

constexpr const char* kLeaveMessage = "Leave this page? Work in progress may be lost.";

CloseGuard* guard_of(GtkWindow* window) {
  return static_cast<CloseGuard*>(g_object_get_data(G_OBJECT(window), kGuardKey));
}

void let_go(GtkWindow* window) {
  if (CloseGuard* guard = guard_of(window)) {
    if (guard->released)
      return;
    guard->released = true;
  }
  gtk_widget_destroy(GTK_WIDGET(window));
}

void on_page_answer(GObject* view, GAsyncResult* result, gpointer data) {
  auto* window = static_cast<GtkWindow*>(data);  // a reference of its own, dropped here
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  // A page that cannot answer (its web process gone) cannot hold the user back.
  const bool holds_back =
      value != nullptr && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
  if (value != nullptr)
    g_object_unref(value);
  g_clear_error(&error);

  CloseGuard* guard = guard_of(window);
  if (guard != nullptr && !guard->released) {
    if (!holds_back) {
      guard->asking = false;
      let_go(window);
    } else {
      g_object_ref(window);
      guard->prompt(window, kLeaveMessage, [window](bool leave) {
        if (CloseGuard* g = guard_of(window))
          g->asking = false;
        if (leave)
          let_go(window);
        g_object_unref(window);
      });
    }
  }
  g_object_unref(window);
}

gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* guard = static_cast<CloseGuard*>(data);
  if (guard->released)
    return FALSE;
  if (guard->on_request)
    guard->on_request();
  if (!webkit_web_view_get_is_web_process_responsive(guard->view)) {
    guard->released = true;
    return FALSE;
  }
  if (!guard->asking) {
    guard->asking = true;
    webkit_web_view_evaluate_javascript(guard->view, kPageHoldsBack, -1, nullptr, nullptr, nullptr,
                                        on_page_answer, g_object_ref(widget));
  }
  return TRUE;
}

}  // namespace

void ask_leave_in_dialog(GtkWindow* window, const std::string& message,
                         std::function<void(bool)> answer) {
  GtkWidget* dialog = gtk_message_dialog_new(
      window, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", message.c_str());
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), "Stay on Page", GTK_RESPONSE_CANCEL, "Leave Page",
                         GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  // Every way out of the dialog (a button, Escape, the parent going) answers exactly once.
  auto* pending = new std::function<void(bool)>(std::move(answer));
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        auto* reply = static_cast<std::function<void(bool)>*>(data);
        if (*reply) {
          auto answer = std::exchange(*reply, nullptr);
          answer(response == GTK_RESPONSE_ACCEPT);
        }
        gtk_widget_destroy(GTK_WIDGET(d));
      }),
      pending,
      +[](gpointer data, GClosure*) {
        auto* reply = static_cast<std::function<void(bool)>*>(data);
        if (*reply)
          (*reply)(false);
        delete reply;
      },
      static_cast<GConnectFlags>(0));
  gtk_widget_show_all(dialog);
}

void guard_window_close(GtkWindow* window, WebKitWebView* view, std::function<void()> on_request,
                        LeavePrompt prompt) {
  auto* guard = new CloseGuard{view, std::move(on_request), std::move(prompt)};
  // The window owns the guard and frees it when it is finalised.
  g_object_set_data_full(G_OBJECT(window), kGuardKey, guard,
                         [](gpointer data) { delete static_cast<CloseGuard*>(data); });
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), guard);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     static_cast<CloseGuard*>(data)->released = true;
                   }),
                   guard);
  // A page closing its own window (window.close()) has nothing to ask.
  g_signal_connect_object(view, "close",
                          G_CALLBACK(+[](WebKitWebView*, GtkWidget* w) { let_go(GTK_WINDOW(w)); }),
                          window, static_cast<GConnectFlags>(0));
}

}  // namespace velkora::desktop
