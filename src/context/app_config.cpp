/*
 * Assembles the configuration from build settings and literals on each call, with a main window
 * that starts maximized.
 */
#include "context/app_config.h"

#include "build_settings.h"

namespace velkora::context {

AppConfig app_config() {
  WindowSpec main;
  main.label = std::string(kMainWindowLabel);
  main.page = "index.html";
  main.title = settings::kProductName;
  main.width = 1280;
  main.height = 800;
  main.min_width = 1024;
  main.min_height = 600;
  main.decorations = true;
  main.resizable = true;
  main.focused = true;
  main.visible = true;
  main.maximized = true;
  // The identity values are positional, in the member order of AppIdentity; all five are string
  // views, so swapping two would still compile.
  return AppConfig{
      .identity = {settings::kProductName, settings::kVersion, settings::kIdentifier,
                   settings::kDescription, "you"},
      .main_window = std::move(main),
      .content_security_policy = kContentSecurityPolicy,
      .asset_protocol = {true, "**"},
  };
}

}  // namespace velkora::context
