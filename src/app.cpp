#include "app.h"

#include <cstdlib>
#include <optional>

#include "common/log.h"
#include "context/app_context.h"
#include "desktop/app_builder.h"
#include "desktop/plugins.h"
#include "shell/context_thread.h"
#include "shell/managed_states.h"

namespace velkora {

void run() {
  run_with_commands(nullptr);
}

void run_with_commands(const CommandTable* extra_commands) {
  // 1. The application builder with the framework's defaults.
  desktop::AppBuilder builder;

  // 2.-4. The managed states AppState (no user), AskState (no session) and SearchDb (no
  // connection), registered in that order, for the life of the process.
  static ManagedStates* states = new ManagedStates();
  builder.manage(*states);

  // 5. The setup hook: no own work runs before the first window.
  builder.setup([](AppHandle&) {});

  // 6. The plugins, in this order. The updater and the deep links read their settings (the
  // update endpoint and key, the link scheme) from the application context.
  builder.plugin(desktop::shell_plugin())
      .plugin(desktop::fs_plugin())
      .plugin(desktop::dialog_plugin())
      .plugin(desktop::updater_plugin())
      .plugin(desktop::process_plugin())
      .plugin(desktop::deep_link_plugin());

  // 7. The offline store's scheme. Its handler comes with the secure store; until then every
  // request is answered 404.
  builder.register_uri_scheme("velkora", UriSchemeHandler{});

  // 8. The command dispatcher.
  builder.invoke_handler(command_table());
  if (extra_commands != nullptr)
    builder.invoke_handler(*extra_commands);

  // 9. The application context, built on a thread of its own with an 8 MiB stack.
  std::optional<context::AppContext> app_context;
  run_on_context_thread(
      [&] { app_context = context::build_app_context(context::embedded_page_files()); });

  // 10. Hand everything to the framework and run the event loop.
  try {
    builder.run(std::move(*app_context));
  } catch (const std::exception& e) {
    log_error("", std::string("error while running velkora application: ") + e.what());
    std::exit(1);
  }
}

}  // namespace velkora
