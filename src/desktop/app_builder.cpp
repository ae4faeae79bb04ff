#include "desktop/app_builder.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "desktop/desktop_app.h"

namespace velkora::desktop {

AppBuilder::AppBuilder() : registrations_(std::make_unique<Registrations>()) {}
AppBuilder::~AppBuilder() = default;

AppBuilder& AppBuilder::manage(ManagedStates& states) {
  registrations_->states = &states;
  return *this;
}

AppBuilder& AppBuilder::setup(std::function<void(AppHandle&)> hook) {
  registrations_->setup = std::move(hook);
  return *this;
}

AppBuilder& AppBuilder::plugin(Plugin plugin) {
  registrations_->plugins.push_back(std::move(plugin));
  return *this;
}

AppBuilder& AppBuilder::register_uri_scheme(std::string scheme, UriSchemeHandler handler) {
  registrations_->schemes.emplace_back(std::move(scheme), std::move(handler));
  return *this;
}

AppBuilder& AppBuilder::invoke_handler(const CommandTable& table) {
  registrations_->tables.push_back(&table);
  return *this;
}

int AppBuilder::run(context::AppContext context) {
  if (registrations_->states == nullptr) {
    std::fprintf(stderr, "error while running the application: no managed states\n");
    return 1;
  }
  // Commands and their tasks may outlive the event loop, so the application is never freed.
  auto* app = new DesktopApp(std::move(*registrations_), std::move(context));
  int status = 0;
  try {
    status = app->run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error while running the application: %s\n", e.what());
    return 1;
  }
  if (status == 0) {
    // The application quit normally: end the process here, without running the destructors
    // of objects that detached tasks may still use.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
  }
  return status;
}

}  // namespace velkora::desktop
