/*
 * Turns the assistant's progress into JSON events for the page. Each typed helper builds an object
 * with its own members and passes it to the general sender, which adds the kind and hands it to
 * the application under one event name. Nothing is kept between calls.
 */
#include "ask_velkora/events.h"

namespace velkora::ask_velkora {

void emit(AppHandle& app, std::string_view kind, json payload) {
  try {
    // The conditional runs one branch, so the payload is moved once. A bare "x" becomes {"value":
    // "x"}, and null becomes {"value": null}, so the kind can be set as a member below.
    json object = payload.is_object() ? std::move(payload) : json{{"value", std::move(payload)}};
    object["kind"] = kind;
    app.emit(kEventName, object);
  } catch (...) {
    // Nothing the assistant does may stop because a window missed an event.
  }
}

void emit_status(AppHandle& app, std::string_view text) {
  emit(app, "status", {{"text", text}});
}

void emit_ready(AppHandle& app, std::string_view gateway, const std::vector<std::string>& tools,
                std::string_view version) {
  emit(app, "ready", {{"gateway", gateway}, {"tools", tools}, {"version", version}});
}

void emit_assistant(AppHandle& app, std::string_view text) {
  emit(app, "assistant", {{"text", text}});
}

void emit_tool_call(AppHandle& app, std::string_view name, const json& input) {
  emit(app, "tool_call", {{"input", input}, {"name", name}});
}

void emit_tool_result(AppHandle& app, std::string_view name, bool is_error, std::string_view text) {
  emit(app, "tool_result", {{"is_error", is_error}, {"name", name}, {"text", text}});
}

void emit_usage(AppHandle& app, const SendUsage& usage) {
  // The total is summed here: 100 input, 20 output and 30 cache_read give 150. The session figures
  // pass through unchanged, so the caller must already have added this send.
  emit(app, "usage",
       {{"cache_read", usage.cache_read},
        {"gbp", usage.gbp},
        {"input", usage.input},
        {"model", usage.model},
        {"output", usage.output},
        {"provider", usage.provider.id()},
        {"session_gbp", usage.session_gbp},
        {"session_total", usage.session_total},
        {"total", usage.input + usage.output + usage.cache_read}});
}

void emit_final(AppHandle& app, std::string_view text) {
  emit(app, "final", {{"text", text}});
}

// The page must return call_id unchanged, as the waiting call is looked up by it. If the event is
// lost, the caller is not told and waits until its time limit.
void emit_host_call(AppHandle& app, std::string_view call_id, std::string_view tool,
                    const json& args) {
  emit(app, "host_call", {{"args", args}, {"call_id", call_id}, {"tool", tool}});
}

}  // namespace velkora::ask_velkora
