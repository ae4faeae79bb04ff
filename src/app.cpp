#include "app.h"

#include <cstdlib>
#include <optional>

#include "common/log.h"
#include "context/app_context.h"
#include "desktop/app_builder.h"
#include "desktop/plugins.h"
#include "secure_store/store_scheme.h"
#include "shell/context_thread.h"
#include "shell/managed_states.h"

namespace velkora {

namespace {

void start(const CommandTable* extra_commands, bool test_profile) {
  // The builder only collects: nothing below takes effect before `builder.run`, so the order
  // of the calls matters only where the builder keeps it (command tables) or where a step needs
  // another's result (the context).
  desktop::AppBuilder builder;

  // The states every command is handed: the signed-in user, the assistant's session, the
  // transcript index. Commands, and tasks they leave running, may still use them while the process
  // ends, so they are never destroyed.
  static ManagedStates* states = new ManagedStates();
  builder.manage(*states);

  // Nothing of our own runs before the first window: the window shows as early as possible and
  // every subsystem starts on first use.
  builder.setup([](AppHandle&) {});

  // The plugins do not depend on one another (their operations have distinct names). The
  // updater and the deep links take their settings (update endpoint and key, link schemes)
  // from the application context once it is handed over, which is why they can be registered
  // before it exists.
  builder.plugin(desktop::shell_plugin())
      .plugin(desktop::fs_plugin())
      .plugin(desktop::dialog_plugin())
      .plugin(desktop::updater_plugin())
      .plugin(desktop::process_plugin())
      .plugin(desktop::deep_link_plugin());

  // The offline store's scheme; the media server answers its media elements with the same
  // handler.
  builder.register_uri_scheme("velkora", secure_store::serve_encrypted_file);

  // Tables are consulted in the order given: the core's first, so an extra table (a test
  // host's) can add commands but never replace one of the core's.
  builder.invoke_handler(command_table());
  if (extra_commands != nullptr)
    builder.invoke_handler(*extra_commands);
  if (test_profile)
    builder.trust_test_certificate();

  // The context is built last, just before it is handed over, on a thread of its own with an
  // 8 MiB stack: a failure there ends the process with its own status (101) before any window
  // exists.
  std::optional<context::AppContext> app_context;
  run_on_context_thread(
      [&] { app_context = context::build_app_context(context::embedded_page_files()); });

  // Runs the event loop on this thread and ends the process when the application quits.
  try {
    builder.run(std::move(*app_context));
  } catch (const std::exception& e) {
    log_error("", std::string("error while running velkora application: ") + e.what());
    std::exit(1);
  }
}

}  // namespace

void run() {
  start(nullptr, false);
}

void run_with_commands(const CommandTable* extra_commands) {
  start(extra_commands, false);
}

void run_test_profile(const CommandTable& commands) {
  start(&commands, true);
}

}  // namespace velkora
