#include "desktop/command_router.h"

#include <atomic>
#include <memory>

#include "desktop/desktop_app.h"

namespace velkora::desktop {
namespace {

// Answers once; a second call (an operation that replied and then failed) is dropped.
Reply reply_once(Reply reply) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [done, reply = std::move(reply)](Answer answer) {
    if (!done->exchange(true))
      reply(std::move(answer));
  };
}

// The bridge's own operations: the page's readiness for events, and where its media elements
// load from.
bool is_bridge_operation(std::string_view name) {
  return name == "plugin:event|ready" || name == "plugin:media|origin";
}

}  // namespace

void CommandRouter::add(std::string name, PluginOp op) {
  plugin_ops_.insert_or_assign(std::move(name), std::move(op));
}

void CommandRouter::add(Plugin plugin) {
  for (auto& [op, fn] : plugin.ops)
    add("plugin:" + plugin.name + "|" + op, std::move(fn));
}

void CommandRouter::route(std::string name, std::string window_label, Payload payload,
                          Reply reply) {
  reply = reply_once(std::move(reply));
  if (name.starts_with("plugin:")) {
    // Framework and plugin commands need a grant for the calling window. The bridge's own
    // operations (event readiness, the media origin) are no commands of the table, but are
    // answered only in the windows the grants name.
    const bool allowed = is_bridge_operation(name) ? grants_.window_granted(window_label)
                                                   : grants_.allows(name, window_label);
    if (!allowed)
      return reply(Answer::failure(context::command_refused_text(name, window_label)));
    const auto op = plugin_ops_.find(name);
    if (op == plugin_ops_.end())
      return reply(Answer::failure(command_not_found_text(name)));
    PluginCall call{name, std::move(window_label), std::move(payload), app_,
                    app_.command_context()};
    try {
      op->second(call, reply);
    } catch (const std::exception& e) {
      reply(Answer::failure(e.what()));
    }
    return;
  }
  for (const CommandTable* table : tables_) {
    if (table->find(name) != nullptr) {
      dispatch_command(*table, app_.command_context(), name, std::move(payload), std::move(reply));
      return;
    }
  }
  reply(Answer::failure(command_not_found_text(name)));
}

}  // namespace velkora::desktop
