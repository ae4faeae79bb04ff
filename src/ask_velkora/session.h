#pragma once

// The assistant session: the one conversation that the assistant panel holds with a model,
// kept in the managed state AskState together with its MCP gateway process.
//
// Commands (all asynchronous): ask_velkora_start, ask_velkora_state, ask_velkora_reset,
// ask_velkora_clear_history.
//
// Working with the session (the turn loop, the tools): take AskState's fair lock for as long as
// the session is used, and never keep a reference past it:
//
//   std::unique_lock lock(state.mutex);           // waits its turn, in arrival order
//   if (!state.session) throw CommandError(...);  // no session
//   AskSession& session = *state.session;
//   ... session.messages, session.transcript (entry(...)), totals ...
//   ToolOutcome r = mcp::gateway_call(*session.gateway, name, input);   // mcp/tool_gateway.h
//
// A session's gateway process lives as long as the session: replacing or removing the session
// stops it. A start does all its slow work (the gateway's start and handshake) before it asks
// for the lock, so it waits only to install the new session.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ask_velkora/mcp/client.h"
#include "ask_velkora/providers.h"
#include "common/process.h"
#include "common/run_settings.h"
#include "shell/app_handle.h"
#include "shell/managed_states.h"

namespace velkora::ask_velkora {

// The first transcript entry of every session and of every cleared history; never sent to the
// model.
inline constexpr std::string_view kGreeting =
    "Hi \u2014 I can help you explore and manage your media. Ask me about your tenants, "
    "projects, uploads, or a clip's transcript.";

// The gateway's name and version in StartInfo when its handshake gave none.
inline constexpr std::string_view kDefaultGatewayName = "qrv-mcp-gateway";
inline constexpr std::string_view kDefaultGatewayVersion = "?";

struct AskSession {
  std::string model;                     // sent on every model call of the session
  std::string system;                    // the system prompt (system_prompt.h)
  std::vector<ToolDef> tools;            // offered to the model on every call
  std::vector<NMsg> messages;            // the model's history, oldest first
  std::string api_key;                   // the provider key of every call
  std::vector<json> transcript;          // what the page shows: entry() objects, oldest first
  std::unique_ptr<mcp::Client> gateway;  // owning it keeps the gateway process alive
  uint64_t session_input = 0;            // tokens of all finished sends
  uint64_t session_output = 0;
  uint64_t session_cache_read = 0;
  double session_gbp = 0;  // pounds of all finished sends
  Provider provider = Provider::Anthropic;
};

// One transcript entry: {role, title (only when given), text}, keys in ascending order. Role is
// "user", "assistant" or "tool".
json entry(std::string_view role, std::optional<std::string_view> title, std::string_view text);

// The page's arguments of ask_velkora_start.
struct StartRequest {
  std::string token;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> api_key;
};

// ask_velkora_start: resolves the key, starts the gateway and finishes its handshake, then
// installs the new session in place of any previous one (whose gateway is stopped), emits
// "status" before the gateway starts and "ready" at the end, and answers StartInfo
// {gateway, version, tools, skill_prompt_chars} in that order. Throws CommandError with the
// page's failure text; a failed start leaves AskState as it was.
ordered_json start_session(AppHandle& app, AskState& state, const StartRequest& request);

// ask_velkora_state: {started: false, transcript: []} or {model, provider, started: true,
// transcript}.
json session_state(AskState& state);

// ask_velkora_reset: removes the session and stops its gateway before answering.
void reset_session(AskState& state);

// ask_velkora_clear_history: empties the history and the transcript, which then holds only the
// greeting; everything else, the totals included, stays.
void clear_history(AskState& state);

// The key of a start: the page's key (cleaned, and stored in the keyring, whose failure is
// ignored), else the stored key, else the provider's environment variable (as set, when it is
// not blank). Throws CommandError "No {id} API key — …" when there is none.
std::string resolve_key(Provider provider, const std::optional<std::string>& page_key);

// How the gateway is started: the configured executable, no arguments, our environment without
// the provider key variables and with QRV_BROKER_HTTP and QRV_TOKEN, in a process group of its
// own.
ProcessSpec gateway_spec(const RunSettings& settings, std::string_view token);

// What a failed handshake's text ends with: "\n\n— gateway stderr —\n" and the last 8 lines of
// the gateway's standard error (trimmed as a whole), or nothing when it wrote nothing but
// blanks.
std::string gateway_stderr_tail(std::string_view stderr_text);

}  // namespace velkora::ask_velkora
