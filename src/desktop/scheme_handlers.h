#pragma once

// The custom schemes of the web views: the page ("app"), the bridge ("ipc"), local files
// ("asset", when the configuration enables it) and the core's own schemes. Requests arrive on
// the main loop and are finished there; whatever may block (opening a local file, a core
// scheme's handler, a command) runs on a worker meanwhile.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "context/app_context.h"
#include "desktop/main_loop.h"
#include "shell/dispatcher.h"
#include "shell/uri_scheme.h"

namespace velkora::desktop {

class CommandRouter;
class MediaServer;
class WindowManager;

class SchemeHandlers {
 public:
  struct Parts {
    const context::AppContext& context;
    MediaServer& media_server;
    WindowManager& windows;
    CommandRouter& router;
    MainLoop& loop;
    std::function<CommandContext()> command_context;
  };

  explicit SchemeHandlers(Parts parts);
  ~SchemeHandlers();
  SchemeHandlers(const SchemeHandlers&) = delete;
  SchemeHandlers& operator=(const SchemeHandlers&) = delete;

  // Registers the schemes with the windows' web context, each secure and CORS-enabled, the
  // core's after the framework's. Once, before the first window opens.
  void register_schemes(const std::vector<std::pair<std::string, UriSchemeHandler>>& core);

 private:
  struct Native;
  std::unique_ptr<Native> native_;
};

}  // namespace velkora::desktop
