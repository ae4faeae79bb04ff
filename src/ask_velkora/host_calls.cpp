#include "ask_velkora/host_calls.h"

#include <atomic>
#include <future>
#include <map>
#include <mutex>

#include "ask_velkora/events.h"
#include "common/command_error.h"
#include "common/run_settings.h"
#include "shell/command_routes.h"

namespace velkora::ask_velkora {
namespace {

std::atomic<uint64_t> host_call_seq{0};

// The calls that wait for the page, by call id; each holds the sending end of its channel.
struct PendingCalls {
  std::mutex mutex;
  std::map<std::string, std::promise<json>> calls;
};

PendingCalls& pending() {
  static PendingCalls* p = new PendingCalls();  // never destroyed: waits may outlive main
  return *p;
}

void remove_entry(const std::string& call_id) {
  std::promise<json> dropped;
  {
    std::lock_guard lock(pending().mutex);
    const auto it = pending().calls.find(call_id);
    if (it == pending().calls.end())
      return;
    dropped = std::move(it->second);
    pending().calls.erase(it);
  }
  // `dropped` goes here, outside the lock.
}

ToolOutcome answer_outcome(const json& answer) {
  const bool failed = answer.is_object() && answer.contains("ok") && answer["ok"].is_boolean() &&
                      !answer["ok"].get<bool>();
  return {to_json_text(answer), failed};
}

}  // namespace

ToolOutcome run_host_bridge(AppHandle& app, const std::string& tool, const json& input,
                            std::chrono::milliseconds limit) {
  const std::string call_id =
      "hc_" + std::to_string(host_call_seq.fetch_add(1, std::memory_order_relaxed));
  std::promise<json> channel;
  std::future<json> reply = channel.get_future();
  {
    // Registered before the page hears of the call, so an answer that comes back at once
    // finds it.
    std::lock_guard lock(pending().mutex);
    pending().calls.emplace(call_id, std::move(channel));
  }
  emit_host_call(app, call_id, tool, input);

  if (reply.wait_for(limit) != std::future_status::ready) {
    remove_entry(call_id);
    return {tool + ": timed out waiting for the desktop to finish", true};
  }
  try {
    return answer_outcome(reply.get());
  } catch (const std::future_error&) {
    remove_entry(call_id);
    return {tool + ": host channel closed before a result", true};
  }
}

ToolOutcome run_host_bridge(AppHandle& app, const std::string& tool, const json& input) {
  return run_host_bridge(app, tool, input,
                         std::chrono::seconds(run_settings().host_call_timeout_seconds));
}

void deliver_host_result(const std::string& call_id, json result) {
  std::promise<json> channel;
  {
    std::lock_guard lock(pending().mutex);
    const auto it = pending().calls.find(call_id);
    if (it == pending().calls.end())
      throw CommandError("no pending host call " + call_id);
    channel = std::move(it->second);
    pending().calls.erase(it);
  }
  // A waiter that has given up no longer reads its end; the value is simply dropped then.
  channel.set_value(std::move(result));
}

size_t pending_host_calls() {
  std::lock_guard lock(pending().mutex);
  return pending().calls.size();
}

}  // namespace velkora::ask_velkora

namespace velkora {

void register_ask_velkora_host_call_commands(CommandTable& table) {
  table.add("ask_velkora_host_result", CommandKind::Async, [](const Args& args, CommandContext&) {
    ask_velkora::deliver_host_result(args.get<std::string>("callId"), args.get<json>("result"));
    return Answer::null();
  });
}

}  // namespace velkora
