// The updater plugin: the update check and the verified install of a self-contained build. The
// endpoint and the public key come from the application context.

#include <memory>
#include <mutex>

#include "desktop/desktop_app.h"
#include "desktop/plugin_support.h"
#include "desktop/plugins.h"
#include "desktop/updater.h"

namespace velkora::desktop {
namespace {

// The updater of the process, made from the configuration on first use.
class UpdaterSlot {
 public:
  Updater& get(const context::AppConfig& config) {
    std::call_once(once_, [&] {
      UpdaterConfig c;
      c.product_name = std::string(config.identity.product_name);
      c.current_version = std::string(config.identity.version);
      if (!config.plugins.updater.endpoints.empty())
        c.endpoint = std::string(config.plugins.updater.endpoints.front());
      c.public_key = std::string(config.plugins.updater.pubkey);
      updater_ = std::make_unique<Updater>(std::move(c));
    });
    return *updater_;
  }

 private:
  std::once_flag once_;
  std::unique_ptr<Updater> updater_;
};

}  // namespace

Plugin updater_plugin() {
  auto slot = std::make_shared<UpdaterSlot>();
  Plugin p{"updater", {}};
  p.ops.emplace_back("check", [slot](PluginCall& call, Reply reply) {
    Updater& updater = slot->get(call.desktop.context().config);
    reply_in_background(std::move(reply), [&updater] {
      const auto offer = updater.check();
      if (!offer)
        return Answer::null();
      ordered_json answer;
      answer["version"] = offer->version;
      answer["currentVersion"] = offer->current_version;
      answer["date"] = offer->date ? json(*offer->date) : json();
      answer["body"] = offer->notes ? json(*offer->notes) : json();
      return Answer::of(answer);
    });
  });
  p.ops.emplace_back("download_and_install", [slot](PluginCall& call, Reply reply) {
    Updater& updater = slot->get(call.desktop.context().config);
    reply_in_background(std::move(reply), [&updater] {
      updater.download_and_install(detect_install_target());
      return Answer::null();
    });
  });
  return p;
}

}  // namespace velkora::desktop
