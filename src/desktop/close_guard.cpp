#include "desktop/close_guard.h"

#include <utility>

namespace velkora::desktop {
namespace {

struct CloseGuard {
  WebKitWebView* view;  // owned by the window
  std::function<void()> on_request;
  LeavePrompt prompt;
  bool released = false;  // the page let the window go (or cannot be asked)
  // The user chose to stay, until their next request. The web view still closes the page when its
  // web process is slow to confirm that choice (it waits only a moment after the prompt), and
  // that close is not theirs.
  bool stayed = false;
};

constexpr const char* kGuardKey = "velkora-close-guard";

CloseGuard* guard_of(GtkWindow* window) {
  return static_cast<CloseGuard*>(g_object_get_data(G_OBJECT(window), kGuardKey));
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* guard = static_cast<CloseGuard*>(data);
  if (guard->released)
    return FALSE;
  guard->stayed = false;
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

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, GtkWindow* window) {
  if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM)
    return FALSE;
  CloseGuard* guard = guard_of(window);
  if (guard == nullptr)
    return FALSE;
  // Both stay alive until the answer: the window keeps its guard, the dialog its reply.
  g_object_ref(window);
  webkit_script_dialog_ref(dialog);
  const char* message = webkit_script_dialog_get_message(dialog);
  guard->prompt(window, message != nullptr ? message : "", [window, dialog](bool leave) {
    if (CloseGuard* g = guard_of(window); g != nullptr && !leave)
      g->stayed = true;
    webkit_script_dialog_confirm_set_confirmed(dialog, leave);
    // The reply goes from the main loop: a prompt may answer before the signal has returned, and
    // the view finishes its own handling of the dialog then.
    struct Reply {
      GtkWindow* window;
      WebKitScriptDialog* dialog;
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
          auto* reply = static_cast<Reply*>(data);
          webkit_script_dialog_close(reply->dialog);
          webkit_script_dialog_unref(reply->dialog);
          g_object_unref(reply->window);
          return G_SOURCE_REMOVE;
        },
        new Reply{window, dialog}, +[](gpointer data) { delete static_cast<Reply*>(data); });
  });
  return TRUE;
}

void on_page_close(WebKitWebView*, GtkWidget* window) {
  CloseGuard* guard = guard_of(GTK_WINDOW(window));
  if (guard != nullptr) {
    if (guard->stayed)
      return;
    guard->released = true;
  }
  gtk_widget_destroy(window);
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
          (*reply)(response == GTK_RESPONSE_ACCEPT);
          *reply = nullptr;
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
  g_signal_connect_object(view, "script-dialog", G_CALLBACK(on_script_dialog), window,
                          static_cast<GConnectFlags>(0));
  g_signal_connect_object(view, "close", G_CALLBACK(on_page_close), window,
                          static_cast<GConnectFlags>(0));
}

}  // namespace velkora::desktop
