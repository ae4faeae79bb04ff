// The deep-link plugin: the links the system handed to the application. Links arrive through
// the running instance (a later start hands its links over) and reach the page as the
// "deep-link://new-url" event; only the application's own scheme is accepted.

#include "desktop/desktop_app.h"
#include "desktop/plugin_support.h"
#include "desktop/plugins.h"

namespace velkora::desktop {

Plugin deep_link_plugin() {
  Plugin p{"deep-link", {}};
  p.ops.emplace_back("get_current", [](PluginCall& call, Reply reply) {
    const auto links = call.desktop.current_deep_links();
    reply(links ? Answer::of(json(*links)) : Answer::null());
  });
  return p;
}

}  // namespace velkora::desktop
