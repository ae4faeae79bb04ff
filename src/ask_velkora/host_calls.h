#pragma once

// Host calls: a tool call that runs in the page. The core registers a one-shot reply channel
// under a fresh call id ("hc_0", "hc_1", … for the life of the process), sends the page the
// event "host_call" {args, call_id, tool}, and waits (up to the host-call time-out setting) for
// the page's answer, which arrives through the command ask_velkora_host_result.
//
// The waiting side runs inside a send, which holds AskState for the whole wait;
// ask_velkora_host_result takes only the pending-call map's lock, so the page's answer reaches
// the waiting send. The map's lock is held for one insertion or one removal at a time, never
// across the wait or an event.

#include <chrono>
#include <string>
#include <string_view>

#include "ask_velkora/tools/tools.h"
#include "shell/app_handle.h"

namespace velkora::ask_velkora {

// Hands the tool call `tool` with `input` to the page and waits at most `limit` for its answer.
// The answer becomes its compact JSON text (keys in ascending order), flagged when it is an
// object whose `ok` is the boolean false. Without an answer in time: "{tool}: timed out
// waiting for the desktop to finish"; a channel closed without an answer: "{tool}: host
// channel closed before a result"; both flagged. Never throws.
ToolOutcome run_host_bridge(AppHandle& app, const std::string& tool, const json& input,
                            std::chrono::milliseconds limit);
// The same with the host-call time-out of the settings.
ToolOutcome run_host_bridge(AppHandle& app, const std::string& tool, const json& input);

// ask_velkora_host_result: delivers `result` to the call waiting under `call_id` and removes
// it; a call whose waiter has just given up still counts as delivered (the value is dropped).
// Throws CommandError "no pending host call {call_id}" when no call waits under that id.
void deliver_host_result(const std::string& call_id, json result);

// The number of host calls waiting for the page (diagnostics and tests).
size_t pending_host_calls();

// The page as the tools' host-call channel, for one send.
class PageHostCaller final : public HostCaller {
 public:
  explicit PageHostCaller(AppHandle& app) : app_(app) {}
  ToolOutcome call_host(const std::string& name, const json& input) override {
    return run_host_bridge(app_, name, input);
  }

 private:
  AppHandle& app_;
};

}  // namespace velkora::ask_velkora
