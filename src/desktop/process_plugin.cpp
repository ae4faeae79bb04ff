// The process plugin: exit and restart of the application.

#include <cstdio>
#include <cstdlib>

#include "desktop/desktop_app.h"
#include "desktop/plugin_support.h"
#include "desktop/plugins.h"
#include "desktop/updater.h"

namespace velkora::desktop {

Plugin process_plugin() {
  Plugin p{"process", {}};
  p.ops.emplace_back("exit", [](PluginCall& call, Reply) {
    const auto code = args_of(call).get<std::optional<int32_t>>("code").value_or(0);
    // No own code runs at shutdown: running jobs are neither cancelled nor awaited.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
  });
  p.ops.emplace_back("restart", [](PluginCall& call, Reply reply) {
    // A self-contained build restarts from its (possibly just updated) image; otherwise the
    // program file that is installed now.
    InstallTarget target = detect_install_target();
    std::string program = target.path.string();
    if (constexpr std::string_view kDeleted = " (deleted)"; program.ends_with(kDeleted))
      program.resize(program.size() - kDeleted.size());
    reply(Answer::failure(call.desktop.restart(program)));
  });
  return p;
}

}  // namespace velkora::desktop
