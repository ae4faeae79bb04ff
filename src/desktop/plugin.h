#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "shell/dispatcher.h"

namespace velkora::desktop {

class DesktopApp;

// One call of a framework or plugin operation ("plugin:<plugin>|<operation>") from a page.
struct PluginCall {
  std::string name;          // the whole key, e.g. "plugin:event|ready"
  std::string window_label;  // the window whose page called
  Payload payload;
  DesktopApp& desktop;
  CommandContext ctx;
};

// An operation runs on the main loop and answers through `reply` exactly once, at once or
// later (from any thread).
using PluginOp = std::function<void(PluginCall& call, Reply reply)>;

// A named set of operations; the page reaches each as "plugin:<name>|<operation>".
struct Plugin {
  std::string name;
  std::vector<std::pair<std::string, PluginOp>> ops;
};

}  // namespace velkora::desktop
