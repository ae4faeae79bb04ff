// The dialog plugin: the open and save dialogs. What the user picks is added to the file scope
// before the page hears of it.

#include <filesystem>
#include <memory>

#include "desktop/desktop_app.h"
#include "desktop/file_scope.h"
#include "desktop/glib_ptr.h"
#include "desktop/native_handles.h"
#include "desktop/plugin_support.h"
#include "desktop/plugins.h"

namespace velkora::desktop {
namespace {

namespace fs = std::filesystem;

// What the page asked for. It outlives the call inside PendingDialog, because the folder and
// multiple choices also decide how the answer is handled.
struct DialogOptions {
  std::optional<std::string> title;
  std::optional<std::string> default_path;
  bool directory = false;
  bool multiple = false;
  bool recursive = false;
  std::optional<json> filters;
};

// For a save dialog the three folder and selection options keep their false defaults even if the
// page sends them, so a save is answered with one path and allows one file.
DialogOptions read_options(const PluginCall& call, bool save) {
  const Args args = args_of(call);
  DialogOptions o;
  o.title = args.get<std::optional<std::string>>("title");
  o.default_path = args.get<std::optional<std::string>>("defaultPath");
  if (!save) {
    o.directory = args.get<std::optional<bool>>("directory").value_or(false);
    o.multiple = args.get<std::optional<bool>>("multiple").value_or(false);
    o.recursive = args.get<std::optional<bool>>("recursive").value_or(false);
  }
  o.filters = args.get<std::optional<json>>("filters");
  return o;
}

// One filter per {name, extensions}; an extension "*" matches every file.
void add_filters(GtkFileChooser* chooser, const std::optional<json>& filters) {
  // Filters come from the page as free-form JSON, so parts of an unexpected type are skipped one
  // by one instead of failing the whole dialog.
  if (!filters || !filters->is_array())
    return;
  for (const json& f : *filters) {
    if (!f.is_object())
      continue;
    GtkFileFilter* filter = gtk_file_filter_new();  // floating; the chooser takes it
    const auto name = f.find("name");
    if (name != f.end() && name->is_string())
      gtk_file_filter_set_name(filter, name->get<std::string>().c_str());
    const auto extensions = f.find("extensions");
    if (extensions != f.end() && extensions->is_array()) {
      for (const json& ext : *extensions) {
        if (!ext.is_string())
          continue;
        const auto e = ext.get<std::string>();
        // "png" becomes "*.png". "*" is passed as it is, since "*.*" would miss names without a
        // dot. The temporary string lives until the call returns, which is long enough for its
        // c_str().
        gtk_file_filter_add_pattern(filter, e == "*" ? "*" : ("*." + e).c_str());
      }
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

// A folder opens the dialog there; a file path also proposes (save) or selects (open) its file.
void apply_default_path(GtkFileChooser* chooser, const std::string& text, bool save) {
  const fs::path path(text);
  std::error_code ec;
  // Folders are tested first; otherwise "/home/u/docs" would open "/home/u" and treat "docs" as a
  // file name. The error_code overload turns a failed lookup into false instead of an exception.
  if (path.is_absolute() && fs::is_directory(path, ec)) {
    gtk_file_chooser_set_current_folder(chooser, path.c_str());
    return;
  }
  if (path.has_parent_path() && path.is_absolute())
    gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
  // A save name need not exist yet: "/home/u/a.txt" opens "/home/u" and proposes "a.txt", while a
  // bare "a.txt" proposes the name and leaves the folder alone. An open dialog selects a file that
  // exists and ignores a relative path.
  if (save) {
    gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
  } else if (path.is_absolute() && fs::exists(path, ec)) {
    gtk_file_chooser_set_filename(chooser, path.c_str());
  }
}

// What must survive from showing the dialog to its response. It is allocated in show_dialog and
// freed in finish_dialog. Its reference keeps the native dialog alive meanwhile, as GTK does not
// own one the way it owns a toplevel window. The desktop pointer is not owned and must outlive the
// dialog.
struct PendingDialog {
  GRef<GtkFileChooserNative> dialog;
  DesktopApp* desktop;
  DialogOptions options;
  Reply reply;
};

// Runs on the main loop when the user accepts or dismisses the dialog, and answers the page
// exactly once on each path.
void finish_dialog(GtkNativeDialog* native, gint response, gpointer data) {
  // Takes ownership back from the signal's user data, so each return below frees the state and its
  // dialog reference.
  std::unique_ptr<PendingDialog> pending(static_cast<PendingDialog*>(data));
  // The handler's data is about to be freed, so a further response must not reach it.
  g_signal_handlers_disconnect_by_data(native, data);
  if (response != GTK_RESPONSE_ACCEPT)
    return pending->reply(Answer::null());
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  std::vector<std::string> picked;
  // The list and its strings belong to the caller: each string is freed once copied, then the list
  // nodes.
  GSList* names = gtk_file_chooser_get_filenames(chooser);
  for (GSList* n = names; n != nullptr; n = n->next) {
    // The chooser may answer "//tmp/x" for a typed "/tmp/x".
    picked.push_back(fs::path(static_cast<char*>(n->data)).lexically_normal().string());
    g_free(n->data);
  }
  g_slist_free(names);
  // Also guards the front() call at the end, which needs at least one path.
  if (picked.empty())
    return pending->reply(Answer::null());
  // A page may use the path as soon as it gets the answer, and would be refused if the scope were
  // widened afterwards.
  FileScope& scope = pending->desktop->file_scope();
  for (const std::string& path : picked) {
    if (pending->options.directory) {
      // Without recursive, picking "/d" allows "/d" and "/d/a.txt" but not "/d/sub/b.txt".
      scope.allow_folder(path, pending->options.recursive);
    } else {
      scope.allow_file(path);
    }
  }
  // With multiple the answer is an array even for one pick; otherwise it is a plain string.
  if (pending->options.multiple)
    return pending->reply(Answer::of(json(picked)));
  pending->reply(Answer::of(json(picked.front())));
}

// Returns as soon as the dialog is shown; the reply travels with the pending state and is used in
// finish_dialog.
void show_dialog(PluginCall& call, Reply reply, bool save) {
  DialogOptions options = read_options(call, save);
  const GtkFileChooserAction action = save                ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                          : GTK_FILE_CHOOSER_ACTION_OPEN;
  const std::string title = options.title.value_or(save ? "Save File" : "Open File");
  GtkWindow* parent = gtk_window_of(call.desktop.window_manager(), call.window_label);
  auto dialog =
      adopt_ref(gtk_file_chooser_native_new(title.c_str(), parent, action, nullptr, nullptr));
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog.get());
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog.get()), TRUE);
  // The answer is made of file system paths, so locations without a local path are kept out.
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_select_multiple(chooser, options.multiple);
  if (save)
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  add_filters(chooser, options.filters);
  if (options.default_path && !options.default_path->empty())
    apply_default_path(chooser, *options.default_path, save);

  // The state takes a second reference to the dialog, since the local one ends with this function.
  // Options are moved here because nothing below reads them.
  auto* pending = new PendingDialog{dialog, &call.desktop, std::move(options), std::move(reply)};
  g_signal_connect(dialog.get(), "response", G_CALLBACK(finish_dialog), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog.get()));
}

}  // namespace

Plugin dialog_plugin() {
  Plugin p{"dialog", {}};
  p.ops.emplace_back(
      "open", [](PluginCall& call, Reply reply) { show_dialog(call, std::move(reply), false); });
  p.ops.emplace_back(
      "save", [](PluginCall& call, Reply reply) { show_dialog(call, std::move(reply), true); });
  return p;
}

}  // namespace velkora::desktop
