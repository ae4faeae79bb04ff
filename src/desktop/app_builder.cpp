#include "desktop/app_builder.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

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

AppBuilder& AppBuilder::trust_test_certificate() {
  registrations_->trust_test_certificate = true;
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

void AppBuilder::run(context::AppContext context) {
  if (registrations_->states == nullptr)
    throw std::runtime_error("no managed states");
  // Commands and their tasks may outlive the event loop, so the application is never freed.
  auto* app = new DesktopApp(std::move(*registrations_), std::move(context));
  const int status = app->run();
  if (status != 0) {
    throw std::runtime_error("the event loop ended with status " + std::to_string(status));
  }
  // The application quit: end the process here, without running the destructors of objects
  // that detached tasks may still use.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace velkora::desktop
