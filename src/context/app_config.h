#pragma once

#include <string_view>

#include "shell/window_host.h"

namespace velkora::context {

// The product as the user sees it, fixed when the program is built.
struct AppIdentity {
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;  // also the name of the per-user application data folder
  std::string_view description;
  std::string_view authors;
};

// Local files served to the web view as asset URLs.
struct AssetProtocolConfig {
  bool enabled;
  std::string_view scope;  // a glob of the paths that may be served; "**" is any path
};

// The compiled-in configuration. Nothing of it is read from disk at run time.
struct AppConfig {
  AppIdentity identity;
  WindowSpec main_window;
  std::string_view content_security_policy;
  AssetProtocolConfig asset_protocol;
};

// The content security policy of every page the application serves, before the per-response
// additions (inline-script hashes, style nonce, platform sources).
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
    "data: https: asset: https://asset.localhost; media-src 'self' http://velkora.localhost "
    "https://velkora.localhost asset: https://asset.localhost ipc:; connect-src 'self' https: "
    "http://localhost:* wss: http://velkora.localhost asset: https://asset.localhost ipc:; "
    "font-src 'self' data:";

// The label of the main window.
inline constexpr std::string_view kMainWindowLabel = "main";

AppConfig app_config();

}  // namespace velkora::context
