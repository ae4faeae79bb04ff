// The shell plugin: opening web and mail links with the system's default handler. It has no
// scope of programs, so `execute` and `spawn` run nothing.

#include <gio/gio.h>

#include "common/text_codec.h"
#include "desktop/deep_link.h"
#include "desktop/glib_ptr.h"
#include "desktop/plugin_support.h"
#include "desktop/plugins.h"

namespace velkora::desktop {
namespace {

bool openable(std::string_view url) {
  const std::string scheme = ascii_lower(url_scheme(url));
  return scheme == "https" || scheme == "http" || scheme == "mailto";
}

void refuse_program(PluginCall& call, Reply) {
  const auto program = args_of(call).get<std::optional<std::string>>("program");
  throw CommandError("program not allowed: the shell may run no program" +
                     (program ? " (" + *program + ")" : std::string()));
}

}  // namespace

Plugin shell_plugin() {
  Plugin p{"shell", {}};
  p.ops.emplace_back("open", [](PluginCall& call, Reply reply) {
    const Args args = args_of(call);
    const auto path = args.get<std::string>("path");
    if (args.get<std::optional<std::string>>("with"))
      throw CommandError("opening with a named program is not allowed");
    // Only web and mail links: opening a local file with its default handler could run it.
    if (!openable(path))
      throw CommandError("only http, https and mailto links can be opened: " + path);
    GError* raw = nullptr;
    if (!g_app_info_launch_default_for_uri(path.c_str(), nullptr, &raw)) {
      GErrorPtr error(raw);
      throw CommandError("cannot open " + path + ": " + error->message);
    }
    reply(Answer::null());
  });
  p.ops.emplace_back("execute", refuse_program);
  p.ops.emplace_back("spawn", refuse_program);
  return p;
}

}  // namespace velkora::desktop
