#pragma once

// Helpers shared by the plugin operations of the desktop layer.

#include <exception>
#include <string>
#include <utility>

#include "common/command_error.h"
#include "desktop/plugin.h"
#include "shell/task_pool.h"

namespace velkora::desktop {

// The arguments of a plugin call, read as the core's commands read theirs.
inline Args args_of(const PluginCall& call) {
  return Args(call.name, call.payload);
}

// Runs blocking work (files, network) on the task pool and replies with its answer or its
// failure text.
template <class Work>
void reply_in_background(Reply reply, Work work) {
  spawn_task([reply = std::move(reply), work = std::move(work)]() mutable {
    try {
      reply(work());
    } catch (const std::exception& e) {
      reply(Answer::failure(e.what()));
    }
  });
}

}  // namespace velkora::desktop
