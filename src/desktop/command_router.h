#pragma once

// Where a page's request goes: "plugin:<plugin>|<operation>" names to the framework's and the
// plugins' operations, when the capability grants allow them for the calling window; every
// other name to the first command table that has it.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "context/capabilities.h"
#include "desktop/plugin.h"
#include "shell/dispatcher.h"

namespace velkora::desktop {

class CommandRouter {
 public:
  CommandRouter(DesktopApp& app, const context::CapabilityGrants& grants,
                std::vector<const CommandTable*> tables)
      : app_(app), grants_(grants), tables_(std::move(tables)) {}

  // Adds an operation under its whole name, replacing one added before under the same name.
  void add(std::string name, PluginOp op);
  // Adds every operation of the plugin as "plugin:<plugin>|<operation>".
  void add(Plugin plugin);

  // Answers through `reply` exactly once (a second reply is dropped), at once or later.
  void route(std::string name, std::string window_label, Payload payload, Reply reply);

 private:
  DesktopApp& app_;
  const context::CapabilityGrants& grants_;
  std::vector<const CommandTable*> tables_;
  std::map<std::string, PluginOp, std::less<>> plugin_ops_;
};

}  // namespace velkora::desktop
