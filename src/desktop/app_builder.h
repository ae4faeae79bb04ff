#pragma once

#include <functional>
#include <memory>
#include <string>

#include "context/app_context.h"
#include "desktop/plugin.h"
#include "shell/dispatcher.h"
#include "shell/uri_scheme.h"

namespace velkora::desktop {

// Collects what the program registers with the desktop framework, in the order in which it
// registers it, and then runs the application.
class AppBuilder {
 public:
  AppBuilder();
  ~AppBuilder();
  AppBuilder(const AppBuilder&) = delete;
  AppBuilder& operator=(const AppBuilder&) = delete;

  // The managed states handed to every command; they live as long as the process.
  AppBuilder& manage(ManagedStates& states);
  // Called once on the main loop before the first window opens.
  AppBuilder& setup(std::function<void(AppHandle&)> hook);
  AppBuilder& plugin(Plugin plugin);
  // A scheme of the core. An empty handler answers every request with 404 Not Found.
  AppBuilder& register_uri_scheme(std::string scheme, UriSchemeHandler handler);
  // A routing table for page commands; tables are consulted in the order they were given.
  AppBuilder& invoke_handler(const CommandTable& table);
  // The web views accept the certificate of a test platform on this machine (see
  // test_certificate.h). Only the test profile's executable asks for it; any executable does in
  // automation mode.
  AppBuilder& trust_test_certificate();

  // Opens the configured windows and runs the event loop on this thread until the application
  // quits, and then ends the process. Throws std::runtime_error with the reason when the
  // application cannot be started or its event loop fails.
  [[noreturn]] void run(context::AppContext context);

  struct Registrations;

 private:
  std::unique_ptr<Registrations> registrations_;
};

}  // namespace velkora::desktop
