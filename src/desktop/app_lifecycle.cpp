/*
 * Registering a GtkApplication decides between two paths: a later start forwards its links and
 * returns, while the first one calls the start hook, connects the activate and open signals and
 * enters the main loop. The first activation runs the setup hook, opens the main window and then
 * delivers this start's own links along the same path as links that arrive later. A lock guards
 * the last delivered links, which other threads may read. A restart gives up the bus name and then
 * replaces the process image in place.
 */
#include "desktop/app_lifecycle.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/log.h"
#include "desktop/command_line.h"
#include "desktop/deep_link.h"
#include "desktop/glib_ptr.h"
#include "desktop/native_handles.h"

namespace velkora::desktop {

struct AppLifecycle::Native {
  Native(const context::AppIdentity& identity, std::vector<std::string_view> link_schemes,
         Hooks hooks)
      : identity(identity), link_schemes(std::move(link_schemes)), hooks(std::move(hooks)) {}

  int run();
  void activate();
  void open_links(const std::vector<std::string>& urls);
  int hand_over_to_running_instance(const std::vector<std::string>& links);

  context::AppIdentity identity;
  std::vector<std::string_view> link_schemes;
  Hooks hooks;
  GRef<GtkApplication> application;
  bool activated = false;
  // Links of this start, kept until the main window is open and emptied when they are delivered.
  std::vector<std::string> launch_links;
  std::mutex deep_links_mutex;
  std::optional<std::vector<std::string>> deep_links;
};

int AppLifecycle::Native::run() {
  application = adopt_ref(
      gtk_application_new(std::string(identity.identifier).c_str(), G_APPLICATION_HANDLES_OPEN));
  // Registration comes before g_application_run because whether this process is remote is known
  // only once it is registered, and a remote one must not reach the start hook.
  GError* raw_error = nullptr;
  if (!g_application_register(G_APPLICATION(application.get()), nullptr, &raw_error)) {
    GErrorPtr error(raw_error);
    log_error("desktop", std::string("the application could not be registered: ") + error->message);
    return 1;
  }
  launch_links = url_arguments(process_arguments());
  if (g_application_get_is_remote(G_APPLICATION(application.get())))
    return hand_over_to_running_instance(launch_links);

  g_set_application_name(std::string(identity.product_name).c_str());
  hooks.start();

  g_signal_connect(application.get(), "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                     static_cast<Native*>(self)->activate();
                   }),
                   this);
  g_signal_connect(application.get(), "open",
                   G_CALLBACK(+[](GApplication*, GFile** files, gint count, gchar*, gpointer self) {
                     std::vector<std::string> urls;
                     for (gint i = 0; i < count; ++i) {
                       GCharsPtr uri(g_file_get_uri(files[i]));
                       if (uri)
                         urls.emplace_back(uri.get());
                     }
                     static_cast<Native*>(self)->open_links(urls);
                   }),
                   this);
  // The loop gets no arguments of this start: its links were taken above and are opened once
  // the main window is there.
  std::string program = "velkora";
  // With the program name alone, GApplication emits "activate"; a link in this list would arrive
  // through "open" as well and be delivered twice.
  char* argv[] = {program.data(), nullptr};
  return g_application_run(G_APPLICATION(application.get()), 1, argv);
}

void AppLifecycle::Native::activate() {
  if (activated) {
    hooks.present_main_window();
    return;
  }
  // Set before the hooks run, so that the open_links() call below, or a second activation, does
  // not set up and open the window again.
  activated = true;
  hooks.setup();
  try {
    hooks.open_main_window();
  } catch (const std::exception& e) {
    log_error("desktop", std::string("the main window could not be opened: ") + e.what());
    g_application_quit(G_APPLICATION(application.get()));
    return;
  }
  if (!launch_links.empty())
    open_links(std::exchange(launch_links, {}));
}

int AppLifecycle::Native::hand_over_to_running_instance(const std::vector<std::string>& links) {
  // The running instance gets the links (or, without any, is brought to the front); only the
  // links are passed, never this start's options.
  std::vector<std::string> args{"velkora"};
  args.insert(args.end(), links.begin(), links.end());
  std::vector<char*> argv;
  for (std::string& arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  return g_application_run(G_APPLICATION(application.get()), static_cast<int>(args.size()),
                           argv.data());
}

void AppLifecycle::Native::open_links(const std::vector<std::string>& urls) {
  if (!activated)
    activate();
  std::vector<std::string> accepted = accepted_deep_links(link_schemes, urls);
  if (accepted.size() < urls.size()) {
    // Only the scheme is named: a link may carry a sign-in code.
    for (const std::string& url : urls) {
      if (std::find(accepted.begin(), accepted.end(), url) == accepted.end()) {
        log_warning("deep-link",
                    "refused a link on the scheme \"" + std::string(url_scheme(url)) + "\"");
      }
    }
  }
  // The window comes to the front even when every link was refused.
  hooks.present_main_window();
  if (accepted.empty())
    return;
  {
    // The lock ends before the hook is called, so a hook that reads current_deep_links() does not
    // block on this non-recursive mutex.
    std::lock_guard lock(deep_links_mutex);
    deep_links = accepted;
  }
  hooks.deep_links(accepted);
}

AppLifecycle::AppLifecycle(const context::AppIdentity& identity,
                           std::vector<std::string_view> link_schemes, Hooks hooks)
    : native_(std::make_unique<Native>(identity, std::move(link_schemes), std::move(hooks))) {}

AppLifecycle::~AppLifecycle() = default;

int AppLifecycle::run() {
  return native_->run();
}

std::optional<std::vector<std::string>> AppLifecycle::current_deep_links() {
  std::lock_guard lock(native_->deep_links_mutex);
  return native_->deep_links;
}

std::string AppLifecycle::restart(const std::filesystem::path& program) {
  // Checked before the name is released, so a missing or non-executable file leaves this process
  // as the running instance.
  if (::access(program.c_str(), X_OK) != 0)
    return "cannot restart: " + program.string() + " is not an executable file";
  std::vector<std::string> args{program.string()};
  for (const std::string& arg : process_arguments()) {
    if (arg.starts_with("-"))
      args.push_back(arg);
  }
  // Give up the name first: otherwise the new process would find this one still running and
  // hand itself over to it.
  GApplication* application = G_APPLICATION(native_->application.get());
  // Without a session bus there is no name to release. The call waits up to five seconds for the
  // reply, and an error is freed without stopping the restart.
  if (GDBusConnection* bus = g_application_get_dbus_connection(application)) {
    GError* raw = nullptr;
    GVariant* released = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
        g_variant_new("(s)", std::string(native_->identity.identifier).c_str()),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &raw);
    GErrorPtr error(raw);
    if (released != nullptr)
      g_variant_unref(released);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }
  // execv discards whatever stdio still holds in its buffers.
  std::fflush(stdout);
  std::fflush(stderr);
  std::vector<char*> argv;
  for (std::string& arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  // Reached only when execv failed, since on success it does not return.
  return "cannot restart " + program.string() + ": " + std::strerror(errno);
}

GtkApplication* gtk_application_of(AppLifecycle& lifecycle) {
  return lifecycle.native().application.get();
}

}  // namespace velkora::desktop
