/*
 * Serves the page's four session commands on the one assistant session in AskState. A start checks
 * its arguments and resolves the key, runs the gateway through its handshake, and only then swaps
 * the finished session in, so a throw on the way leaves the previous session in place. The session
 * pointer is read and changed here under the state's mutex, while the slow work and the dropping
 * of a replaced session happen outside it. The registration at the end turns command arguments
 * into calls of these functions.
 */
#include "ask_velkora/session.h"

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <utility>

#include "ask_velkora/events.h"
#include "ask_velkora/keys.h"
#include "ask_velkora/system_prompt.h"
#include "ask_velkora/tools/tools.h"
#include "build_settings.h"
#include "common/command_error.h"
#include "common/log.h"
#include "common/utf8.h"
#include "shell/command_routes.h"

namespace velkora::ask_velkora {
namespace {

constexpr size_t kStderrTailLines = 8;

std::vector<json> fresh_transcript() {
  return {entry("assistant", std::nullopt, kGreeting)};
}

// Takes the session out under the lock; the caller drops it (stopping its gateway) after the
// lock is released.
std::shared_ptr<AskSession> take_session(AskState& state,
                                         std::shared_ptr<AskSession> replacement = nullptr) {
  std::lock_guard lock(state.mutex);
  return std::exchange(state.session, std::move(replacement));
}

}  // namespace

// An absent title leaves the key out of the object, while an empty one is still written as "".
json entry(std::string_view role, std::optional<std::string_view> title, std::string_view text) {
  json e = {{"role", role}, {"text", text}};
  if (title)
    e["title"] = *title;
  return e;
}

std::string resolve_key(Provider provider, const std::optional<std::string>& page_key) {
  if (page_key) {
    std::string key = normalize_key(provider, *page_key);
    // A key that cleans down to nothing is not stored, so it cannot overwrite the stored one, and
    // the search goes on with the keyring.
    if (!key.empty()) {
      // The key in hand is enough for this session, so a failed store is logged and the start goes
      // on.
      try {
        keychain_store(provider, key);
      } catch (const std::exception& e) {
        log_warning("ask_velkora", std::string("the key was not stored: ") + e.what());
      }
      return key;
    }
  }
  if (std::optional<std::string> stored = keychain_get(provider))
    return std::move(*stored);
  const std::string var(provider.key_env());
  // The null test comes first because the checks after it read the value. Trimming serves only the
  // blank test, so " abc " is returned with its spaces.
  if (const char* value = std::getenv(var.c_str());
      value != nullptr && utf8_valid(value) && !trim_unicode_whitespace(value).empty())
    return value;
  throw CommandError("No " + std::string(provider.id()) +
                     " API key \u2014 enter one (saved to your Keychain) or set " + var + ".");
}

ProcessSpec gateway_spec(const RunSettings& settings, std::string_view token) {
  ProcessSpec spec;
  spec.program = settings.gateway_path;
  // The gateway talks to the platform only; the model providers' keys are none of its business.
  for (const Provider p : {Provider::Anthropic, Provider::Gemini, Provider::Grok})
    spec.env_remove.emplace_back(p.key_env());
  spec.env = {{"QRV_BROKER_HTTP", settings.broker_endpoint}, {"QRV_TOKEN", std::string(token)}};
  spec.own_process_group = true;
  return spec;
}

std::string gateway_stderr_tail(std::string_view stderr_text) {
  // Trimming first keeps trailing blank lines from using up the lines that are kept.
  const std::string_view text = trim_unicode_whitespace(stderr_text);
  if (text.empty())
    return {};
  return "\n\n\u2014 gateway stderr \u2014\n" + last_lines(text, kStderrTailLines);
}

ordered_json start_session(AppHandle& app, AskState& state, const StartRequest& request) {
  // Trimmed once here, so the gateway's environment and the client's secret get the same text, and
  // a token of blanks counts as none.
  const std::string token(trim_unicode_whitespace(request.token));
  if (token.empty())
    throw CommandError("No QRV token \u2014 sign in to QRV 2.0 first.");
  const Provider provider = Provider::from_id(request.provider.value_or("anthropic"));
  // The view points into the request, which outlives it. A missing or blank model leaves it empty,
  // and the next statement then takes the provider's default.
  const std::string_view named_model =
      request.model ? trim_unicode_whitespace(*request.model) : std::string_view();
  const std::string model(named_model.empty() ? provider.default_model() : named_model);
  // A key from the page is stored during this call, so it stays in the keyring even when a later
  // step of the start fails.
  std::string key = resolve_key(provider, request.api_key);

  const RunSettings settings = run_settings();
  struct stat status {};
  // Checked before the first status event, so a wrong path fails with a message that names it and
  // the page is not told "Connecting".
  if (::stat(settings.gateway_path.c_str(), &status) != 0)
    throw CommandError("Gateway binary not found at " + settings.gateway_path);

  emit_status(app, "Connecting\u2026");
  mcp::ClientOptions options;
  options.handshake_timeout = std::chrono::seconds(settings.gateway_handshake_timeout_seconds);
  // Mebibytes to bytes: a setting of 16 becomes 16 * 1,048,576 = 16,777,216. The cast comes first
  // so that the shift works in size_t.
  options.message_limit = static_cast<size_t>(settings.gateway_message_limit_mib) << 20;
  options.client_version = settings::kVersion;
  options.secret = token;
  options.secret_shown_as = "[token hidden]";
  std::unique_ptr<mcp::Client> gateway;
  try {
    gateway = mcp::Client::start(gateway_spec(settings, token), options);
  } catch (const SpawnError& e) {
    throw CommandError(std::string("spawn gateway: ") + e.what());
  } catch (const mcp::HandshakeError& e) {
    throw CommandError(std::string("gateway initialize handshake failed: ") + e.what() +
                       gateway_stderr_tail(e.stderr_text));
  }

  const std::optional<mcp::ServerInfo>& info = gateway->server_info();
  // Name and version are copied into strings of their own, because they are still needed after the
  // swap, when another command may already have dropped the session and its client.
  const std::string gateway_name = info ? info->name : std::string(kDefaultGatewayName);
  const std::string gateway_version = info ? info->version : std::string(kDefaultGatewayVersion);

  auto session = std::make_shared<AskSession>();
  session->model = model;
  session->system = system_prompt();
  session->tools = {get_audio_layout_tool(), read_track_map_tool(), apply_audio_labels_tool()};
  session->api_key = std::move(key);
  session->transcript = fresh_transcript();
  session->gateway = std::move(gateway);
  session->provider = provider;

  // Tool names and prompt length are taken now, since the swap below moves the local pointer away
  // and leaves it null.
  std::vector<std::string> tool_names;
  for (const ToolDef& tool : session->tools)
    tool_names.push_back(tool.name);
  const size_t prompt_chars = utf8_char_count(session->system);

  // The previous session stays usable until this moment; its gateway is stopped once the lock
  // is free again.
  take_session(state, std::move(session)).reset();

  emit_ready(app, gateway_name, tool_names, gateway_version);
  ordered_json answer;
  answer["gateway"] = gateway_name;
  answer["version"] = gateway_version;
  answer["tools"] = tool_names;
  answer["skill_prompt_chars"] = prompt_chars;
  return answer;
}

json session_state(AskState& state) {
  // Held until the answer is built, so the model, provider and transcript are copied from the same
  // session.
  std::lock_guard lock(state.mutex);
  if (!state.session)
    return {{"started", false}, {"transcript", json::array()}};
  const AskSession& session = *state.session;
  return {{"model", session.model},
          {"provider", session.provider.id()},
          {"started", true},
          {"transcript", session.transcript}};
}

void reset_session(AskState& state) {
  take_session(state).reset();
}

void clear_history(AskState& state) {
  std::lock_guard lock(state.mutex);
  if (!state.session)
    return;
  // The model's history and the page's transcript are cleared under one lock, so no other holder
  // of it sees one without the other.
  state.session->messages.clear();
  state.session->transcript = fresh_transcript();
}

}  // namespace velkora::ask_velkora

namespace velkora {

void register_ask_velkora_session_commands(CommandTable& table) {
  using namespace ask_velkora;
  table.add("ask_velkora_start", CommandKind::Async, [](const Args& args, CommandContext& ctx) {
    // The token is read as a plain string and the other three as optionals, so that start_session
    // can fall back when one is missing.
    StartRequest request;
    request.token = args.get<std::string>("token");
    request.provider = args.get<std::optional<std::string>>("provider");
    request.model = args.get<std::optional<std::string>>("model");
    request.api_key = args.get<std::optional<std::string>>("apiKey");
    return Answer::of(start_session(ctx.app, ctx.states.ask, request));
  });
  table.add("ask_velkora_state", CommandKind::Async, [](const Args&, CommandContext& ctx) {
    return Answer::of(session_state(ctx.states.ask));
  });
  table.add("ask_velkora_reset", CommandKind::Async, [](const Args&, CommandContext& ctx) {
    reset_session(ctx.states.ask);
    return Answer::null();
  });
  table.add("ask_velkora_clear_history", CommandKind::Async, [](const Args&, CommandContext& ctx) {
    clear_history(ctx.states.ask);
    return Answer::null();
  });
}

}  // namespace velkora
