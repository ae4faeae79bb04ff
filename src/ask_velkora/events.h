#pragma once

// Everything the assistant tells the page while it works: one event, "ask-velkora-event",
// to every window, whose payload is a JSON object (keys in ascending order) with a `kind`.
// Sending never fails and never blocks on the page; a lost event is not retried.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ask_velkora/providers.h"
#include "shell/app_handle.h"

namespace velkora::ask_velkora {

inline constexpr std::string_view kEventName = "ask-velkora-event";

// Sends `payload` as an event of `kind`: an object payload keeps its members (a `kind` among
// them is replaced), anything else is sent as {"value": payload}. Callable from any thread.
void emit(AppHandle& app, std::string_view kind, json payload);

// The kinds, each with its members.

// "status" {text}: what the assistant is doing ("Connecting…" while a session starts).
void emit_status(AppHandle& app, std::string_view text);
// "ready" {gateway, tools, version}: a new session is in place.
void emit_ready(AppHandle& app, std::string_view gateway, const std::vector<std::string>& tools,
                std::string_view version);
// "assistant" {text}: one Text block of a model reply.
void emit_assistant(AppHandle& app, std::string_view text);
// "tool_call" {name, input}: before a tool call runs.
void emit_tool_call(AppHandle& app, std::string_view name, const json& input);
// "tool_result" {is_error, name, text}: after a tool call.
void emit_tool_result(AppHandle& app, std::string_view name, bool is_error, std::string_view text);

// What a finished send reports in "usage".
struct SendUsage {
  Provider provider = Provider::Anthropic;
  std::string model;
  uint64_t input = 0;
  uint64_t output = 0;
  uint64_t cache_read = 0;
  double gbp = 0;              // this send's cost in pounds
  uint64_t session_total = 0;  // the session's three token totals summed, after this send
  double session_gbp = 0;      // the session's cost after this send
};
// "usage" {cache_read, gbp, input, model, output, provider, session_gbp, session_total, total}
// (`total`: the send's three counts summed; `gbp` and `session_gbp` always with a fraction).
void emit_usage(AppHandle& app, const SendUsage& usage);
// "final" {text}: the send's final text, last.
void emit_final(AppHandle& app, std::string_view text);
// "host_call" {args, call_id, tool}: a tool that the page must run.
void emit_host_call(AppHandle& app, std::string_view call_id, std::string_view tool,
                    const json& args);

}  // namespace velkora::ask_velkora
