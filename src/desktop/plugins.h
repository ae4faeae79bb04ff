#pragma once

#include <vector>

#include "desktop/plugin.h"

namespace velkora::desktop {

// The plugins that `run` adds, in this order: shell, fs, dialog, updater, process, deep-link.
Plugin shell_plugin();
Plugin fs_plugin();
Plugin dialog_plugin();
Plugin updater_plugin();
Plugin process_plugin();
Plugin deep_link_plugin();

// The framework's own namespaces (app, window, webview, path), always present.
std::vector<Plugin> framework_plugins();

}  // namespace velkora::desktop
